// C exports of the binaural renderer.
#include "tavrine_core.h"

#include "binaural/binaural_engine.h"
#include "frame/boundary.h"

using tavr::binaural::binaural_engine;

namespace {

constexpr const char* kNullHandleText = "null binaural renderer handle";

// The handle type stays incomplete; it is the engine object's address.
binaural_engine* engine_of(tavr_binaural_renderer handle) {
  return reinterpret_cast<binaural_engine*>(handle);
}
tavr_binaural_renderer handle_of(binaural_engine* engine) {
  return reinterpret_cast<tavr_binaural_renderer>(engine);
}

}  // namespace

extern "C" {

tavr_binaural_renderer tavr_binaural_renderer_create(void) {
  return tavr::guarded_create([] { return handle_of(tavr::binaural::create_engine()); });
}

void tavr_binaural_renderer_destroy(tavr_binaural_renderer handle) {
  tavr::guarded_void([&] { tavr::binaural::destroy_engine(engine_of(handle)); });
}

int32_t tavr_binaural_renderer_reset(tavr_binaural_renderer handle) {
  if (handle == nullptr) return tavr::kFailure;
  tavr::binaural::reset_engine(*engine_of(handle));
  return tavr::kSuccess;
}

const char* tavr_binaural_renderer_last_error(tavr_binaural_renderer handle) {
  return tavr::last_error_text(engine_of(handle), kNullHandleText);
}

int32_t tavr_binaural_renderer_configure_kernels(tavr_binaural_renderer handle,
                                                 const double* analysis_window,
                                                 const double* hybrid_filter,
                                                 const int16_t* band_map_indices,
                                                 const double* band_map_weights,
                                                 uint32_t band_map_count,
                                                 const double* synthesis_matrix,
                                                 const double* synthesis_window) {
  if (handle == nullptr) return tavr::kFailure;
  binaural_engine& engine = *engine_of(handle);
  const tavr::subband::kernel_source source{analysis_window,  hybrid_filter,  band_map_indices,
                                            band_map_weights, band_map_count, synthesis_matrix,
                                            synthesis_window};
  return tavr::guarded(engine.error, tavr::binaural::kStorageError,
                       [&] { return tavr::binaural::configure_kernels(engine, source); });
}

int32_t tavr_binaural_renderer_configure_room(
    tavr_binaural_renderer handle, int32_t band_count, uint32_t allpass_count,
    const uint32_t* allpass_delays, const double* allpass_gains, const uint32_t* line_delays,
    const double* feedback_matrix, uint32_t output_tap_delay, const double* line_gains,
    const double* output_tap_gains, const double* output_mix, uint32_t reflection_count,
    const uint32_t* reflection_delays, const double* reflection_filters,
    const double* reflection_mix) {
  if (handle == nullptr) return tavr::kFailure;
  binaural_engine& engine = *engine_of(handle);
  const tavr::binaural::room_arguments args{band_count,       allpass_count,     allpass_delays,
                                            allpass_gains,    line_delays,       feedback_matrix,
                                            output_tap_delay, line_gains,        output_tap_gains,
                                            output_mix,       reflection_count,  reflection_delays,
                                            reflection_filters, reflection_mix};
  return tavr::guarded(engine.error, tavr::binaural::kStorageError,
                       [&] { return tavr::binaural::configure_room(engine, args); });
}

int32_t tavr_binaural_renderer_process(tavr_binaural_renderer handle, const double* input,
                                       const double* ear_filters, const double* room_sends,
                                       double output_gain, double* output) {
  if (handle == nullptr) return tavr::kFailure;
  binaural_engine& engine = *engine_of(handle);
  const tavr::binaural::process_arguments args{input, ear_filters, room_sends, output_gain, output};
  return tavr::binaural::process(engine, args);
}

}  // extern "C"
