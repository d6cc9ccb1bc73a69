// C exports of the speaker renderer.
#include "frame/boundary.h"
#include "speaker/layout_table.h"
#include "speaker/speaker_renderer.h"
#include "tavrine_core.h"

using tavr::speaker::speaker_renderer_engine;

namespace {

// Text for calls with a null handle, where there is no engine that could hold an error of its own.
constexpr const char* kNullHandleText = "speaker renderer handle is null";
constexpr const char* kInternalFailure = "internal speaker renderer failure";

// The handle type stays incomplete; it is the engine object's address.
speaker_renderer_engine* engine_of(tavr_speaker_renderer handle) {
  // A null handle casts to a null engine pointer, so a null test means the same on either side of
  // the cast.
  return reinterpret_cast<speaker_renderer_engine*>(handle);
}
tavr_speaker_renderer handle_of(speaker_renderer_engine* engine) {
  return reinterpret_cast<tavr_speaker_renderer>(engine);
}

}  // namespace

extern "C" {

int32_t tavr_speaker_layout_channel_count(int32_t layout_id) {
  // A negative id becomes a large unsigned value that matches no table row, so it ends as 0 like
  // other unknown ids. Real layouts have at least two channels, so 0 is unambiguous.
  const auto* layout = tavr::speaker::find_layout(static_cast<uint32_t>(layout_id));
  return layout == nullptr ? 0 : layout->channel_count;
}

tavr_speaker_renderer tavr_speaker_renderer_create(int32_t layout_id) {
  return tavr::guarded_create([&] {
    return handle_of(tavr::speaker::create_speaker_renderer(static_cast<uint32_t>(layout_id)));
  });
}

void tavr_speaker_renderer_destroy(tavr_speaker_renderer handle) {
  // A null handle is not filtered here; it reaches destroy_speaker_renderer as a null pointer.
  tavr::guarded_void([&] { tavr::speaker::destroy_speaker_renderer(engine_of(handle)); });
}

int32_t tavr_speaker_renderer_reset(tavr_speaker_renderer handle) {
  if (handle == nullptr) return tavr::kFailure;
  tavr::speaker::reset_speaker_renderer(*engine_of(handle));
  return tavr::kSuccess;
}

const char* tavr_speaker_renderer_last_error(tavr_speaker_renderer handle) {
  return tavr::last_error_text(engine_of(handle), kNullHandleText);
}

int32_t tavr_speaker_renderer_process(tavr_speaker_renderer handle, const float* pcm,
                                      uint32_t sample_count, uint32_t metadata_count,
                                      const uint32_t* metadata_offsets,
                                      const uint32_t* ramp_durations, const uint16_t* positions,
                                      const uint8_t* regions, const uint8_t* elevation_flags,
                                      const double* gains, double* out) {
  // This test has to come before the handle is dereferenced: the guarded call below already needs
  // engine.error.
  if (handle == nullptr) return tavr::kFailure;
  speaker_renderer_engine& engine = *engine_of(handle);
  // The values are matched by position. metadata_offsets and ramp_durations share a type, as do
  // regions and elevation_flags and the two counts, so swapping them here would still compile.
  const tavr::speaker::process_arguments args{pcm,
                                              sample_count,
                                              metadata_count,
                                              metadata_offsets,
                                              ramp_durations,
                                              positions,
                                              regions,
                                              elevation_flags,
                                              gains,
                                              out};
  // Errors are kept per engine: guarded gets this engine's error object along with the generic
  // text.
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::speaker::process_speaker_renderer(engine, args); });
}

}  // extern "C"
