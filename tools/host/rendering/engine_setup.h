// Handing host tables to the engines, and handles that release themselves.
#pragma once

#include <memory>

#include "host/host_error.h"
#include "host/formats/tables.h"
#include "tavrine_core.h"

namespace tavr::host {

// Frames the SOFA renderer drops after a reset: its output is aligned with its input.
inline constexpr uint32_t kSofaLatency = 961;

struct joc_deleter { void operator()(tavr_renderer h) const { tavr_renderer_destroy(h); } };
struct speaker_deleter { void operator()(tavr_speaker_renderer h) const { tavr_speaker_renderer_destroy(h); } };
struct binaural_deleter { void operator()(tavr_binaural_renderer h) const { tavr_binaural_renderer_destroy(h); } };
struct sofa_deleter { void operator()(tavr_sofa_binaural h) const { tavr_sofa_binaural_destroy(h); } };

using joc_handle = std::unique_ptr<std::remove_pointer_t<tavr_renderer>, joc_deleter>;
using speaker_handle = std::unique_ptr<std::remove_pointer_t<tavr_speaker_renderer>, speaker_deleter>;
using binaural_handle = std::unique_ptr<std::remove_pointer_t<tavr_binaural_renderer>, binaural_deleter>;
using sofa_handle = std::unique_ptr<std::remove_pointer_t<tavr_sofa_binaural>, sofa_deleter>;

inline void configure_kernels(tavr_binaural_renderer handle, const kernel_set& k) {
  if (tavr_binaural_renderer_configure_kernels(handle, k.analysis_window.data(), k.hybrid_filter.data(),
                                               k.band_map_indices.data(), k.band_map_weights.data(),
                                               k.band_map_count(), k.synthesis_matrix.data(),
                                               k.synthesis_window.data()) != 0) {
    throw host_error(std::string("binaural renderer: ") + tavr_binaural_renderer_last_error(handle));
  }
}

inline void configure_kernels(tavr_sofa_binaural handle, const kernel_set& k) {
  if (tavr_sofa_binaural_configure_kernels(handle, k.analysis_window.data(), k.hybrid_filter.data(),
                                           k.band_map_indices.data(), k.band_map_weights.data(),
                                           k.band_map_count(), k.synthesis_matrix.data(),
                                           k.synthesis_window.data()) != 0) {
    throw host_error(std::string("sofa binaural renderer: ") + tavr_sofa_binaural_last_error(handle));
  }
}

inline void configure_field(tavr_sofa_binaural handle, const hrtf_field& f) {
  if (tavr_sofa_binaural_configure_field(handle, f.hrtf_coefficients.data(), f.delay_coefficients.data(),
                                         f.delay_limits.data(), f.band_frequencies.data(),
                                         f.reference_distance) != 0) {
    throw host_error(std::string("sofa binaural renderer: ") + tavr_sofa_binaural_last_error(handle));
  }
}

}  // namespace tavr::host
