/* tavrine_core: real-time renderers for object-based audio, behind a flat C ABI.
 *
 * Results are signed 32-bit: -1 for failure (a null handle included), 0 for
 * success, or a frame count where stated. After a failure the family's
 * last-error export returns a fixed lower-case message; it never returns null.
 * Each handle is driven by one thread at a time; different handles are
 * independent. Buffers of several channels are interleaved by frame, except the
 * JOC renderer's planar input and output. */
#ifndef TAVRINE_CORE_H
#define TAVRINE_CORE_H

#include <stdint.h>

#if defined(TAVR_BUILDING_LIBRARY) && defined(__GNUC__)
#define TAVR_API __attribute__((visibility("default")))
#else
#define TAVR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque engine handles. */
typedef struct tavr_renderer_s *tavr_renderer;
typedef struct tavr_speaker_renderer_s *tavr_speaker_renderer;
typedef struct tavr_binaural_renderer_s *tavr_binaural_renderer;
typedef struct tavr_sofa_binaural_s *tavr_sofa_binaural;

/* ---- Library queries ---- */

/* Version of the calling interface: 1. */
TAVR_API int tavr_abi_version(void);
/* Static text describing the build ("tavrine-core abi=1 compiler=..."); never free it. */
TAVR_API const char *tavr_build_info(void);

/* ---- JOC object renderer: 5.1 frame + upmix matrices -> 16 planar channels ---- */

/* New renderer, or null when memory cannot be obtained. */
TAVR_API tavr_renderer tavr_renderer_create(void);
/* Stops its worker threads and frees the renderer; null is ignored. */
TAVR_API void tavr_renderer_destroy(tavr_renderer handle);
/* Returns the signal state to silence and clears the error text; -1 for null. */
TAVR_API int32_t tavr_renderer_reset(tavr_renderer handle);
/* Runs the renderer on count threads in all (0 means 1; above 15 or negative means 15); -1 on failure. */
TAVR_API int32_t tavr_renderer_set_threads(tavr_renderer handle, int32_t count);
/* Threads that render a frame, the caller's included; 0 for a null handle. */
TAVR_API int32_t tavr_renderer_thread_count(tavr_renderer handle);
/* Last error text; "" when none, "null renderer handle" for null. */
TAVR_API const char *tavr_renderer_last_error(tavr_renderer handle);
/* Renders one 1536-sample frame: pcm 5 x 1536 planar, lfe 1536 or null, output 16 x 1536 planar. */
TAVR_API int32_t tavr_renderer_process(tavr_renderer handle, const float *pcm, const float *lfe,
                                       uint32_t object_mask, const uint8_t *num_bands,
                                       const uint8_t *n_dpoints, const uint8_t *slope_idx,
                                       const uint8_t *offset_ts, const double *matrix,
                                       double clipgain, float phase_new, float output_scale,
                                       float *output);

/* ---- Speaker renderer: 15 objects with timed metadata -> one of ten layouts ---- */

/* Output channels of a layout, or 0 when the id is unknown. */
TAVR_API int32_t tavr_speaker_layout_channel_count(int32_t layout_id);
/* New renderer for a layout, or null for an unknown id or when memory cannot be obtained. */
TAVR_API tavr_speaker_renderer tavr_speaker_renderer_create(int32_t layout_id);
/* Frees the renderer; null is ignored. */
TAVR_API void tavr_speaker_renderer_destroy(tavr_speaker_renderer handle);
/* Sets every gain to 0, stops all ramps and clears the error text; -1 for null. */
TAVR_API int32_t tavr_speaker_renderer_reset(tavr_speaker_renderer handle);
/* Last error text; "" when none, "speaker renderer handle is null" for null. */
TAVR_API const char *tavr_speaker_renderer_last_error(tavr_speaker_renderer handle);
/* Mixes sample_count interleaved 16-channel float frames into interleaved double speaker feeds. */
TAVR_API int32_t tavr_speaker_renderer_process(
    tavr_speaker_renderer handle, const float *pcm, uint32_t sample_count,
    uint32_t metadata_count, const uint32_t *metadata_offsets, const uint32_t *ramp_durations,
    const uint16_t *positions, const uint8_t *regions, const uint8_t *elevation_flags,
    const double *gains, double *out);

/* ---- Binaural renderer: 16 channels -> two ears in the 77-band hybrid domain ---- */

/* New renderer configured for nothing, or null when memory cannot be obtained. */
TAVR_API tavr_binaural_renderer tavr_binaural_renderer_create(void);
/* Frees the renderer and its tables; null is ignored. */
TAVR_API void tavr_binaural_renderer_destroy(tavr_binaural_renderer handle);
/* Returns the signal state to silence, keeping the configuration; -1 for null. */
TAVR_API int32_t tavr_binaural_renderer_reset(tavr_binaural_renderer handle);
/* Last error text; "" when none, "null binaural renderer handle" for null. */
TAVR_API const char *tavr_binaural_renderer_last_error(tavr_binaural_renderer handle);
/* Copies the filterbank kernel set and resets the signal state. */
TAVR_API int32_t tavr_binaural_renderer_configure_kernels(
    tavr_binaural_renderer handle, const double *analysis_window, const double *hybrid_filter,
    const int16_t *band_map_indices, const double *band_map_weights, uint32_t band_map_count,
    const double *synthesis_matrix, const double *synthesis_window);
/* Copies the per-band room (allpasses, four lines, reflections) and resets the signal state. */
TAVR_API int32_t tavr_binaural_renderer_configure_room(
    tavr_binaural_renderer handle, int32_t band_count, uint32_t allpass_count,
    const uint32_t *allpass_delays, const double *allpass_gains, const uint32_t *line_delays,
    const double *feedback_matrix, uint32_t output_tap_delay, const double *line_gains,
    const double *output_tap_gains, const double *output_mix, uint32_t reflection_count,
    const uint32_t *reflection_delays, const double *reflection_filters,
    const double *reflection_mix);
/* Renders 512 interleaved 16-channel double frames to 512 interleaved two-ear frames. */
TAVR_API int32_t tavr_binaural_renderer_process(tavr_binaural_renderer handle,
                                                const double *input, const double *ear_filters,
                                                const double *room_sends, double output_gain,
                                                double *output);

/* ---- SOFA binaural renderer: 16 positioned sources -> two ears ---- */

/* New renderer, or null when memory cannot be obtained. */
TAVR_API tavr_sofa_binaural tavr_sofa_binaural_create(void);
/* Frees the renderer and its tables; null is ignored. */
TAVR_API void tavr_sofa_binaural_destroy(tavr_sofa_binaural handle);
/* Returns the signal state to silence, keeping the configuration; -1 for null. */
TAVR_API int32_t tavr_sofa_binaural_reset(tavr_sofa_binaural handle);
/* Last error text; "" when none, "null handle" for null. */
TAVR_API const char *tavr_sofa_binaural_last_error(tavr_sofa_binaural handle);
/* Copies the filterbank kernel set and resets the renderer. */
TAVR_API int32_t tavr_sofa_binaural_configure_kernels(
    tavr_sofa_binaural handle, const double *analysis_window, const double *hybrid_filter,
    const int16_t *band_map_indices, const double *band_map_weights, uint32_t band_map_count,
    const double *synthesis_matrix, const double *synthesis_window);
/* Copies the spherical-harmonic HRTF field and its delay model and resets the renderer. */
TAVR_API int32_t tavr_sofa_binaural_configure_field(tavr_sofa_binaural handle,
                                                    const double *hrtf_coefficients,
                                                    const double *delay_coefficients,
                                                    const double *delay_limits,
                                                    const double *band_frequencies,
                                                    double reference_distance);
/* Sets the room, its wall reflections and the late reverberator, and resets the renderer. */
TAVR_API int32_t tavr_sofa_binaural_configure_room(
    tavr_sofa_binaural handle, const double *room_size, const double *listener_position,
    const double *wall_reflectance, double speed_of_sound, const uint32_t *fdn_delays,
    const double *fdn_gains, double late_damping, double late_gain,
    const uint32_t *diffuser_delays, const double *diffuser_gains, int32_t image_sources,
    int32_t late_reverb);
/* Places, activates or mutes one of the 16 sources; takes effect from the next block. */
TAVR_API int32_t tavr_sofa_binaural_set_source(tavr_sofa_binaural handle, int32_t source_index,
                                               const double *position, uint32_t distance_mode,
                                               double gain, int32_t active, int32_t lfe,
                                               int32_t smooth);
/* Renders frames of 16 interleaved channels (input null = silence); returns frames written. */
TAVR_API int32_t tavr_sofa_binaural_process(tavr_sofa_binaural handle, const double *input,
                                            uint32_t frames, double output_gain, double *output);
/* Renders the tail from silence into output (capacity in frames); returns frames written. */
TAVR_API int32_t tavr_sofa_binaural_finish(tavr_sofa_binaural handle, uint32_t frames,
                                           double *output, uint32_t output_capacity);

#ifdef __cplusplus
}
#endif

#endif /* TAVRINE_CORE_H */
