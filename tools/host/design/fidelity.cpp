#include "host/design/fidelity.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <unsupported/Eigen/FFT>

#include "host/rendering/engine_setup.h"
#include "host/design/field_fit.h"
#include "host/host_error.h"

namespace tavr::host {
namespace {

using cplx = std::complex<double>;

constexpr int kRenderChannels = 16;
constexpr uint32_t kCallFrames = 512;
// Frames rendered from silence after the noise: the filterbank's and the path's tails.
constexpr std::size_t kTailFrames = 2048;
constexpr double kItdCutoff = 1500.0;   // Hz; the cross-correlation sees only what lies below
constexpr double kMaxItd = 1e-3;        // seconds; lags searched either side
constexpr double kHorizontal = 0.0175;  // |z| of directions within 1 degree of the horizontal plane

std::vector<double> channel(const std::vector<double>& ears, int ear) {
  std::vector<double> x(ears.size() / 2);
  for (std::size_t n = 0; n < x.size(); ++n) x[n] = ears[2 * n + ear];
  return x;
}

std::vector<cplx> spectrum(std::vector<double> x, std::size_t size) {
  if (x.size() > size) fail("", "fidelity", "signal longer than the analysis size");
  x.resize(size, 0.0);
  Eigen::FFT<double> fft;
  std::vector<cplx> out;
  fft.fwd(out, x);
  return out;
}

double frequency_of(std::size_t bin, std::size_t size) {
  const double f = static_cast<double>(bin) * kSampleRate / static_cast<double>(size);
  return bin <= size / 2 ? f : f - kSampleRate;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

sofa_handle configured_renderer(const kernel_set& kernels, const hrtf_field& field) {
  sofa_handle handle(tavr_sofa_binaural_create());
  if (!handle) throw host_error("sofa binaural renderer: cannot be created");
  configure_kernels(handle.get(), kernels);
  configure_field(handle.get(), field);
  // Direct path only: no wall reflections, no late reverberation; the room values are placeholders.
  const double room[3] = {6, 5, 3}, listener[3] = {3, 2.5, 1.5}, walls[6] = {};
  const uint32_t fdn_delays[4] = {1031, 1327, 1523, 1871}, diffuser_delays[2] = {142, 379};
  const double fdn_gains[4] = {}, diffuser_gains[2] = {};
  if (tavr_sofa_binaural_configure_room(handle.get(), room, listener, walls, 343.0, fdn_delays, fdn_gains, 0.0, 0.0,
                                        diffuser_delays, diffuser_gains, 0, 0) != 0) {
    throw host_error(std::string("sofa binaural renderer: ") + tavr_sofa_binaural_last_error(handle.get()));
  }
  return handle;
}

}  // namespace

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  return values[static_cast<std::size_t>(std::lround(rank))];
}

std::vector<double> third_octave_centres() {
  std::vector<double> centres;
  for (int k = -10; k <= 12; ++k) centres.push_back(1000.0 * std::pow(10.0, k / 10.0));
  return centres;
}

std::vector<double> test_noise(double seconds, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(0.0, 0.25);
  std::vector<double> noise(static_cast<std::size_t>(seconds * kSampleRate));
  for (double& x : noise) x = normal(random);
  return noise;
}

std::size_t analysis_size(std::size_t frames) {
  std::size_t size = 1;
  while (size < frames + kTailFrames + kBlock) size *= 2;
  return size;
}

std::vector<double> render_direction(const kernel_set& kernels, const hrtf_field& field,
                                     const std::array<double, 3>& direction, const std::vector<double>& noise) {
  sofa_handle handle = configured_renderer(kernels, field);
  const double r = field.reference_distance;
  const double position[3] = {direction[0] * r, direction[1] * r, direction[2] * r};
  if (tavr_sofa_binaural_set_source(handle.get(), 0, position, 0, 1.0, 1, 0, 0) != 0) {
    throw host_error(std::string("sofa binaural renderer: ") + tavr_sofa_binaural_last_error(handle.get()));
  }
  const std::size_t frames = (noise.size() + kBlock - 1) / kBlock * kBlock;
  std::vector<double> ears;
  ears.reserve(2 * (frames + kTailFrames));
  std::vector<double> input(kCallFrames * kRenderChannels), output(2 * kCallFrames);
  for (std::size_t start = 0; start < frames; start += kCallFrames) {
    const auto count = static_cast<uint32_t>(std::min<std::size_t>(kCallFrames, frames - start));
    std::fill(input.begin(), input.end(), 0.0);
    for (uint32_t n = 0; n < count && start + n < noise.size(); ++n) input[n * kRenderChannels] = noise[start + n];
    const int32_t written = tavr_sofa_binaural_process(handle.get(), input.data(), count, 1.0, output.data());
    if (written < 0) throw host_error(std::string("sofa binaural renderer: ") + tavr_sofa_binaural_last_error(handle.get()));
    ears.insert(ears.end(), output.begin(), output.begin() + 2 * written);
  }
  while (ears.size() < 2 * (noise.size() + kTailFrames)) {
    const int32_t written = tavr_sofa_binaural_finish(handle.get(), kCallFrames, output.data(), kCallFrames);
    if (written < 0) throw host_error(std::string("sofa binaural renderer: ") + tavr_sofa_binaural_last_error(handle.get()));
    ears.insert(ears.end(), output.begin(), output.begin() + 2 * written);
  }
  return ears;
}

std::vector<double> measured_ears(const hrir_set& set48, int m, const std::vector<double>& noise) {
  const std::size_t size = analysis_size(noise.size());
  const std::vector<cplx> x = spectrum(noise, size);
  std::vector<double> ears(2 * (noise.size() + kTailFrames), 0.0);
  Eigen::FFT<double> fft;
  for (int e = 0; e < kEars; ++e) {
    const double* h = set48.response(m, e);
    std::vector<cplx> y = spectrum(std::vector<double>(h, h + set48.length), size);
    const double delay = set48.delays.empty() ? 0.0 : set48.delays[2 * m + e];
    for (std::size_t k = 0; k < size; ++k) {
      y[k] *= x[k] * std::polar(1.0, -2.0 * std::numbers::pi * frequency_of(k, size) * delay / kSampleRate);
    }
    // The Nyquist bin of a fractional delay is not real; keep the signal real.
    y[size / 2] = y[size / 2].real();
    std::vector<double> out;
    fft.inv(out, y);
    for (std::size_t n = 0; n < ears.size() / 2; ++n) ears[2 * n + e] = out[n];
  }
  return ears;
}

std::array<std::vector<double>, 2> band_levels_db(const std::vector<double>& ears, std::size_t size) {
  const std::vector<double> centres = third_octave_centres();
  const double edge = std::pow(10.0, 1.0 / 20.0);  // half a third of an octave, base 10
  std::array<std::vector<double>, 2> levels;
  for (int e = 0; e < kEars; ++e) {
    const std::vector<cplx> y = spectrum(channel(ears, e), size);
    for (double centre : centres) {
      double energy = 0.0;
      for (std::size_t k = 1; k < size / 2; ++k) {
        const double f = frequency_of(k, size);
        if (f >= centre / edge && f < centre * edge) energy += std::norm(y[k]);
      }
      levels[e].push_back(10.0 * std::log10(energy / static_cast<double>(size) + 1e-300));
    }
  }
  return levels;
}

interaural_cues cues_of(const std::vector<double>& ears, std::size_t size) {
  const std::vector<double> left = channel(ears, 0), right = channel(ears, 1);
  double left_energy = 0.0, right_energy = 0.0;
  for (double v : left) left_energy += v * v;
  for (double v : right) right_energy += v * v;
  const std::vector<cplx> l = spectrum(left, size), r = spectrum(right, size);
  std::vector<cplx> cross(size);
  for (std::size_t k = 0; k < size; ++k) {
    cross[k] = std::abs(frequency_of(k, size)) < kItdCutoff ? l[k] * std::conj(r[k]) : 0.0;
  }
  std::vector<double> correlation;
  Eigen::FFT<double> fft;
  fft.inv(correlation, cross);
  // Peak lag (left time minus right time), refined by a parabola through its neighbours.
  const int reach = static_cast<int>(kMaxItd * kSampleRate);
  const auto at = [&](int lag) { return correlation[(lag + static_cast<long>(size)) % size]; };
  int best = 0;
  for (int lag = -reach; lag <= reach; ++lag) {
    if (at(lag) > at(best)) best = lag;
  }
  const double a = at(best - 1), b = at(best), c = at(best + 1);
  const double curvature = a - 2 * b + c;
  const double lag = best + (curvature < 0 ? 0.5 * (a - c) / curvature : 0.0);
  interaural_cues cues;
  cues.itd_us = -lag / kSampleRate * 1e6;
  cues.ild_db = 10.0 * std::log10(left_energy / right_energy);
  return cues;
}

int nearest_measurement(const hrir_set& set, const std::array<double, 3>& direction) {
  int best = 0;
  double best_dot = -2.0;
  for (int m = 0; m < set.count(); ++m) {
    const auto& d = set.directions[m];
    const double dot = d[0] * direction[0] + d[1] * direction[1] + d[2] * direction[2];
    if (dot > best_dot) {
      best_dot = dot;
      best = m;
    }
  }
  return best;
}

fidelity_report measure_fidelity(const hrir_set& measurement, const kernel_set& kernels,
                                 const std::vector<int>& held_out, const fidelity_options& options) {
  fit_options fit;
  fit.holdout_stride = 0;
  fit.holdout = held_out;
  fit.fit_without_holdout = true;
  const hrtf_field field = fit_field(measurement, kernels, fit);
  const hrir_set set48 = resample_to_48k(measurement);
  const std::vector<double> noise = test_noise(options.noise_seconds, options.seed);
  const std::size_t size = analysis_size(noise.size());

  fidelity_report report;
  std::vector<double> errors_8k, errors_16k, ild_errors, itd_errors;
  double ild_error = 0.0;
  const std::vector<double> centres = third_octave_centres();
  for (int m : held_out) {
    direction_fidelity d;
    d.measurement = m;
    d.direction = set48.directions[m];
    const std::vector<double> rendered = render_direction(kernels, field, d.direction, noise);
    const std::vector<double> measured = measured_ears(set48, m, noise);
    const auto rendered_levels = band_levels_db(rendered, size), measured_levels = band_levels_db(measured, size);
    for (int e = 0; e < kEars; ++e) {
      for (std::size_t b = 0; b < centres.size(); ++b) {
        const double error = rendered_levels[e][b] - measured_levels[e][b];
        d.band_error_db[e].push_back(error);
        errors_16k.push_back(std::abs(error));
        if (centres[b] <= 8000 * 1.01) errors_8k.push_back(std::abs(error));
      }
    }
    d.rendered = cues_of(rendered, size);
    d.measured = cues_of(measured, size);
    if (std::abs(d.direction[2]) < kHorizontal) itd_errors.push_back(std::abs(d.rendered.itd_us - d.measured.itd_us));
    ild_error += std::pow(d.rendered.ild_db - d.measured.ild_db, 2.0);
    ild_errors.push_back(std::abs(d.rendered.ild_db - d.measured.ild_db));
    report.directions.push_back(std::move(d));
  }
  report.median_error_8k_db = median(errors_8k);
  report.median_error_16k_db = median(errors_16k);
  report.p90_error_8k_db = quantile(errors_8k, 0.9);
  report.p90_error_16k_db = quantile(errors_16k, 0.9);
  report.max_itd_error_horizontal_us = quantile(itd_errors, 1.0);
  report.median_itd_error_horizontal_us = median(itd_errors);
  report.median_ild_error_db = median(ild_errors);
  report.rms_ild_error_db = held_out.empty() ? 0.0 : std::sqrt(ild_error / static_cast<double>(held_out.size()));
  return report;
}

}  // namespace tavr::host
