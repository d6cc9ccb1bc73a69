// C exports of the JOC object renderer.
#include "tavrine_core.h"

#include "frame/boundary.h"
#include "joc/renderer.h"

using tavr::joc::renderer_engine;

namespace {

constexpr const char* kNullHandleText = "null renderer handle";
constexpr const char* kInternalFailure = "internal renderer failure";

// The handle type stays incomplete; it is the engine object's address.
renderer_engine* engine_of(tavr_renderer handle) { return reinterpret_cast<renderer_engine*>(handle); }
tavr_renderer handle_of(renderer_engine* engine) { return reinterpret_cast<tavr_renderer>(engine); }

}  // namespace

extern "C" {

tavr_renderer tavr_renderer_create(void) {
  return tavr::guarded_create(
      [] { return handle_of(tavr::joc::create_renderer()); });
}

void tavr_renderer_destroy(tavr_renderer handle) {
  tavr::guarded_void([&] { tavr::joc::destroy_renderer(engine_of(handle)); });
}

int32_t tavr_renderer_reset(tavr_renderer handle) {
  if (handle == nullptr) return tavr::kFailure;
  tavr::joc::reset_renderer(*engine_of(handle));
  return tavr::kSuccess;
}

int32_t tavr_renderer_set_threads(tavr_renderer handle, int32_t count) {
  if (handle == nullptr) return tavr::kFailure;
  renderer_engine& engine = *engine_of(handle);
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::joc::set_thread_count(engine, count); });
}

int32_t tavr_renderer_thread_count(tavr_renderer handle) {
  if (handle == nullptr) return 0;
  return tavr::joc::thread_count(engine_of(handle)->pool);
}

const char* tavr_renderer_last_error(tavr_renderer handle) {
  return tavr::last_error_text(engine_of(handle), kNullHandleText);
}

int32_t tavr_renderer_process(tavr_renderer handle, const float* pcm, const float* lfe,
                              uint32_t object_mask, const uint8_t* num_bands,
                              const uint8_t* n_dpoints, const uint8_t* slope_idx,
                              const uint8_t* offset_ts, const double* matrix, double clipgain,
                              float phase_new, float output_scale, float* output) {
  if (handle == nullptr) return tavr::kFailure;
  renderer_engine& engine = *engine_of(handle);
  const tavr::joc::frame_arguments args{pcm,      lfe,       object_mask, num_bands,
                                        n_dpoints, slope_idx, offset_ts,   matrix,
                                        clipgain, phase_new, output_scale, output};
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::joc::process_frame(engine, args); });
}

}  // extern "C"
