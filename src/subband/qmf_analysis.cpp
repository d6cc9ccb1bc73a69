// QMF analysis: 64 new samples of each channel become 64 complex band values,
// through a window fold and two 128-point FFTs per channel and block.
#include <cmath>
#include <cstring>
#include <numbers>

#include "subband/lanes.h"
#include "subband/subband_filterbank.h"

namespace tavr::subband {

namespace {

constexpr double kInverseFftSize = 0.0078125;  // 1/128, exact
constexpr int kFoldParts = 2;                   // u over even ages, v over odd ages

int age_slot(int newest, int age, int ring) { return (newest - age + ring) % ring; }

// Stores the block and makes it age 0; the ring means older blocks never move.
void push_input_block(filterbank_state& state, const double* frames) {
  state.analysis_newest = (state.analysis_newest + 1) % kAnalysisBlocks;
  std::memcpy(state.analysis_history[state.analysis_newest], frames,
              sizeof state.analysis_history[0]);
}

// ---- across the 16 channels, four lanes at a time ----

constexpr int kGroups = kChannels / kLaneWidth;

void fold_window(const filterbank_kernels& kernels, filterbank_state& state) {
  const double* ages[kAnalysisBlocks];
  for (int b = 0; b < kAnalysisBlocks; ++b) {
    ages[b] = &state.analysis_history[age_slot(state.analysis_newest, b, kAnalysisBlocks)][0][0];
  }
  for (int part = 0; part < kFoldParts; ++part) {
    for (int i = 0; i < kBlock; ++i) {
      lane4 sum[kGroups] = {};
      for (int b = part; b < kAnalysisBlocks; b += kFoldParts) {
        const lane4 weight = broadcast4(&kernels.analysis_window[kAnalysisBlocks * i + b]);
        const double* block = ages[b] + kChannels * i;
        for (int g = 0; g < kGroups; ++g) sum[g] = sum[g] + weight * load4(block + kLaneWidth * g);
      }
      for (int g = 0; g < kGroups; ++g) store4(state.fold[part][i] + kLaneWidth * g, sum[g]);
    }
  }
}

// The FFT sweeps run W channels together: four lanes, or eight in the
// AVX-512 form. Table values come from their four-lane copies in the narrow
// form and are broadcast from the scalar tables in the wide one.
template <int W>
using fft_buffer = double[kFftSize][2][W];
static_assert(kFftLanes == kLaneWidth);

template <int W>
struct lane_complex {
  lanes<W> re;
  lanes<W> im;
};

template <int W>
[[gnu::always_inline]] inline lane_complex<W> load_point(const fft_buffer<W>& x, int index) {
  return {load_lanes<W>(x[index][0]), load_lanes<W>(x[index][1])};
}

template <int W>
[[gnu::always_inline]] inline void store_point(fft_buffer<W>& x, int index, lane_complex<W> v) {
  store_lanes<W>(x[index][0], v.re);
  store_lanes<W>(x[index][1], v.im);
}

template <int W>
[[gnu::always_inline]] inline lane_complex<W> table_value(const complex_value& value,
                                                          const fft_tables::lane_value& spread) {
  if constexpr (W == kFftLanes) {
    return {load_lanes<W>(spread.re), load_lanes<W>(spread.im)};
  } else {
    return {broadcast_lanes<W>(&value.re), broadcast_lanes<W>(&value.im)};
  }
}

// Butterfly factors of one stage, scalar and spread, for entry m.
struct stage_table {
  const complex_value* values;
  const fft_tables::lane_value* spread;
};

stage_table stage_factors(const fft_tables& tables, evaluation_order order, int stage) {
  const int half = 1 << stage;
  const int o = order == evaluation_order::sofa ? 1 : 0;
  return {tables.stage_factors[o] + (half - 1), tables.stage_factor_lanes[o] + (half - 1)};
}

// top + w x bottom and top - w x bottom, with the complex product formed once.
template <int W>
[[gnu::always_inline]] inline void butterfly(lane_complex<W>& top, lane_complex<W>& bottom,
                                             const stage_table& factors, int m) {
  const lane_complex<W> w = table_value<W>(factors.values[m], factors.spread[m]);
  const lanes<W> t_re = bottom.re * w.re - bottom.im * w.im;
  const lanes<W> t_im = bottom.re * w.im + bottom.im * w.re;
  bottom = {top.re - t_re, top.im - t_im};
  top = {top.re + t_re, top.im + t_im};
}

// Stages 0, 1 and 2 in registers, eight points at a time. The pre-twiddled
// values go straight to their bit-reversed places; the zero half lands on the
// odd places, so stage 0 reduces to top + 0 and a copy: exactly what a
// butterfly with a zero bottom and factor (1, 0) computes.
template <int W>
[[gnu::always_inline]] inline void first_three_stages(const fft_tables& tables, evaluation_order order, const double (*z)[kChannels],
                        int channel, fft_buffer<W>& x) {
  const lanes<W> zero = splat_lanes<W>(0.0);
  const stage_table second = stage_factors(tables, order, 1);
  const stage_table third = stage_factors(tables, order, 2);
  for (int start = 0; start < kFftSize; start += 8) {
    lane_complex<W> p[8];
    for (int q = 0; q < 4; ++q) {
      const int n = tables.bit_reversal[start + 2 * q];  // below 64: a real input position
      const lanes<W> value = load_lanes<W>(z[n] + channel);
      const lane_complex<W> a = table_value<W>(tables.pre_twiddle[n], tables.pre_twiddle_lanes[n]);
      const lane_complex<W> pre{value * a.re, value * a.im};
      p[2 * q] = {pre.re + zero, pre.im + zero};
      p[2 * q + 1] = pre;
    }
    butterfly<W>(p[0], p[2], second, 0);
    butterfly<W>(p[1], p[3], second, 1);
    butterfly<W>(p[4], p[6], second, 0);
    butterfly<W>(p[5], p[7], second, 1);
    for (int m = 0; m < 4; ++m) butterfly<W>(p[m], p[m + 4], third, m);
    for (int i = 0; i < 8; ++i) store_point<W>(x, start + i, p[i]);
  }
}

// Two stages per sweep: the four points of stage s's butterflies (a, b) and
// (c, d) are exactly those of stage s + 1's (a, c) and (b, d), so each value
// still sees the same operations in the same order, with half the memory traffic.
// Point a = start + m with m below half.
template <int W>
[[gnu::always_inline]] inline void two_stages(const stage_table& first, const stage_table& second,
                                              const fft_buffer<W>& x, int a, int m, int half,
                                              lane_complex<W> (&p)[4]) {
  for (int i = 0; i < 4; ++i) p[i] = load_point<W>(x, a + i * half);
  butterfly<W>(p[0], p[1], first, m);
  butterfly<W>(p[2], p[3], first, m);
  butterfly<W>(p[0], p[2], second, m);
  butterfly<W>(p[1], p[3], second, m + half);
}

template <int W>
[[gnu::always_inline]] inline void stage_pair(const fft_tables& tables, evaluation_order order, int stage, fft_buffer<W>& x) {
  const int half = 1 << stage;
  const stage_table first = stage_factors(tables, order, stage);
  const stage_table second = stage_factors(tables, order, stage + 1);
  for (int start = 0; start < kFftSize; start += 4 * half) {
    for (int m = 0; m < half; ++m) {
      lane_complex<W> p[4];
      two_stages<W>(first, second, x, start + m, m, half, p);
      for (int i = 0; i < 4; ++i) store_point<W>(x, start + m + i * half, p[i]);
    }
  }
}

// Raw FFT outputs k of u and v for W channels into band k.
template <int W>
[[gnu::always_inline]] inline void combine(const fft_tables& tables, evaluation_order order, int k,
                                           lane_complex<W> fu, lane_complex<W> fv, int channel,
                                           qmf_block& out) {
  const lane_complex<W> b = table_value<W>(tables.post_twiddle[k], tables.post_twiddle_lanes[k]);
  const lane_complex<W> s = table_value<W>(tables.half_combination[k], tables.half_combination_lanes[k]);
  lanes<W> x_re;
  lanes<W> x_im;
  if (order == evaluation_order::binaural) {
    // X = S x (B x U') + B x V'
    const lanes<W> u_re = b.re * fu.re - b.im * fu.im;
    const lanes<W> u_im = b.re * fu.im + b.im * fu.re;
    const lanes<W> v_re = b.re * fv.re - b.im * fv.im;
    const lanes<W> v_im = b.re * fv.im + b.im * fv.re;
    x_re = (s.re * u_re - s.im * u_im) + v_re;
    x_im = (s.re * u_im + s.im * u_re) + v_im;
  } else {
    // X = (V' + S x U') x B
    const lanes<W> z_re = fv.re + (s.re * fu.re - s.im * fu.im);
    const lanes<W> z_im = fv.im + (s.re * fu.im + s.im * fu.re);
    x_re = z_re * b.re - z_im * b.im;
    x_im = z_re * b.im + z_im * b.re;
  }
  store_lanes<W>(out.re[k] + channel, x_re);
  store_lanes<W>(out.im[k] + channel, x_im);
}

// The last stage pair of u and v goes straight into the band values, so its
// outputs never pass through memory.
template <int W>
[[gnu::always_inline]] inline void last_stages_and_combine(const fft_tables& tables, evaluation_order order, const fft_buffer<W>& u,
                             const fft_buffer<W>& v, int channel, qmf_block& out) {
  constexpr int stage = kFftStages - 2;
  constexpr int half = 1 << stage;
  const stage_table first = stage_factors(tables, order, stage);
  const stage_table second = stage_factors(tables, order, stage + 1);
  // Only outputs 0..63 are used, so of the last stage only the top halves,
  // points m and m + 32, are kept.
  for (int m = 0; m < half; ++m) {
    lane_complex<W> pu[4];
    lane_complex<W> pv[4];
    two_stages<W>(first, second, u, m, m, half, pu);
    two_stages<W>(first, second, v, m, m, half, pv);
    combine<W>(tables, order, m, pu[0], pv[0], channel, out);
    combine<W>(tables, order, m + half, pu[1], pv[1], channel, out);
  }
}

template <int W>
[[gnu::always_inline]] inline void transform_channels(const fft_tables& tables, evaluation_order order, filterbank_state& state, int channel,
                        qmf_block& out) {
  static_assert(kFftStages == 7, "stages 0 to 2 on loading, then pairs (3, 4) and (5, 6)");
  static_assert(sizeof state.fft_points[0] >= sizeof(fft_buffer<W>));
  fft_buffer<W>* points = reinterpret_cast<fft_buffer<W>*>(&state.fft_points[0]);
  for (int part = 0; part < kFoldParts; ++part) {
    fft_buffer<W>& x = points[part];
    first_three_stages<W>(tables, order, state.fold[part], channel, x);
    stage_pair<W>(tables, order, 3, x);
  }
  last_stages_and_combine<W>(tables, order, points[0], points[1], channel, out);
}

template <int W>
[[gnu::always_inline]] inline void analyse_blocks(const filterbank_kernels& kernels, const fft_tables& tables,
                                                  evaluation_order order, filterbank_state& state,
                                                  const double* input, int blocks, qmf_block* out) {
  for (int block = 0; block < blocks; ++block) {
    push_input_block(state, input + static_cast<std::size_t>(block) * kBlock * kChannels);
    fold_window(kernels, state);
    for (int c = 0; c < kChannels; c += W) transform_channels<W>(tables, order, state, c, out[block]);
  }
}

TAVR_LANE_KERNEL
void analyse_narrow(const filterbank_kernels& kernels, const fft_tables& tables, evaluation_order order,
                    filterbank_state& state, const double* input, int blocks, qmf_block* out) {
  analyse_blocks<kNarrowLanes>(kernels, tables, order, state, input, blocks, out);
}

#if TAVR_HAS_WIDE_LANE_KERNELS
TAVR_WIDE_LANE_KERNEL
void analyse_wide(const filterbank_kernels& kernels, const fft_tables& tables, evaluation_order order,
                  filterbank_state& state, const double* input, int blocks, qmf_block* out) {
  analyse_blocks<kWideLanes>(kernels, tables, order, state, input, blocks, out);
}
#endif

// ---- one channel at a time, as the formulas read ----

struct fft_point {
  double re;
  double im;
};

fft_point times(fft_point a, fft_point b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

fft_point unit(double angle) { return {std::cos(angle), std::sin(angle)}; }

void reference_fft(const fft_tables& tables, evaluation_order order, fft_point* x) {
  constexpr double pi = std::numbers::pi;
  for (int i = 0; i < kFftSize; ++i) {
    const int r = tables.bit_reversal[i];
    if (r > i) {
      const fft_point swap = x[i];
      x[i] = x[r];
      x[r] = swap;
    }
  }
  for (int length = 2; length <= kFftSize; length *= 2) {
    const fft_point rotation = unit(-2.0 * pi / length);
    for (int start = 0; start < kFftSize; start += length) {
      fft_point w{1.0, 0.0};
      for (int m = 0; m < length / 2; ++m) {
        const fft_point factor =
            order == evaluation_order::binaural
                ? w
                : unit((static_cast<double>(m * (kFftSize / length)) * (-2.0 * pi)) *
                       kInverseFftSize);
        const fft_point t = times(x[start + m + length / 2], factor);
        x[start + m + length / 2] = {x[start + m].re - t.re, x[start + m].im - t.im};
        x[start + m] = {x[start + m].re + t.re, x[start + m].im + t.im};
        w = times(w, rotation);
      }
    }
  }
}

void reference_raw_transform(const fft_tables& tables, evaluation_order order, const double* z,
                             fft_point* x) {
  constexpr double pi = std::numbers::pi;
  for (int n = 0; n < kFftSize; ++n) x[n] = {0.0, 0.0};
  for (int n = 0; n < kBlock; ++n) {
    const fft_point a = order == evaluation_order::binaural
                            ? fft_point{tables.pre_twiddle[n].re, tables.pre_twiddle[n].im}
                            : unit((n * (-pi)) * kInverseFftSize);
    x[n] = {z[n] * a.re, z[n] * a.im};
  }
  reference_fft(tables, order, x);
}

void reference_channel(const filterbank_kernels& kernels, const fft_tables& tables,
                       evaluation_order order, const filterbank_state& state, int channel,
                       qmf_block& out) {
  constexpr double pi = std::numbers::pi;
  double u[kBlock];
  double v[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    u[i] = 0.0;
    v[i] = 0.0;
    for (int b = 0; b < kAnalysisBlocks; ++b) {
      const double sample =
          state.analysis_history[age_slot(state.analysis_newest, b, kAnalysisBlocks)][i][channel];
      const double term = kernels.analysis_window[kAnalysisBlocks * i + b] * sample;
      if (b % 2 == 0) u[i] = u[i] + term;
      else v[i] = v[i] + term;
    }
  }
  fft_point fu[kFftSize];
  fft_point fv[kFftSize];
  reference_raw_transform(tables, order, u, fu);
  reference_raw_transform(tables, order, v, fv);
  for (int k = 0; k < kQmfBands; ++k) {
    const fft_point s{0.0, k % 2 == 0 ? 1.0 : -1.0};
    fft_point x;
    if (order == evaluation_order::binaural) {
      const fft_point b{tables.post_twiddle[k].re, tables.post_twiddle[k].im};
      const fft_point su = times(s, times(b, fu[k]));
      const fft_point bv = times(b, fv[k]);
      x = {su.re + bv.re, su.im + bv.im};
    } else {
      const fft_point su = times(s, fu[k]);
      const fft_point z{fv[k].re + su.re, fv[k].im + su.im};
      x = times(z, unit((((k + 0.5) * (-3.0)) * pi) * kInverseFftSize));
    }
    out.re[k][channel] = x.re;
    out.im[k][channel] = x.im;
  }
}

}  // namespace

void qmf_analysis(const filterbank_kernels& kernels, const fft_tables& tables,
                  evaluation_order order, filterbank_state& state, const double* input,
                  int blocks, qmf_block* out) noexcept {
#if TAVR_HAS_WIDE_LANE_KERNELS
  if (state.lane_width == kWideLanes) return analyse_wide(kernels, tables, order, state, input, blocks, out);
#endif
  analyse_narrow(kernels, tables, order, state, input, blocks, out);
}

namespace scalar {

void qmf_analysis(const filterbank_kernels& kernels, const fft_tables& tables,
                  evaluation_order order, filterbank_state& state, const double* input,
                  int blocks, qmf_block* out) noexcept {
  for (int block = 0; block < blocks; ++block) {
    push_input_block(state, input + static_cast<std::size_t>(block) * kBlock * kChannels);
    for (int c = 0; c < kChannels; ++c) reference_channel(kernels, tables, order, state, c, out[block]);
  }
}

}  // namespace scalar

}  // namespace tavr::subband
