// The SOFA binaural renderer written plainly; see plain_sofa.h.
#include "plain_sofa.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tavr_plain {
namespace {

// Renders a set of sources to two ears, each source through a filter bank and a list of paths made
// of per-band filters and delays. set_source turns a position into paths: the direct one, and with
// image sources on, six wall reflections. process feeds the reverb, analyses the input into hybrid
// bands, stores them in per-source rings, sums the delayed and filtered ring entries for the ears,
// and synthesises samples to which the reverb is added. The configure methods end in reset, which
// discards the sources, so configuration must come before set_source. Filter histories, rings,
// ramps and crossfades carry over between process calls.
constexpr double kPi = 3.141592653589793;
constexpr double kSampleRate = 48000.0;
constexpr int kFftSize = 128;
constexpr int kAnalysisAges = 10;
// The middle of the 13 taps is at age 6, which is why kHybridDelay is 6: the bands that skip the
// filter wait as long.
constexpr int kHybridTaps = 13;
constexpr int kHybridInputs = 3;   // QMF bands 0 to 2
constexpr int kHybridSubbands = 16;
constexpr int kUpperBands = 61;    // QMF bands 3 to 63
constexpr int kHybridDelay = 6;
constexpr int kSynthesisRows = 256;
constexpr int kSynthesisColumns = 128;
constexpr int kSynthesisAges = 10;
// The ring length in blocks before configure_field adds room for the longest ear delay.
constexpr int kBaseRingSlots = 256;
constexpr int kCrossfadeBlocks = 8;
// Eight blocks of 64 samples, so the reverb send settles in the same time as the path crossfade.
constexpr int64_t kSendRampSamples = 512;
// Indexed by distance mode, which must be 0, 1 or 2, as for kSendScale.
constexpr double kDistanceScale[3] = {1.00000465, 2.19327927, 6.40177584};
constexpr double kSendScale[3] = {0.06, 0.16, 0.28};
constexpr int kShDegree = 5;

// Gives 1 for 0 and 1. Arguments here reach 10, whose factorial a double holds exactly.
double factorial(int n) {
  double f = 1.0;
  for (int i = 2; i <= n; ++i) f *= i;
  return f;
}

// Gives 1 for -1, which sh_weights relies on for order zero; 5 gives 5 times 3, or 15.
double double_factorial(int n) {
  double f = 1.0;
  for (int i = n; i > 1; i -= 2) f *= i;
  return f;
}

}  // namespace

// Fills the transform tables and sizes the histories, which reset merely clears. Rings and reverb
// lines depend on the configuration, so reset sizes those itself.
plain_sofa_renderer::plain_sofa_renderer() {
  for (int k = 0; k < kFftSize; ++k) {
    const double a = k * (-2.0 * kPi) * (1.0 / 128);
    twiddles_[k] = {std::cos(a), std::sin(a)};
    int reversed = 0;
    for (int bit = 0; bit < 7; ++bit) {
      // Mirrors the seven index bits, so 1 becomes 64 and 3 becomes 96.
      if (k & (1 << bit)) reversed |= 1 << (6 - bit);
    }
    bit_reversal_[k] = static_cast<uint8_t>(reversed);
  }
  for (int i = 0; i < kQmfBands; ++i) {
    // Turns input i by half an FFT bin, which centres band k at k + 0.5 bins.
    const double a = (i * (-kPi)) * (1.0 / 128);
    pre_twiddle_[i] = {std::cos(a), std::sin(a)};
    const double b = (((i + 0.5) * (-3)) * kPi) * (1.0 / 128);
    post_twiddle_[i] = {std::cos(b), std::sin(b)};
  }
  analysis_history_.assign(kSources * kAnalysisAges * kBlock, 0.0);
  hybrid_history_.assign(kSources * kHybridTaps * kHybridInputs, complex{});
  hybrid_delay_.assign(kSources * kHybridDelay * kUpperBands, complex{});
  synthesis_history_.assign(kEars * (kSynthesisAges - 1) * kSynthesisRows, 0.0);
  reset();
}

// ---- configuration ----

void plain_sofa_renderer::configure_kernels(const double* analysis_window,
                                            const double* hybrid_filter,
                                            const int16_t* band_map_indices,
                                            const double* band_map_weights,
                                            uint32_t band_map_count,
                                            const double* synthesis_matrix,
                                            const double* synthesis_window) {
  // The member's present size decides how many values are read, so the vector must already have
  // its final length and the caller's array must hold at least as many.
  analysis_window_.assign(analysis_window, analysis_window + analysis_window_.size());
  hybrid_filter_.assign(hybrid_filter, hybrid_filter + hybrid_filter_.size());
  band_map_.clear();
  for (uint32_t i = 0; i < band_map_count; ++i) {
    // Entry i uses four consecutive indices and one weight: entry 2 reads indices 8 to 11 and
    // weight 2.
    const int16_t* e = band_map_indices + 4 * i;
    band_map_.push_back({e[0], e[1], e[2], e[3], band_map_weights[i]});
  }
  synthesis_matrix_.assign(synthesis_matrix, synthesis_matrix + synthesis_matrix_.size());
  synthesis_window_.assign(synthesis_window, synthesis_window + synthesis_window_.size());
  reset();
}

// The four delay limits are the minimum and maximum in samples for the first ear, then for the
// second.
void plain_sofa_renderer::configure_field(const double* hrtf_coefficients,
                                          const double* delay_coefficients,
                                          const double* delay_limits,
                                          const double* band_frequencies,
                                          double reference_distance) {
  hrtf_coefficients_.assign(hrtf_coefficients, hrtf_coefficients + hrtf_coefficients_.size());
  delay_coefficients_.assign(delay_coefficients, delay_coefficients + delay_coefficients_.size());
  std::copy(delay_limits, delay_limits + 4, delay_limits_);
  band_frequencies_.assign(band_frequencies, band_frequencies + band_frequencies_.size());
  reference_distance_ = reference_distance;
  const double longest = delay_limits[3] > delay_limits[1] ? delay_limits[3] : delay_limits[1];
  // Rounded up to whole blocks: a longest delay of 100 samples adds 2 ring slots.
  extra_ring_blocks_ = static_cast<int32_t>(std::ceil(longest / 64));
  reset();
}

// The delays of the reverb lines and diffusers must be at least 1 when the late reverb is on,
// since they serve as ring lengths and as divisors. Wall reflectances come in pairs per axis, the
// wall at zero first.
void plain_sofa_renderer::configure_room(const double* room_size, const double* listener_position,
                                         const double* wall_reflectance, double speed_of_sound,
                                         const uint32_t* fdn_delays, const double* fdn_gains,
                                         double late_damping, double late_gain,
                                         const uint32_t* diffuser_delays,
                                         const double* diffuser_gains, int32_t image_sources,
                                         int32_t late_reverb) {
  std::copy(room_size, room_size + 3, room_size_);
  std::copy(listener_position, listener_position + 3, listener_position_);
  std::copy(wall_reflectance, wall_reflectance + 6, wall_reflectance_);
  speed_of_sound_ = speed_of_sound;
  std::copy(fdn_delays, fdn_delays + 4, fdn_delays_);
  std::copy(fdn_gains, fdn_gains + 4, fdn_gains_);
  late_damping_ = late_damping;
  late_gain_ = late_gain;
  std::copy(diffuser_delays, diffuser_delays + 2, diffuser_delays_);
  std::copy(diffuser_gains, diffuser_gains + 2, diffuser_gains_);
  image_sources_ = image_sources != 0;
  late_reverb_ = late_reverb != 0;
  reset();
}

// Returns to the state before any audio and also drops the sources, so set_source has to be called
// again. The delay lines are rebuilt here because their lengths may just have changed.
void plain_sofa_renderer::reset() {
  std::fill(analysis_history_.begin(), analysis_history_.end(), 0.0);
  std::fill(hybrid_history_.begin(), hybrid_history_.end(), complex{});
  std::fill(hybrid_delay_.begin(), hybrid_delay_.end(), complex{});
  std::fill(synthesis_history_.begin(), synthesis_history_.end(), 0.0);
  latency_remaining_ = kLatency;
  samples_processed_ = 0;
  blocks_processed_ = 0;
  ring_write_slot_ = 0;
  // Must be set before the rings are allocated; build_path later limits its delays to this length.
  ring_slots_ = extra_ring_blocks_ + kBaseRingSlots;
  rings_.assign(kSources, std::vector<ear_bands>(ring_slots_));
  for (source& s : sources_) s = source{};
  for (int i = 0; i < 4; ++i) {
    fdn_lines_[i].assign(fdn_delays_[i], 0.0);
    fdn_positions_[i] = 0;
    fdn_lowpass_[i] = 0.0;
  }
  for (int i = 0; i < 2; ++i) {
    diffuser_lines_[i].assign(diffuser_delays_[i], 0.0);
    diffuser_positions_[i] = 0;
  }
  std::fill(alignment_line_.begin(), alignment_line_.end(), 0.0);
  alignment_position_ = 0;
}

// ---- source update ----

// Real spherical harmonics to degree 5 in ACN order, for a direction with x
// ahead, y to the left and z up.
std::array<double, plain_sofa_renderer::kShTerms> plain_sofa_renderer::sh_weights(double x, double y,
                                                                              double z) const {
  // Term (l, m) is stored at l * l + l + m, so degree 2, order -1 lands at index 5.
  std::array<double, kShTerms> w{};
  const double phi = std::atan2(y, x);
  // Rounding can push a unit vector's z slightly beyond 1, which would make 1 - t * t negative.
  const double t = std::min(1.0, std::max(-1.0, z));
  for (int l = 0; l <= kShDegree; ++l) {
    for (int m = -l; m <= l; ++m) {
      const int a = std::abs(m);
      // Orthonormal scaling for degree l and order a; the factor sqrt(2) for nonzero orders is
      // applied below.
      const double n = std::sqrt((2 * l + 1) / (4 * kPi) * factorial(l - a) / factorial(l + a));
      // Associated Legendre value by the upward recurrence in degree.
      const double sign = a % 2 == 0 ? 1.0 : -1.0;
      // The recurrence starts at degree a, where the value has a closed form. The sign factor
      // makes odd orders negative.
      double p_low = sign * double_factorial(2 * a - 1) * std::pow(std::max(0.0, 1 - t * t), a / 2.0);
      double p = p_low;
      // Climbs from degree a to l using the two degrees below. For l = 3 and a = 1, a single pass
      // with k = 3 gives (5 t P2 - 3 P1) / 2. When l equals a, the starting value is already the
      // result.
      if (l > a) {
        double p_high = (2 * a + 1) * t * p_low;
        for (int k = a + 2; k <= l; ++k) {
          const double next = ((2 * k - 1) * t * p_high - (k + a - 1) * p_low) / (k - a);
          p_low = p_high;
          p_high = next;
        }
        p = p_high;
      }
      double value = n * p;
      // Positive orders take the cosine and negative ones the sine of the azimuth; order zero does
      // not depend on it.
      if (m > 0) value = std::sqrt(2.0) * n * p * std::cos(m * phi);
      if (m < 0) value = std::sqrt(2.0) * n * p * std::sin(a * phi);
      w[l * l + l + m] = value;
    }
  }
  return w;
}

// Builds the two ears' filters and delays for a unit direction v, with extra_delay in samples. It
// depends on the configured field data and the current ring length.
plain_sofa_renderer::path plain_sofa_renderer::build_path(const double* v, double extra_delay,
                                                          double gain) const {
  // v has x to the right, y ahead and z up, while sh_weights wants x ahead and y to the left.
  const std::array<double, kShTerms> w = sh_weights(v[1], -v[0], v[2]);
  path p;
  for (int ear = 0; ear < kEars; ++ear) {
    ear_bands h{};
    for (int b = 0; b < kHybridBands; ++b) {
      for (int k = 0; k < kShTerms; ++k) {
        // Coefficients are ordered by term, ear and band, with real and imaginary parts side by
        // side.
        const double* c = &hrtf_coefficients_[((k * kEars + ear) * kHybridBands + b) * 2];
        h[b].re += w[k] * c[0];
        h[b].im += w[k] * c[1];
      }
    }
    double tau = 0.0;
    for (int k = 0; k < kShTerms; ++k) tau += w[k] * delay_coefficients_[k * kEars + ear];
    // The harmonic sum can overshoot between measured directions, so it is held within the ear's
    // limits.
    tau = std::min(std::max(tau, delay_limits_[2 * ear]), delay_limits_[2 * ear + 1]);
    const double total = extra_delay + tau;
    // Splits the delay into whole blocks, read from the ring, and a remainder, put into the filter
    // phase. A total of 150 samples gives 2 blocks and 22 samples.
    const double blocks = std::floor(total * 0.015625);
    // A delay the ring cannot hold reads its nearest end.
    p.delay_blocks[ear] = static_cast<int32_t>(std::clamp(blocks, 0.0, ring_slots_ - 1.0));
    // Uses the block count before clamping, so the remainder stays below 64 even when the ring is
    // too short for the delay.
    const double fraction = total - 64 * blocks;
    for (int b = 0; b < kHybridBands; ++b) {
      // A remainder of one sample at 12000 Hz turns the phase by a quarter turn backwards.
      const double phi = band_frequencies_[b] * (-2.0 * kPi) * fraction / kSampleRate;
      const double c = std::cos(phi);
      const double s = std::sin(phi);
      p.filters[ear][b] = {(c * h[b].re - s * h[b].im) * gain, (c * h[b].im + s * h[b].re) * gain};
    }
  }
  return p;
}

// Low-pass without direction: full level up to 120 Hz and nothing from 180 Hz.
plain_sofa_renderer::path plain_sofa_renderer::build_lfe_path(double gain) const {
  path p;
  for (int b = 0; b < kHybridBands; ++b) {
    const double f = band_frequencies_[b];
    double v = 0.0;
    if (f <= 120) {
      v = 1.0;
    } else if (f < 180) {
      // A squared cosine fades between the two limits; at 150 Hz it gives 0.5.
      const double c = std::cos((f - 120) / 60 * (kPi / 2));
      v = c * c;
    }
    // Dividing by the square root of 2 keeps the summed power of the two ears equal to that of a
    // single full-level feed.
    for (int ear = 0; ear < kEars; ++ear) p.filters[ear][b] = {v * gain / std::sqrt(2.0), 0.0};
  }
  return p;
}

// Returns the direct path first, followed by the six reflections if image sources are on. u must
// have unit length.
std::vector<plain_sofa_renderer::path> plain_sofa_renderer::build_source_paths(const double* u,
                                                                               double dist,
                                                                               uint32_t mode,
                                                                               double g) const {
  std::vector<path> paths;
  // Mode 0 ignores distance. In the other modes the gain falls smoothly from g at zero distance to
  // about 0.66 g at a distance of 10.
  const double direct_gain = mode != 0 ? (1 / std::sqrt((dist * 0.01318359375) * dist + 1)) * g : g;
  paths.push_back(build_path(u, 0.0, direct_gain));
  if (!image_sources_) return paths;
  const double* l = listener_position_;
  // Moves the source from listener-relative to room coordinates, where the walls lie at 0 and at
  // room_size_.
  const double s[3] = {l[0] + dist * u[0], l[1] + dist * u[1], l[2] + dist * u[2]};
  const double gr = g * 1.4;
  for (int axis = 0; axis < 3; ++axis) {
    for (int wall = 0; wall < 2; ++wall) {
      double image[3] = {s[0], s[1], s[2]};
      // Mirrors the source in one wall: in a room 5 long, a source at 2 has images at -2 and 8.
      image[axis] = wall == 0 ? -s[axis] : 2 * room_size_[axis] - s[axis];
      const double v[3] = {image[0] - l[0], image[1] - l[1], image[2] - l[2]};
      const double d = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      const double direction[3] = {v[0] / d, v[1] / d, v[2] / d};
      // Delay relative to the direct path, which itself has none. At a sound speed of 343, a
      // detour of 3.43 gives 480 samples. A source outside the room can have an image nearer than
      // itself, hence the floor at zero.
      const double extra = std::max(0.0, (d - dist) * kSampleRate / speed_of_sound_);
      // Combines a slow exponential loss over the detour, the wall's reflectance and a level that
      // falls with the reflection's full distance.
      const double gain = std::exp(-0.002 * std::max(0.0, d - dist)) *
                          (gr * wall_reflectance_[2 * axis + wall]) * (reference_distance_ / d);
      paths.push_back(build_path(direction, extra, gain));
    }
  }
  return paths;
}

// Recomputes one source's paths and reverb send, then either switches to them at once or fades
// towards them. It works on state that process reads and advances, so the two must not overlap.
void plain_sofa_renderer::set_source(int32_t source_index, const double* position,
                                     uint32_t distance_mode, double gain, int32_t active,
                                     int32_t lfe, int32_t smooth) {
  source& src = sources_[source_index];
  // An inactive source still gets paths, with zero gain, so that it can fade out.
  const double g = active != 0 ? gain : 0.0;
  const double x = position[0], y = position[1], z = position[2];
  const double r = std::sqrt(x * x + y * y + z * z);
  // Straight ahead is used when the position is too close to the origin to give a direction.
  double u[3] = {0.0, 1.0, 0.0};
  if (r > 1e-15) {
    u[0] = x / r;
    u[1] = y / r;
    u[2] = z / r;
  }
  // The lower bound of 0.1 keeps a source from coinciding with the listener.
  const double dist = std::max(r * kDistanceScale[distance_mode], 0.1);
  std::vector<path> paths;
  double send = 0.0;
  if (lfe != 0) {
    paths.push_back(build_lfe_path(g));
  } else {
    paths = build_source_paths(u, dist, distance_mode, g);
    if (active != 0 && late_reverb_) {
      // Uses the unscaled radius. The square root is held between 0.25 and 1.5, so the send stops
      // changing below a radius of 0.0625 and above 2.25.
      send = g * 1.4 * kSendScale[distance_mode] * std::min(1.5, std::max(0.25, std::sqrt(r)));
    }
  }
  // Before any audio has been processed there is nothing to smooth, so the gain is set directly.
  if (smooth != 0 && samples_processed_ > 0) {
    // During a running ramp send_gain holds the value reached so far, so the new ramp starts from
    // there.
    src.send_gain_start = src.send_gain;
    src.send_ramp_length = kSendRampSamples;
  } else {
    src.send_gain = send;
    src.send_gain_start = send;
    src.send_ramp_length = 0;
  }
  src.send_gain_target = send;
  src.send_ramp_position = 0;
  if (!src.pending_paths.empty()) {
    // A crossfade still in progress is cut short: its target becomes the starting point of the
    // next one.
    src.current_paths = src.pending_paths;
    src.pending_paths.clear();
  }
  if (smooth != 0 && blocks_processed_ > 0) {
    // render_source fades from the current to the pending paths over the following blocks.
    src.pending_paths = paths;
    src.crossfade_blocks = kCrossfadeBlocks;
  } else {
    src.current_paths = paths;
    src.pending_paths.clear();
    src.crossfade_blocks = 0;
  }
  src.crossfade_position = 0;
}

// ---- render pass ----

void plain_sofa_renderer::mix_send(const double* input, int frames) {
  // Cleared because the sources add to the buffer one after another.
  std::fill(send_.begin(), send_.begin() + frames, 0.0);
  for (int s = 0; s < kSources; ++s) {
    source& src = sources_[s];
    // Steady gain needs no ramp state, and a silent source is skipped.
    if (src.send_ramp_length == 0) {
      if (input != nullptr && !(src.send_gain == 0.0)) {
        for (int n = 0; n < frames; ++n) send_[n] = input[n * kSources + s] * src.send_gain + send_[n];
      }
      continue;
    }
    int64_t q = src.send_ramp_position;
    const double length = static_cast<double>(src.send_ramp_length);
    if (input != nullptr) {
      for (int n = 0; n < frames; ++n) {
        // Counts before use, so the first sample already moves by 1/512 and the 512th reaches the
        // target.
        ++q;
        const double u = std::min(1.0, std::max(0.0, q / length));
        send_[n] = (((1 - u) * src.send_gain_start) + (u * src.send_gain_target)) * input[n * kSources + s] +
                   send_[n];
      }
    } else {
      // Without input the ramp still advances, so gain changes keep their timing.
      q += frames;
    }
    if (q >= src.send_ramp_length) {
      src.send_gain = src.send_gain_target;
      src.send_gain_start = src.send_gain_target;
      src.send_ramp_position = 0;
      src.send_ramp_length = 0;
    } else {
      const double u = std::min(1.0, std::max(0.0, q / length));
      // Records the gain reached at the end of this call for a set_source that interrupts the
      // ramp.
      src.send_gain = (1 - u) * src.send_gain_start + u * src.send_gain_target;
      src.send_ramp_position = q;
    }
  }
}

// Turns the mono send into a stereo tail: two diffusers, then four damped delay lines that feed
// each other.
void plain_sofa_renderer::run_late_reverb(int frames) {
  // Must happen even with the reverb off, because process adds this buffer to the output
  // regardless.
  std::fill(late_.begin(), late_.begin() + 2 * frames, 0.0);
  if (!late_reverb_) return;
  // Two all-pass diffusers in series, each over the whole call.
  std::copy(send_.begin(), send_.begin() + frames, diffused_.begin());
  for (int i = 0; i < 2; ++i) {
    const double g = diffuser_gains_[i];
    std::vector<double>& line = diffuser_lines_[i];
    uint32_t& p = diffuser_positions_[i];
    for (int n = 0; n < frames; ++n) {
      const double x = diffused_[n];
      // The line's length equals its delay, so the slot at p holds the oldest value, which is read
      // before being overwritten. Feeding g * v back while subtracting g * x gives an all-pass:
      // echoes get denser while the level at each frequency stays the same.
      const double v = line[p] - g * x;
      line[p] = g * v + x;
      p = (p + 1) % diffuser_delays_[i];
      diffused_[n] = v;
    }
  }
  const double a = late_damping_;
  const double* c = fdn_gains_;
  for (int n = 0; n < frames; ++n) {
    double l[4];
    for (int i = 0; i < 4; ++i) {
      const double o = fdn_lines_[i][fdn_positions_[i]];
      // One-pole low-pass inside the loop: a damping of 0 leaves the signal alone, and values
      // nearer 1 dull the tail faster.
      fdn_lowpass_[i] = (1 - a) * o + a * fdn_lowpass_[i];
      l[i] = fdn_lowpass_[i];
    }
    double* aligned = &alignment_line_[2 * alignment_position_];
    // Reading before writing at the same position delays the tail by kLatency frames, the number
    // process drops at the start, so the tail's first frame meets the first frame delivered.
    late_[2 * n] = aligned[0];
    late_[2 * n + 1] = aligned[1];
    // The two ears sum the same four lines with different signs, which makes their tails differ.
    aligned[0] = (((l[0] + l[1]) - l[2]) - l[3]) * (late_gain_ * 0.5);
    aligned[1] = (((l[0] - l[1]) + l[2]) - l[3]) * (late_gain_ * 0.5);
    alignment_position_ = (alignment_position_ + 1) % kLatency;
    double m[4];
    for (int r = 0; r < 4; ++r) {
      // Gives the signs of a 4 by 4 Hadamard matrix: row 3 is +, -, -, +. With the factor 0.5 the
      // matrix preserves energy, so decay comes from the line gains and the damping.
      const auto sign = [r](int i) { return std::popcount(static_cast<unsigned>(r & i)) % 2 == 1 ? -1.0 : 1.0; };
      m[r] = 0.5 * ((((c[0] * l[0] + 0) + sign(1) * c[1] * l[1]) + sign(2) * c[2] * l[2]) +
                    sign(3) * c[3] * l[3]);
    }
    const double h = 0.5 * diffused_[n];
    // The input enters the second line with its sign reversed.
    const double injected[4] = {h + m[0], m[1] - h, h + m[2], h + m[3]};
    for (int i = 0; i < 4; ++i) {
      // Overwrites the value read earlier in this frame, so line i delays by exactly
      // fdn_delays_[i] frames.
      fdn_lines_[i][fdn_positions_[i]] = injected[i];
      fdn_positions_[i] = (fdn_positions_[i] + 1) % fdn_delays_[i];
    }
  }
}

// Forward 128-point FFT: bit-reversed copy, then radix-2 stages with the
// twiddle table.
void plain_sofa_renderer::fft128(complex* x) const {
  complex copy[kFftSize];
  for (int i = 0; i < kFftSize; ++i) copy[bit_reversal_[i]] = x[i];
  for (int length = 2; length <= kFftSize; length *= 2) {
    const int half = length / 2;
    for (int start = 0; start < kFftSize; start += length) {
      for (int m = 0; m < half; ++m) {
        // The stride spreads shorter stages over the same table: at length 8 it is 16, so m = 1
        // uses entry 16.
        const complex w = twiddles_[m * (kFftSize / length)];
        const complex b = copy[start + m + half];
        const complex t = {w.re * b.re - w.im * b.im, w.re * b.im + w.im * b.re};
        const complex top = copy[start + m];
        copy[start + m + half] = {top.re - t.re, top.im - t.im};
        copy[start + m] = {top.re + t.re, top.im + t.im};
      }
    }
  }
  std::copy(copy, copy + kFftSize, x);
}

// Splits the input into complex bands block by block for each source and leaves them in qmf_. The
// input is interleaved by source.
void plain_sofa_renderer::analyse(const double* input, int blocks) {
  for (int b = 0; b < blocks; ++b) {
    for (int c = 0; c < kSources; ++c) {
      double* history = &analysis_history_[c * kAnalysisAges * kBlock];  // [age][sample]
      // Age 0 is the newest block. The regions overlap, which memmove allows and memcpy would not.
      std::memmove(history + kBlock, history, (kAnalysisAges - 1) * kBlock * sizeof(double));
      for (int t = 0; t < kBlock; ++t) history[t] = input[(kBlock * b + t) * kSources + c];
      complex u[kFftSize], v[kFftSize];
      for (int i = 0; i < kBlock; ++i) {
        double even = 0.0;
        double odd = 0.0;
        for (int age = 0; age < kAnalysisAges; age += 2) {
          // The window is stored with ten ages side by side per sample. Even and odd ages are
          // summed apart because, 64 samples out of step, they need different phases per band.
          even += analysis_window_[10 * i + age] * history[age * kBlock + i];
          odd += analysis_window_[10 * i + age + 1] * history[(age + 1) * kBlock + i];
        }
        u[i] = {even * pre_twiddle_[i].re, even * pre_twiddle_[i].im};
        v[i] = {odd * pre_twiddle_[i].re, odd * pre_twiddle_[i].im};
      }
      // Pads 64 inputs to 128 so that the bins have the spacing the bands need.
      for (int i = kBlock; i < kFftSize; ++i) u[i] = v[i] = complex{};
      fft128(u);
      fft128(v);
      std::array<complex, kQmfBands>& x = qmf_[b * kSources + c];
      for (int k = 0; k < kQmfBands; ++k) {
        // j(-1)^k U
        const complex ju = k % 2 == 0 ? complex{-u[k].im, u[k].re} : complex{u[k].im, -u[k].re};
        const complex z = {v[k].re + ju.re, v[k].im + ju.im};
        const complex r = post_twiddle_[k];
        x[k] = {z.re * r.re - z.im * r.im, z.re * r.im + z.im * r.re};
      }
    }
  }
}

// Divides the three lowest bands into sixteen narrower ones and delays the other 61 to match,
// writing the result to hybrid_.
void plain_sofa_renderer::split(int blocks) {
  for (int b = 0; b < blocks; ++b) {
    for (int c = 0; c < kSources; ++c) {
      const std::array<complex, kQmfBands>& x = qmf_[b * kSources + c];
      complex* history = &hybrid_history_[c * kHybridTaps * kHybridInputs];  // [age][band]
      std::memmove(history + kHybridInputs, history, (kHybridTaps - 1) * kHybridInputs * sizeof(complex));
      for (int q = 0; q < kHybridInputs; ++q) history[q] = x[q];
      ear_bands& e = hybrid_[b * kSources + c];
      for (int j = 0; j < kHybridSubbands; ++j) {
        double re = 0.0;
        double im = 0.0;
        // Real and imaginary parts have separate filters: part 3 is the imaginary part of band 1.
        for (int part = 0; part < 2 * kHybridInputs; ++part) {
          for (int t = 0; t < kHybridTaps; ++t) {
            const complex& entry = history[t * kHybridInputs + part / 2];
            const double s = part % 2 == 0 ? entry.re : entry.im;
            // A part spans 13 taps of 32 values, or 416. Part 3, tap 2, subband 5 reads 1322 for
            // the real and 1323 for the imaginary result.
            re += s * hybrid_filter_[416 * part + 32 * t + 2 * j];
            im += s * hybrid_filter_[416 * part + 32 * t + 2 * j + 1];
          }
        }
        e[j] = {re, im};
      }
      complex* line = &hybrid_delay_[c * kHybridDelay * kUpperBands];  // [age][band]
      // Reading the oldest row before the shift and storing the new one after it gives a delay of
      // exactly six blocks.
      for (int m = 0; m < kUpperBands; ++m) e[kHybridSubbands + m] = line[(kHybridDelay - 1) * kUpperBands + m];
      std::memmove(line + kUpperBands, line, (kHybridDelay - 1) * kUpperBands * sizeof(complex));
      for (int m = 0; m < kUpperBands; ++m) line[m] = x[kHybridInputs + m];
    }
  }
}

// Adds one source's paths, weighted by w, to the two ear accumulators; the caller clears them.
void plain_sofa_renderer::render_path_list(int s, const std::vector<path>& list, double w,
                                           std::array<ear_bands, kEars>& acc) const {
  const std::vector<ear_bands>& ring = rings_[s];
  for (const path& p : list) {
    for (int ear = 0; ear < kEars; ++ear) {
      // A delay of 0 reads the block process has just stored. Adding the ring length keeps the
      // index from going negative: with 258 slots, write slot 3 and delay 5 read slot 256.
      const int slot = (ring_write_slot_ - p.delay_blocks[ear] + ring_slots_) % ring_slots_;
      const ear_bands& h = ring[slot];
      for (int k = 0; k < kHybridBands; ++k) {
        const complex f = p.filters[ear][k];
        complex& a = acc[ear][k];
        a.re = ((h[k].re * f.re) * w - (h[k].im * f.im) * w) + a.re;
        a.im = ((h[k].re * f.im) * w + (h[k].im * f.re) * w) + a.im;
      }
    }
  }
}

// Renders one block and moves a crossfade on by one step, so it must run exactly once per source
// and block.
void plain_sofa_renderer::render_source(int s, std::array<ear_bands, kEars>& acc) {
  source& src = sources_[s];
  if (src.pending_paths.empty()) {
    render_path_list(s, src.current_paths, 1.0, acc);
    return;
  }
  // Advanced before use, so an eight-block fade starts at weight 1/8 and the eighth block is fully
  // on the new paths.
  src.crossfade_position += 1;
  const double t = static_cast<double>(src.crossfade_position) / src.crossfade_blocks;
  const double w = std::min(1.0, std::max(0.0, t));
  render_path_list(s, src.current_paths, 1 - w, acc);
  render_path_list(s, src.pending_paths, w, acc);
  // The old paths have weight zero by now, so dropping them is inaudible, and the next block takes
  // the cheaper branch above.
  if (src.crossfade_position >= src.crossfade_blocks) {
    src.current_paths = src.pending_paths;
    src.pending_paths.clear();
    src.crossfade_position = 0;
    src.crossfade_blocks = 0;
  }
}

void plain_sofa_renderer::map_bands(int blocks) {
  for (int b = 0; b < blocks; ++b) {
    for (int ear = 0; ear < kEars; ++ear) {
      const ear_bands& in = accumulators_[b][ear];
      std::array<complex, kQmfBands>& out = ear_qmf_[b * kEars + ear];
      // Several entries may add to the same target band, so the sums have to start from zero.
      out.fill(complex{});
      for (const band_map_entry& e : band_map_) {
        // Entries that point outside the bands add nothing.
        if (e.source_band < 0 || e.source_band >= kHybridBands || e.target_band < 0 ||
            e.target_band >= kQmfBands) {
          continue;
        }
        const complex& from = in[e.source_band];
        // Part 0 selects the real part and other values the imaginary part. As source and target
        // parts are independent, an entry can move a real part into an imaginary one.
        const double product = (e.source_part == 0 ? from.re : from.im) * e.weight;
        complex& to = out[e.target_band];
        if (e.target_part == 0) {
          to.re += product;
        } else {
          to.im += product;
        }
      }
    }
  }
}

// Turns the ears' bands into blocks of samples in synthesis_out_, using nine earlier blocks of
// matrix output per ear.
void plain_sofa_renderer::synthesise(int blocks) {
  for (int b = 0; b < blocks; ++b) {
    for (int ear = 0; ear < kEars; ++ear) {
      const std::array<complex, kQmfBands>& q = ear_qmf_[b * kEars + ear];
      double x[kSynthesisColumns];
      for (int k = 0; k < kQmfBands; ++k) {
        x[2 * k] = q[k].re;
        x[2 * k + 1] = q[k].im;
      }
      double y[kSynthesisRows];
      for (int r = 0; r < kSynthesisRows; ++r) {
        double sum = 0.0;
        // One matrix row weighs 128 numbers, the real and imaginary parts of the bands
        // interleaved.
        for (int c = 0; c < kSynthesisColumns; ++c) sum += synthesis_matrix_[kSynthesisColumns * r + c] * x[c];
        y[r] = sum;
      }
      double* history = &synthesis_history_[ear * (kSynthesisAges - 1) * kSynthesisRows];  // ages 1..9
      double* out = &synthesis_out_[(b * kEars + ear) * kBlock];
      for (int n = 0; n < kBlock; ++n) {
        double sum = 0.0;
        for (int s = 0; s < kSynthesisAges; ++s) {
          const double* v = s == 0 ? y : history + (s - 1) * kSynthesisRows;
          // Output sample n takes values 4n to 4n + 3 of every age, so its 40 window values lie
          // together: sample 1, age 2 starts at window value 48.
          for (int q4 = 0; q4 < 4; ++q4) sum += synthesis_window_[40 * n + 4 * s + q4] * v[4 * n + q4];
        }
        out[n] = sum;
      }
      // Runs after the output loop, which still needs the old ages. Eight rows move up, the ninth
      // drops out and this block becomes age 1.
      std::memmove(history + kSynthesisRows, history, (kSynthesisAges - 2) * kSynthesisRows * sizeof(double));
      std::copy(y, y + kSynthesisRows, history);
    }
  }
}

// Returns the number of stereo frames written, which is less than frames while the start-up
// latency is being dropped. frames should be a multiple of kBlock, since the filter bank handles
// whole blocks, and must fit the work buffers.
int32_t plain_sofa_renderer::process(const double* input, uint32_t frames, double output_gain,
                                     double* output) {
  const int n_frames = static_cast<int>(frames);
  const int blocks = n_frames / kBlock;
  mix_send(input, n_frames);
  run_late_reverb(n_frames);
  // Without input, silence still runs through the filters so that earlier sound can ring out.
  // mix_send gets the original pointer, as it handles null itself.
  const double* samples = input != nullptr ? input : zero_input_.data();
  analyse(samples, blocks);
  split(blocks);
  for (int b = 0; b < blocks; ++b) {
    // The new block must be in the ring before rendering, because a path with zero delay reads it
    // at once.
    for (int s = 0; s < kSources; ++s) rings_[s][ring_write_slot_] = hybrid_[b * kSources + s];
    std::array<ear_bands, kEars>& acc = accumulators_[b];
    acc = {};
    // The summing order affects rounding in the last digits, so changing it can change the output
    // slightly.
    for (int s = kSources - 1; s >= 0; --s) render_source(s, acc);
    // Moves on after the sources have been rendered, as their delays count back from this slot.
    ring_write_slot_ = (ring_write_slot_ + 1) % ring_slots_;
    blocks_processed_ += 1;
  }
  map_bands(blocks);
  synthesise(blocks);
  // With 100 frames left to drop, a 64-frame call returns 0 and the next drops 36 and returns 28.
  const uint32_t dropped = std::min(frames, latency_remaining_);
  latency_remaining_ -= dropped;
  samples_processed_ += frames;
  for (int n = static_cast<int>(dropped); n < n_frames; ++n) {
    const int b = n / kBlock;
    const int t = n % kBlock;
    for (int ear = 0; ear < kEars; ++ear) {
      // Kept frames are packed from the start of the output, while the sources and the reverb are
      // read at their place n within the call.
      output[2 * (n - dropped) + ear] =
          (synthesis_out_[(b * kEars + ear) * kBlock + t] + late_[2 * n + ear]) * output_gain;
    }
  }
  return static_cast<int32_t>(frames - dropped);
}

}  // namespace tavr_plain
