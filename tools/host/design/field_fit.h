// Fitting the SOFA renderer's spherical-harmonic HRTF field (degree 5, 36
// terms per ear and band, plus the arrival delay per ear) to a measured set of
// head-related impulse responses.
//
// fit_report (tables.h) as filled here:
//   band_error_db[k]    error energy over signal energy, dB, of the complex
//                       band gains (each direction's onset removed) at the
//                       directions of the fit (77 bands)
//   holdout_error_db[k] the same at the held-out directions, from a fit that
//                       left them out (empty when nothing was held out)
//   delay_error_samples {rms error of the fitted delays at the fitted directions,
//                        rms error at the held-out directions} in samples at 48 kHz
#pragma once

#include <complex>
#include <vector>

#include "host/formats/sofa_reader.h"
#include "host/design/spherical_harmonics.h"
#include "host/formats/tables.h"

namespace tavr::host {

struct fit_options {
  // Every holdout_stride-th direction (0, stride, 2*stride, ...) is left out of
  // a first fit to measure the held-out error; 0 holds nothing out. The
  // returned field is always fitted on all directions unless
  // fit_without_holdout is set. When the directions left cannot be fitted (a
  // sparse set) nothing is held out, unless fit_without_holdout is set.
  int holdout_stride = 7;
  // Directions left out of the fit by index, in addition to the stride.
  std::vector<int> holdout;
  // true: the returned field is the one fitted without the held-out directions
  // (for fidelity checks at directions the field has not seen).
  bool fit_without_holdout = false;
  // Tikhonov weight relative to the mean diagonal of the weighted Gram matrix,
  // growing with degree l as (l(l+1))^2 / (30)^2 (so degree 5 gets the full value).
  double regularisation = 1e-2;
  // Magnitude least squares: complex gains are fitted up to magnitude_from
  // (Hz), magnitudes alone from magnitude_full, with a crossover between.
  double magnitude_from = 1500.0;
  double magnitude_full = 2000.0;
  int magnitude_iterations = 20;
  // true: the band gains are fitted so that the kernels' band shapes, as the
  // renderer plays them, match each measured response (band_shapes.h);
  // false: the gains are the measured ones at the band centres.
  bool match_band_shapes = true;
  // Tikhonov weight of that fit towards the gains at the band centres,
  // relative to the mean diagonal of its normal matrix.
  double band_shape_regularisation = 1e-2;
};

// Onsets are kept at least this many samples (48 kHz) after time zero.
inline constexpr double kOnsetMargin = 2.0;
// Largest spread of arrival delays (onset plus Data.Delay) over a set, in
// samples at 48 kHz (100 ms, a 34 m path difference): more is no head-related
// set, and the renderer would hold a delay line that long for every source.
inline constexpr double kMaxArrivalSpread = 4800.0;

// The field fitted to `measurement` for the renderer running `kernels` (its
// band centres and band shapes). Throws host_error when the measurement
// cannot be fitted.
hrtf_field fit_field(const hrir_set& measurement, const kernel_set& kernels, const fit_options& options = {});

// The measurement with its responses at 48 kHz (soxr, high quality) and its
// Data.Delay in samples at 48 kHz; unchanged when it is at 48 kHz already.
hrir_set resample_to_48k(const hrir_set& set);

// One ear of the field at a direction, as the renderer reconstructs it: band
// gains with the onset removed, and the arrival delay clamped to delay_limits.
struct evaluated_ear {
  std::vector<std::complex<double>> gains;  // 77
  double delay = 0.0;                       // samples at 48 kHz
};
evaluated_ear evaluate_field(const hrtf_field& field, const sh_vector& weights, int ear);

// read_sofa + fit_field with the default options; source and fit report filled.
hrtf_field fit_sofa_file(const std::string& path, const kernel_set& kernels);

}  // namespace tavr::host
