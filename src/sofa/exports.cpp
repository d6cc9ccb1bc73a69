// C exports of the SOFA binaural renderer.
#include "tavrine_core.h"

#include "frame/boundary.h"
#include "sofa/render_pass.h"
#include "sofa/sofa_engine.h"
#include "sofa/source_update.h"

using tavr::sofa::sofa_engine;

namespace {

// A string literal lives for the whole program, so a caller may keep a pointer to it after the
// call that returned it.
constexpr const char* kNullHandleText = "null handle";
// Shared by the six exports that run under tavr::guarded, so the text alone does not tell which of
// them failed.
constexpr const char* kInternalFailure = "internal sofa binaural failure";

// The handle type stays incomplete; it is the engine object's address.
sofa_engine* engine_of(tavr_sofa_binaural handle) { return reinterpret_cast<sofa_engine*>(handle); }
// Inverse of engine_of: the round trip gives back the same address, and a null engine becomes a
// null handle. Change the two casts together.
tavr_sofa_binaural handle_of(sofa_engine* engine) {
  return reinterpret_cast<tavr_sofa_binaural>(engine);
}

}  // namespace

extern "C" {

// There is no engine yet whose error field could take a message, so creation has its own guard,
// which is given neither an error slot nor a text.
tavr_sofa_binaural tavr_sofa_binaural_create(void) {
  return tavr::guarded_create([] { return handle_of(tavr::sofa::create_engine()); });
}

void tavr_sofa_binaural_destroy(tavr_sofa_binaural handle) {
  // The handle is not tested here, so a null one reaches destroy_engine as a null pointer. With no
  // return value, the caller learns nothing of the outcome.
  tavr::guarded_void([&] { tavr::sofa::destroy_engine(engine_of(handle)); });
}

int32_t tavr_sofa_binaural_reset(tavr_sofa_binaural handle) {
  if (handle == nullptr) return tavr::kFailure;
  // Called directly and without an error slot, so kFailure from this export means a null handle
  // and nothing else.
  tavr::sofa::full_reset(*engine_of(handle));
  return tavr::kSuccess;
}

const char* tavr_sofa_binaural_last_error(tavr_sofa_binaural handle) {
  // Null is passed on instead of being tested here. A call refused for its null handle has no
  // engine to keep a message in, hence the fixed text.
  return tavr::last_error_text(engine_of(handle), kNullHandleText);
}

int32_t tavr_sofa_binaural_configure_kernels(tavr_sofa_binaural handle,
                                             const double* analysis_window,
                                             const double* hybrid_filter,
                                             const int16_t* band_map_indices,
                                             const double* band_map_weights,
                                             uint32_t band_map_count,
                                             const double* synthesis_matrix,
                                             const double* synthesis_window) {
  // This test must stay ahead of the guard: engine.error is an argument of the guard, so the
  // handle is dereferenced before the guarded body starts.
  if (handle == nullptr) return tavr::kFailure;
  sofa_engine& engine = *engine_of(handle);
  // Filled by position. Five of the seven members are given a const double*, so a swapped pair
  // would still compile.
  const tavr::subband::kernel_source source{analysis_window,  hybrid_filter,  band_map_indices,
                                            band_map_weights, band_map_count, synthesis_matrix,
                                            synthesis_window};
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::sofa::configure_kernels(engine, source); });
}

int32_t tavr_sofa_binaural_configure_field(tavr_sofa_binaural handle,
                                           const double* hrtf_coefficients,
                                           const double* delay_coefficients,
                                           const double* delay_limits,
                                           const double* band_frequencies,
                                           double reference_distance) {
  if (handle == nullptr) return tavr::kFailure;
  sofa_engine& engine = *engine_of(handle);
  // Again by position, with four const double* arguments in a row; keep this order in step with
  // field_arguments.
  const tavr::sofa::field_arguments args{hrtf_coefficients, delay_coefficients, delay_limits,
                                         band_frequencies, reference_distance};
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::sofa::configure_field(engine, args); });
}

int32_t tavr_sofa_binaural_configure_room(tavr_sofa_binaural handle, const double* room_size,
                                          const double* listener_position,
                                          const double* wall_reflectance, double speed_of_sound,
                                          const uint32_t* fdn_delays, const double* fdn_gains,
                                          double late_damping, double late_gain,
                                          const uint32_t* diffuser_delays,
                                          const double* diffuser_gains, int32_t image_sources,
                                          int32_t late_reverb) {
  if (handle == nullptr) return tavr::kFailure;
  sofa_engine& engine = *engine_of(handle);
  // The render pass reads room values of these names. With late_damping a, each delay line's
  // low-pass state becomes (1 - a) * output + a * state, so 0.25 takes 0.75 of the new output and
  // 0.25 of the old state. With late_reverb off, the late output is zeros and neither the
  // diffusers nor the network advance.
  const tavr::sofa::room_arguments args{room_size,      listener_position, wall_reflectance,
                                        speed_of_sound, fdn_delays,        fdn_gains,
                                        late_damping,   late_gain,         diffuser_delays,
                                        diffuser_gains, image_sources,     late_reverb};
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::sofa::configure_room(engine, args); });
}

int32_t tavr_sofa_binaural_set_source(tavr_sofa_binaural handle, int32_t source_index,
                                      const double* position, uint32_t distance_mode, double gain,
                                      int32_t active, int32_t lfe, int32_t smooth) {
  if (handle == nullptr) return tavr::kFailure;
  sofa_engine& engine = *engine_of(handle);
  // source_index goes on without a range check here. In rendering, a source with pending paths
  // blends them in block by block: at block 1 of a 4-block crossfade the new list weighs 0.25 and
  // the old one 0.75.
  const tavr::sofa::source_arguments args{source_index, position, distance_mode, gain,
                                          active,       lfe,      smooth};
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::sofa::set_source(engine, args); });
}

int32_t tavr_sofa_binaural_process(tavr_sofa_binaural handle, const double* input, uint32_t frames,
                                   double output_gain, double* output) {
  if (handle == nullptr) return tavr::kFailure;
  sofa_engine& engine = *engine_of(handle);
  return tavr::guarded(engine.error, kInternalFailure, [&] {
    // A null input is handed on as it is. mix_send has a branch for null that fills the send with
    // zeros, yet still advances the gain ramps.
    return tavr::sofa::process(engine, input, frames, output_gain, output);
  });
}

int32_t tavr_sofa_binaural_finish(tavr_sofa_binaural handle, uint32_t frames, double* output,
                                  uint32_t output_capacity) {
  if (handle == nullptr) return tavr::kFailure;
  sofa_engine& engine = *engine_of(handle);
  // Sound can remain in the engine after the last input: the late reverb passes through an
  // alignment line that returns each frame kLatencyFrames frames after storing it. Unlike process,
  // this call also hands on the output's capacity.
  return tavr::guarded(engine.error, kInternalFailure,
                       [&] { return tavr::sofa::finish(engine, frames, output, output_capacity); });
}

}  // extern "C"
