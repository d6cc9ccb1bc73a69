#include "host/design/field_fit.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>

#include "host/design/arrival_times.h"
#include "host/design/band_shapes.h"
#include "host/host_error.h"
#include "host/design/spherical_harmonics.h"

namespace tavr::host {
namespace {

using cplx = std::complex<double>;

// Responses resampled with soxr get this many zero taps appended first, so
// that the resampler's ringing after the last tap is kept.
constexpr int kResamplePadding = 32;
// Distances of a set whose ratio in sorted order stays below this count as one (5 %).
constexpr double kSameDistance = 1.05;
// Band energies a third of an octave wide, as ratios to the band's centre.
const std::pair<double, double> kSixthOctave = {std::pow(2.0, -1.0 / 6.0), std::pow(2.0, 1.0 / 6.0)};
// DFT points of the band shapes at the most (20 MB of shapes; longer
// responses are sampled in frequency on that grid, which folds them in time).
constexpr int kMaxShapePoints = 16384;
// Largest change of a band's gain (either way) that restores its energy.
constexpr double kMaxEnergyScale = 4.0;
// Floor of the energy in the magnitude fit's relative weights, re the mean.
constexpr double kRelativeWeightFloor = 0.1;
// What the fit works on: per measurement m and ear e (index m*2 + e) the
// arrival delay (onset plus Data.Delay, samples at 48 kHz, shifted so that
// the earliest is kOnsetMargin) and the gains at the 77 band frequencies
// with the response's own onset removed.
struct band_data {
  std::vector<double> delays;
  int corrected_onsets = 0;  // directions whose quieter ear's onset the interaural correlation placed
  std::vector<cplx> gains;  // index (m*2 + e)*77 + k
};

cplx delay_phase(double frequency, double delay) {
  return std::polar(1.0, -2.0 * std::numbers::pi * frequency * delay / kSampleRate);
}

// The error is summed over the whole circle, so bins 1..size/2-1 count twice.
double bin_weight(const band_shapes& shapes, int i) { return i == 0 || i == shapes.bins() - 1 ? 1.0 : 2.0; }

// Normal matrix of the least-squares fit. The real unknowns are (re, im) of
// each band's filter, column 2k + part.
Eigen::MatrixXd shape_normal_matrix(const band_shapes& shapes, int columns) {
  Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(columns, columns);
  for (int a = 0; a < columns; ++a) {
    for (int b = a; b < columns; ++b) {
      const int first = std::max(shapes.support[a].first, shapes.support[b].first);
      const int last = std::min(shapes.support[a].second, shapes.support[b].second);
      double sum = 0.0;
      for (int i = first; i < last; ++i) {
        sum += bin_weight(shapes, i) * (std::conj(shapes.spectrum(a / 2, a % 2)[i]) * shapes.spectrum(b / 2, b % 2)[i]).real();
      }
      normal(a, b) = normal(b, a) = sum;
    }
  }
  return normal;
}

// The response h folded onto the shapes' grid, delayed by shift samples
// (its own onset taken off, the renderer's fractional delay put on).
void target_spectrum(const double* h, int length, double shift, Eigen::FFT<double>& fft,
                     std::vector<double>& taps, std::vector<cplx>& spectrum) {
  const int size = static_cast<int>(taps.size());
  std::fill(taps.begin(), taps.end(), 0.0);
  for (int n = 0; n < length; ++n) taps[n % size] += h[n];
  fft.fwd(spectrum, taps);
  const cplx step = std::polar(1.0, 2.0 * std::numbers::pi * shift / size);
  cplx turn = 1.0;
  for (int i = 0; i < size / 2 + 1; ++i, turn *= step) spectrum[i] *= turn;
}

// Least squares keeps what is coherent across a band and loses what is not
// (a noisy tail, detail finer than the band): each band's gain is scaled so
// that the energy played around it, weighted by its shape, is the measured
// one, and the renderer's phase for the fractional delay is taken off.
void restore_band_energy(const band_shapes& shapes, const std::vector<double>& frequencies,
                         const std::vector<cplx>& spectrum, const Eigen::VectorXd& filters,
                         double fraction, std::vector<cplx>& played, cplx* gains) {
  const int bands = static_cast<int>(frequencies.size());
  std::fill(played.begin(), played.end(), 0.0);
  for (int c = 0; c < 2 * bands; ++c) {
    const cplx* shape = shapes.spectrum(c / 2, c % 2);
    for (int i = shapes.support[c].first; i < shapes.support[c].second; ++i) played[i] += filters[c] * shape[i];
  }
  for (int k = 0; k < bands; ++k) {
    double measured = 0.0, rendered = 0.0;
    const cplx *re = shapes.spectrum(k, 0), *im = shapes.spectrum(k, 1);
    for (int i = shapes.support[2 * k].first; i < shapes.support[2 * k].second; ++i) {
      const double weight = std::norm(re[i]) + std::norm(im[i]);
      measured += weight * std::norm(spectrum[i]);
      rendered += weight * std::norm(played[i]);
    }
    const double scale = rendered > 0.0 ? std::clamp(std::sqrt(measured / rendered), 1.0 / kMaxEnergyScale, kMaxEnergyScale) : 1.0;
    gains[k] = scale * cplx(filters[2 * k], filters[2 * k + 1]) / delay_phase(frequencies[k], fraction);
  }
}

// The band gains the renderer's filter bank must be given so that what it
// plays matches each measured response: the least-squares fit, over every
// frequency, of the bands' shapes to the response as heard with the arrival
// delay the renderer applies. The renderer turns that delay, less its whole
// blocks, into one phase per band at the band's centre, so the fit is made
// for the band filters the renderer applies (gain times that phase) and the
// phase is taken off again. A Tikhonov term towards the gains at the band
// centres settles what the shapes leave free (several bands cover the same
// frequencies where the hybrid split's bands spill into their neighbours).
void match_band_shapes(const hrir_set& set48, const kernel_set& kernels, const std::vector<double>& onsets,
                       const fit_options& options, band_data& data) {
  const int bands = static_cast<int>(kernels.band_frequencies.size());
  int size = kMinShapePoints;
  while (size < set48.length + kMinShapePoints / 2 && size < kMaxShapePoints) size *= 2;
  const band_shapes shapes = band_shapes_of(kernels, size);
  const int bins = shapes.bins(), columns = 2 * bands;
  Eigen::MatrixXd normal = shape_normal_matrix(shapes, columns);
  // Kernels whose bands reach no output (all-zero tables) leave the gains at the band centres.
  if (!(normal.trace() > 0.0) || !std::isfinite(normal.trace())) return;
  const double tikhonov = options.band_shape_regularisation * normal.trace() / columns;
  normal += tikhonov * Eigen::MatrixXd::Identity(columns, columns);
  const Eigen::LDLT<Eigen::MatrixXd> solver(normal);

  Eigen::FFT<double> fft;
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<double> taps(size);
  std::vector<cplx> spectrum;
  Eigen::VectorXd rhs(columns);
  std::vector<cplx> played(bins);
  const std::size_t responses = data.delays.size();
  for (std::size_t r = 0; r < responses; ++r) {
    const double fraction = data.delays[r] - kBlock * std::floor(data.delays[r] / kBlock);
    target_spectrum(set48.responses.data() + r * set48.length, set48.length, onsets[r] - fraction, fft,
                    taps, spectrum);
    cplx* gains = data.gains.data() + r * bands;
    for (int c = 0; c < columns; ++c) {
      const cplx* shape = shapes.spectrum(c / 2, c % 2);
      double sum = 0.0;
      for (int i = shapes.support[c].first; i < shapes.support[c].second; ++i) {
        sum += bin_weight(shapes, i) * (std::conj(shape[i]) * spectrum[i]).real();
      }
      const cplx centre = gains[c / 2] * delay_phase(kernels.band_frequencies[c / 2], fraction);
      rhs[c] = sum + tikhonov * (c % 2 == 0 ? centre.real() : centre.imag());
    }
    restore_band_energy(shapes, kernels.band_frequencies, spectrum, solver.solve(rhs), fraction, played, gains);
  }
}

band_data analyse(const hrir_set& set48, const kernel_set& kernels, const fit_options& options) {
  const std::vector<double>& frequencies = kernels.band_frequencies;
  const int bands = static_cast<int>(frequencies.size());
  const int length = set48.length;
  const std::size_t responses = static_cast<std::size_t>(set48.count()) * kEars;
  band_data data;
  const arrival_times arrivals = find_arrival_times(set48);
  data.corrected_onsets = arrivals.corrected;
  data.delays.resize(responses);
  for (std::size_t r = 0; r < responses; ++r) {
    data.delays[r] = arrivals.onsets[r] + (set48.delays.empty() ? 0.0 : set48.delays[r]);
  }
  const auto [earliest, latest] = std::minmax_element(data.delays.begin(), data.delays.end());
  if (*latest - *earliest > kMaxArrivalSpread) {
    // Named after the larger part of the spread: the file's Data.Delay or the onsets in its responses.
    const auto spread = [](const std::vector<double>& v) {
      const auto [low, high] = std::minmax_element(v.begin(), v.end());
      return v.empty() ? 0.0 : *high - *low;
    };
    const bool file_delays = spread(set48.delays) > spread(arrivals.onsets);
    char reason[64];
    std::snprintf(reason, sizeof reason, "arrival delays spread over %.4g ms (at most %g ms)",
                  (*latest - *earliest) * 1000.0 / kSampleRate, kMaxArrivalSpread * 1000.0 / kSampleRate);
    fail(set48.file, file_delays ? "Data.Delay" : "Data.IR", reason);
  }
  const double shift = kOnsetMargin - *earliest;
  for (double& d : data.delays) d += shift;

  // The gains at the band centres, each response's own onset removed.
  std::vector<cplx> kernel(static_cast<std::size_t>(bands) * length);
  for (int k = 0; k < bands; ++k) {
    for (int n = 0; n < length; ++n) kernel[k * length + n] = delay_phase(frequencies[k], n);
  }
  data.gains.resize(responses * bands);
  for (std::size_t r = 0; r < responses; ++r) {
    const double* h = set48.responses.data() + r * length;
    for (int k = 0; k < bands; ++k) {
      cplx sum = 0.0;
      const cplx* e = kernel.data() + static_cast<std::size_t>(k) * length;
      for (int n = 0; n < length; ++n) sum += h[n] * e[n];
      data.gains[r * bands + k] = sum / delay_phase(frequencies[k], arrivals.onsets[r]);
    }
  }
  if (options.match_band_shapes) match_band_shapes(set48, kernels, arrivals.onsets, options, data);
  return data;
}

// Tikhonov weight of each term, relative to the mean diagonal of the
// weighted Gram matrix: zero for degree 0, growing as (l(l+1))^2 so that
// the fit keeps the smooth part where the directions leave gaps.
double term_penalty(int n) {
  const int l = sh_degree(n);
  const double top = kShDegree * (kShDegree + 1.0);
  return std::pow(l * (l + 1.0) / top, 2.0);
}

// Basis values of the directions, one row each.
Eigen::MatrixXd basis_values(const std::vector<std::array<double, 3>>& directions) {
  Eigen::MatrixXd y(static_cast<Eigen::Index>(directions.size()), kShTerms);
  for (std::size_t i = 0; i < directions.size(); ++i) {
    const sh_vector b = sh_weights_for_direction(directions[i]);
    for (int n = 0; n < kShTerms; ++n) y(static_cast<Eigen::Index>(i), n) = b[n];
  }
  return y;
}

// Regularised weighted least squares on the basis values y (rows: directions).
struct least_squares {
  const Eigen::MatrixXd& y;
  Eigen::VectorXd w;
  Eigen::LDLT<Eigen::MatrixXd> normal;

  least_squares(const Eigen::MatrixXd& basis, Eigen::VectorXd weights, double regularisation)
      : y(basis), w(std::move(weights)) {
    Eigen::MatrixXd gram = y.transpose() * w.asDiagonal() * y;
    const double scale = gram.trace() / kShTerms;
    for (int n = 0; n < kShTerms; ++n) gram(n, n) += regularisation * scale * term_penalty(n);
    normal.compute(gram);
  }
  Eigen::MatrixXd solve(const Eigen::MatrixXd& targets) const {
    return normal.solve(y.transpose() * (w.asDiagonal() * targets));
  }
};

// Weight of the magnitude fit at `frequency`: 0 below the crossover, 1 above
// it, a raised cosine over log frequency between.
double magnitude_weight(double frequency, const fit_options& options) {
  const double f = std::abs(frequency);
  if (f <= options.magnitude_from) return 0.0;
  if (f >= options.magnitude_full) return 1.0;
  const double x = std::log(f / options.magnitude_from) / std::log(options.magnitude_full / options.magnitude_from);
  return 0.5 - 0.5 * std::cos(std::numbers::pi * x);
}

double wrapped(double phase) { return std::remainder(phase, 2.0 * std::numbers::pi); }

// The target of one band's fit in the crossover: the measured magnitudes
// with a phase moved by `alpha` from the measured one towards the
// reconstruction's; above it (alpha 1) the reconstruction's phase alone.
void magnitude_target(const Eigen::MatrixXd& gains, Eigen::Index column, const Eigen::MatrixXd& reconstruction,
                      double alpha, Eigen::MatrixXd& target) {
  for (Eigen::Index d = 0; d < gains.rows(); ++d) {
    const cplx measured(gains(d, column), gains(d, column + 1));
    const cplx rebuilt(reconstruction(d, 0), reconstruction(d, 1));
    cplx t;
    if (alpha == 1.0) {
      const double size = std::abs(rebuilt);
      t = size > 0 ? rebuilt * (std::abs(measured) / size) : measured;
    } else {
      const double phase = std::arg(measured) + alpha * wrapped(std::arg(rebuilt) - std::arg(measured));
      t = std::polar(std::abs(measured), phase);
    }
    target(d, 0) = t.real();
    target(d, 1) = t.imag();
  }
}

// Weights of the magnitude fit at band k of one ear: the area weights over
// each direction's energy around the band (a third of an octave wide), so
// that the fit minimises relative rather than absolute errors, as hearing
// and the level comparisons do: the quiet far ear counts as much as the near
// one. The energy is floored at a tenth of the mean so that a notch does not
// take all the weight.
Eigen::VectorXd band_energy(const Eigen::MatrixXd& gains, int ear, int k, const std::vector<double>& frequencies) {
  const int bands = static_cast<int>(frequencies.size());
  Eigen::VectorXd energy = Eigen::VectorXd::Zero(gains.rows());
  int count = 0;
  for (int j = 0; j < bands; ++j) {
    const double ratio = std::abs(frequencies[j]) / std::abs(frequencies[k]);
    if (ratio < kSixthOctave.first || ratio > kSixthOctave.second) continue;
    const Eigen::Index c = (ear * bands + j) * 2;
    energy += gains.col(c).cwiseAbs2() + gains.col(c + 1).cwiseAbs2();
    ++count;
  }
  return energy / std::max(count, 1);
}

Eigen::VectorXd relative_weights(const least_squares& fit, const Eigen::VectorXd& energy) {
  const double floor = kRelativeWeightFloor * energy.dot(fit.w) / fit.w.sum();
  return fit.w.cwiseQuotient((energy.array() + floor).matrix());
}

// Magnitude least squares: above the crossover the measured magnitudes are
// fitted with a phase that follows the fit's own reconstruction, taken first
// from the band below (so that the phase stays smooth across frequency) and
// then from the band's own reconstruction, iterated.
void fit_magnitudes_above_transition(const least_squares& fit, const Eigen::MatrixXd& gains,
                                     const std::vector<double>& frequencies, const fit_options& options,
                                     Eigen::MatrixXd& coefficients) {
  const int bands = static_cast<int>(frequencies.size());
  std::vector<int> order(bands);
  for (int k = 0; k < bands; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return std::abs(frequencies[a]) < std::abs(frequencies[b]); });
  Eigen::MatrixXd target(gains.rows(), 2);
  for (int e = 0; e < kEars; ++e) {
    for (std::size_t i = 1; i < order.size(); ++i) {
      const int k = order[i];
      const double alpha = magnitude_weight(frequencies[k], options);
      if (alpha == 0.0) continue;
      const Eigen::Index column = (e * bands + k) * 2;
      const Eigen::Index below = (e * bands + order[i - 1]) * 2;
      const Eigen::VectorXd energy = band_energy(gains, e, k, frequencies);
      const least_squares weighted(fit.y, relative_weights(fit, energy), options.regularisation);

      Eigen::MatrixXd reconstruction = fit.y * coefficients.middleCols(below, 2);
      for (int iteration = 0; iteration < options.magnitude_iterations; ++iteration) {
        magnitude_target(gains, column, reconstruction, alpha, target);
        coefficients.middleCols(column, 2) = weighted.solve(target);
        reconstruction = fit.y * coefficients.middleCols(column, 2);
      }
    }
  }
}

// Delays and band gains are fitted separately; each direction's gains are
// taken with its own onset removed. (Gains relative to the fitted, smooth
// delay would make the pair exact where the delay model is, but measurement
// sets whose elevation rings were aligned a few samples apart then give
// neighbouring directions phase ramps that the gain fit averages away.)
void solve(const hrir_set& set48, const band_data& data, const std::vector<int>& used, const fit_options& options,
           hrtf_field& field) {
  const double regularisation = options.regularisation;
  const int bands = static_cast<int>(field.band_frequencies.size());
  std::vector<std::array<double, 3>> directions;
  for (int m : used) directions.push_back(set48.directions[m]);
  check_direction_spread(set48.file, directions);
  const Eigen::MatrixXd y = basis_values(directions);
  const std::vector<double> area = direction_weights(directions);
  const Eigen::VectorXd area_weights = Eigen::Map<const Eigen::VectorXd>(area.data(), static_cast<Eigen::Index>(area.size()));
  const least_squares fit(y, area_weights, regularisation);
  const auto rows = static_cast<Eigen::Index>(used.size());

  Eigen::MatrixXd delays(rows, kEars);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (int e = 0; e < kEars; ++e) delays(i, e) = data.delays[used[i] * kEars + e];
  }
  const Eigen::MatrixXd delay_coefficients = fit.solve(delays);
  field.delay_coefficients.assign(kDelayCoefficientsSize, 0.0);
  for (int n = 0; n < kShTerms; ++n) {
    for (int e = 0; e < kEars; ++e) field.delay_coefficients[n * kEars + e] = delay_coefficients(n, e);
  }
  for (int e = 0; e < kEars; ++e) {
    field.delay_limits[2 * e] = delays.col(e).minCoeff();
    field.delay_limits[2 * e + 1] = delays.col(e).maxCoeff();
  }

  Eigen::MatrixXd gains(rows, kEars * 2 * bands);
  field.hrtf_coefficients.assign(kHrtfCoefficientsSize, 0.0);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (int e = 0; e < kEars; ++e) {
      const std::size_t r = static_cast<std::size_t>(used[i]) * kEars + e;
      for (int k = 0; k < bands; ++k) {
        const cplx g = data.gains[r * bands + k];
        gains(i, (e * bands + k) * 2) = g.real();
        gains(i, (e * bands + k) * 2 + 1) = g.imag();
      }
    }
  }
  Eigen::MatrixXd gain_coefficients = fit.solve(gains);
  fit_magnitudes_above_transition(fit, gains, field.band_frequencies, options, gain_coefficients);
  for (int n = 0; n < kShTerms; ++n) {
    for (int e = 0; e < kEars; ++e) {
      for (int k = 0; k < bands; ++k) {
        const std::size_t index = (static_cast<std::size_t>(n) * kEars + e) * bands + k;
        field.hrtf_coefficients[2 * index] = gain_coefficients(n, (e * bands + k) * 2);
        field.hrtf_coefficients[2 * index + 1] = gain_coefficients(n, (e * bands + k) * 2 + 1);
      }
    }
  }
}

struct direction_errors {
  std::vector<double> band_error_db;
  double delay_rms = 0.0;
};

// Error of the fitted band gains (onset removed) and of the fitted, clamped
// delays against the measured ones, at the directions `at`.
direction_errors errors_at(const hrir_set& set48, const band_data& data, const std::vector<int>& at,
                           const hrtf_field& field, const fit_options& options) {
  const int bands = static_cast<int>(field.band_frequencies.size());
  std::vector<double> error(bands, 0.0), energy(bands, 0.0);
  double delay_error = 0.0;
  for (int m : at) {
    const sh_vector w = sh_weights_for_direction(set48.directions[m]);
    for (int e = 0; e < kEars; ++e) {
      const evaluated_ear fitted = evaluate_field(field, w, e);
      const std::size_t r = static_cast<std::size_t>(m) * kEars + e;
      delay_error += std::pow(fitted.delay - data.delays[r], 2.0);
      for (int k = 0; k < bands; ++k) {
        const cplx measured = data.gains[r * bands + k];
        const double alpha = magnitude_weight(field.band_frequencies[k], options);
        error[k] += (1.0 - alpha) * std::norm(fitted.gains[k] - measured) +
                    alpha * std::pow(std::abs(fitted.gains[k]) - std::abs(measured), 2.0);
        energy[k] += std::norm(data.gains[r * bands + k]);
      }
    }
  }
  direction_errors result;
  for (int k = 0; k < bands; ++k) result.band_error_db.push_back(10.0 * std::log10(error[k] / energy[k]));
  result.delay_rms = std::sqrt(delay_error / (kEars * static_cast<double>(at.size())));
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// The measurements of a set measured at several distances that the field is
// fitted to: distances within kSameDistance of each other (in sorted order)
// count as one; the distance measured in the most directions is taken, the
// farther of two equal ones (nearest the far field that the renderer's own
// distance roll-off assumes). `kept` gets, per measurement, its index in the
// result or -1.
hrir_set at_one_distance(const hrir_set& set, std::vector<int>& kept) {
  std::vector<int> order(set.count());
  for (int m = 0; m < set.count(); ++m) order[m] = m;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return set.distances[a] < set.distances[b]; });
  std::size_t best_start = 0, best_size = 0;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && set.distances[order[end]] <= set.distances[order[end - 1]] * kSameDistance) ++end;
    if (end - start >= best_size) {
      best_start = start;
      best_size = end - start;
    }
    start = end;
  }
  kept.assign(set.count(), -1);
  if (best_size == order.size()) {
    for (int m = 0; m < set.count(); ++m) kept[m] = m;
    return set;
  }
  std::vector<int> chosen(order.begin() + static_cast<std::ptrdiff_t>(best_start),
                          order.begin() + static_cast<std::ptrdiff_t>(best_start + best_size));
  std::sort(chosen.begin(), chosen.end());
  hrir_set subset;
  subset.file = set.file;
  subset.convention = set.convention;
  subset.sample_rate = set.sample_rate;
  subset.length = set.length;
  for (int m : chosen) {
    kept[m] = subset.count();
    subset.directions.push_back(set.directions[m]);
    subset.distances.push_back(set.distances[m]);
    for (int e = 0; e < kEars; ++e) {
      subset.responses.insert(subset.responses.end(), set.response(m, e), set.response(m, e) + set.length);
      if (!set.delays.empty()) subset.delays.push_back(set.delays[static_cast<std::size_t>(m) * kEars + e]);
    }
  }
  return subset;
}

}  // namespace

evaluated_ear evaluate_field(const hrtf_field& field, const sh_vector& w, int ear) {
  const int bands = static_cast<int>(field.band_frequencies.size());
  evaluated_ear result;
  result.gains.assign(bands, 0.0);
  double delay = 0.0;
  for (int n = 0; n < kShTerms; ++n) {
    const std::size_t base = (static_cast<std::size_t>(n) * kEars + ear) * bands;
    for (int k = 0; k < bands; ++k) {
      result.gains[k] += w[n] * cplx(field.hrtf_coefficients[2 * (base + k)], field.hrtf_coefficients[2 * (base + k) + 1]);
    }
    delay += w[n] * field.delay_coefficients[n * kEars + ear];
  }
  result.delay = std::min(std::max(delay, field.delay_limits[2 * ear]), field.delay_limits[2 * ear + 1]);
  return result;
}

hrir_set resample_to_48k(const hrir_set& set) {
  if (set.sample_rate == kSampleRate) return set;
  const std::size_t channels = static_cast<std::size_t>(set.count()) * kEars;
  const std::size_t in_length = static_cast<std::size_t>(set.length) + kResamplePadding;
  const double ratio = kSampleRate / set.sample_rate;
  const auto out_length = static_cast<std::size_t>(std::ceil(in_length * ratio));
  std::vector<double> in(in_length * channels, 0.0), out(out_length * channels, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    for (int n = 0; n < set.length; ++n) in[n * channels + c] = set.responses[c * set.length + n];
  }
  // An impulse response is a filter, not a waveform: resampling must keep its
  // frequency response, so the taps scale by the inverse of the rate ratio.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  io.scale = 1.0 / ratio;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  const soxr_error_t error = soxr_oneshot(set.sample_rate, kSampleRate, static_cast<unsigned>(channels), in.data(),
                                          in_length, nullptr, out.data(), out_length, &done, &io, &quality, nullptr);
  if (error != nullptr) fail(set.file, "Data.IR", std::string("resampling to 48 kHz failed: ") + error);
  hrir_set result = set;
  result.sample_rate = kSampleRate;
  result.length = static_cast<int>(out_length);
  result.responses.assign(channels * out_length, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t n = 0; n < done; ++n) result.responses[c * out_length + n] = out[n * channels + c];
  }
  for (double& d : result.delays) d *= ratio;
  return result;
}

hrtf_field fit_field(const hrir_set& measurement, const kernel_set& kernels, const fit_options& options) {
  const std::vector<double>& band_frequencies = kernels.band_frequencies;
  validate_hrir_set(measurement);
  if (band_frequencies.size() != static_cast<std::size_t>(kHybridBands)) {
    fail(measurement.file, "band_frequencies", std::to_string(band_frequencies.size()) + " bands (77 expected)");
  }
  for (int m : options.holdout) {
    if (m < 0 || m >= measurement.count()) fail(measurement.file, "holdout", std::to_string(m) + " is not a measurement");
  }
  std::vector<int> index;
  const hrir_set one_distance = at_one_distance(measurement, index);
  if (one_distance.count() < measurement.count()) validate_hrir_set(one_distance);
  const hrir_set set48 = resample_to_48k(one_distance);
  const band_data data = analyse(set48, kernels, options);

  std::vector<char> held(set48.count(), 0);
  for (int m = 0; options.holdout_stride > 0 && m < set48.count(); m += options.holdout_stride) held[m] = 1;
  for (int m : options.holdout) {
    if (index[m] >= 0) held[index[m]] = 1;
  }
  std::vector<int> all, kept, out;
  for (int m = 0; m < set48.count(); ++m) {
    all.push_back(m);
    (held[m] ? out : kept).push_back(m);
  }

  hrtf_field field;
  field.band_frequencies = band_frequencies;
  field.reference_distance = median(one_distance.distances);
  field.source = {measurement.file, measurement.convention, measurement.sample_rate, one_distance.count()};
  field.fit.other_distances = measurement.count() - one_distance.count();
  double holdout_delay_rms = 0.0;
  if (!out.empty()) {
    try {
      solve(set48, data, kept, options, field);
    } catch (const host_error&) {
      // A sparse set (36 to about 42 directions) may be fittable only as a
      // whole: then nothing is held out, unless the caller wants the held-out
      // fit itself.
      if (options.fit_without_holdout) throw;
      out.clear();
    }
  }
  if (!out.empty()) {
    const direction_errors held_out = errors_at(set48, data, out, field, options);
    field.fit.holdout_error_db = held_out.band_error_db;
    holdout_delay_rms = held_out.delay_rms;
  }
  const std::vector<int>& fitted = (out.empty() || !options.fit_without_holdout) ? all : kept;
  if (&fitted == &all) solve(set48, data, all, options, field);
  const direction_errors in_fit = errors_at(set48, data, fitted, field, options);
  field.fit.band_error_db = in_fit.band_error_db;
  field.fit.delay_error_samples = {in_fit.delay_rms, holdout_delay_rms};
  field.fit.corrected_onsets = data.corrected_onsets;
  return field;
}

hrtf_field fit_sofa_file(const std::string& path, const kernel_set& kernels) {
  return fit_field(read_sofa(path), kernels);
}

}  // namespace tavr::host
