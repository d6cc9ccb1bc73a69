// QMF analysis: 64 new samples of each channel become 64 complex band values,
// through a window fold and two 128-point FFTs per channel and block.
#include <cmath>
#include <cstring>
#include <numbers>

#include "binaural/subband_filterbank.h"

namespace tavr::subband {

namespace {

constexpr double kInverseFftSize = 0.0078125;  // 1/128, exact
constexpr int kFoldParts = 2;                   // u over even ages, v over odd ages

int age_slot(int newest, int age, int ring) { return (newest - age + ring) % ring; }

const complex_value* stage_factors(const fft_tables& tables, evaluation_order order, int stage) {
  const int half = 1 << stage;
  return tables.stage_factors[order == evaluation_order::sofa ? 1 : 0] + (half - 1);
}

// Stores the block and makes it age 0; the ring means older blocks never move.
void push_input_block(filterbank_state& state, const double* frames) {
  state.analysis_newest = (state.analysis_newest + 1) % kAnalysisBlocks;
  std::memcpy(state.analysis_history[state.analysis_newest], frames,
              sizeof state.analysis_history[0]);
}

// ---- across the 16 channels ----

void fold_window(const filterbank_kernels& kernels, filterbank_state& state) {
  const double* ages[kAnalysisBlocks];
  for (int b = 0; b < kAnalysisBlocks; ++b) {
    ages[b] = &state.analysis_history[age_slot(state.analysis_newest, b, kAnalysisBlocks)][0][0];
  }
  for (int part = 0; part < kFoldParts; ++part) {
    for (int i = 0; i < kBlock; ++i) {
      double* sum = state.fold[part][i];
      for (int c = 0; c < kChannels; ++c) sum[c] = 0.0;
      for (int b = part; b < kAnalysisBlocks; b += kFoldParts) {
        const double weight = kernels.analysis_window[kAnalysisBlocks * i + b];
        const double* block = ages[b] + kChannels * i;
        for (int c = 0; c < kChannels; ++c) sum[c] = sum[c] + weight * block[c];
      }
    }
  }
}

// Pre-twiddled values go straight to their bit-reversed places. The zero half
// lands on the odd places, so the first stage reduces to top + 0 and a copy:
// exactly what a butterfly with a zero bottom and factor (1, 0) computes.
void load_first_stage(const fft_tables& tables, const double (*z)[kChannels],
                      filterbank_state& state) {
  for (int n = 0; n < kBlock; ++n) {
    const int top = tables.bit_reversal[n];
    const complex_value a = tables.pre_twiddle[n];
    double* re = state.fft_re[top];
    double* im = state.fft_im[top];
    double* re_bottom = state.fft_re[top + 1];
    double* im_bottom = state.fft_im[top + 1];
    for (int c = 0; c < kChannels; ++c) {
      const double x_re = z[n][c] * a.re;
      const double x_im = z[n][c] * a.im;
      re_bottom[c] = x_re;
      im_bottom[c] = x_im;
      re[c] = x_re + 0.0;
      im[c] = x_im + 0.0;
    }
  }
}

void butterfly(double* top_re, double* top_im, double* bottom_re, double* bottom_im,
               complex_value w) {
  for (int c = 0; c < kChannels; ++c) {
    const double t_re = bottom_re[c] * w.re - bottom_im[c] * w.im;
    const double t_im = bottom_re[c] * w.im + bottom_im[c] * w.re;
    bottom_re[c] = top_re[c] - t_re;
    bottom_im[c] = top_im[c] - t_im;
    top_re[c] = top_re[c] + t_re;
    top_im[c] = top_im[c] + t_im;
  }
}

void middle_stages(const fft_tables& tables, evaluation_order order, filterbank_state& state) {
  for (int stage = 1; stage < kFftStages - 1; ++stage) {
    const int half = 1 << stage;
    const complex_value* factors = stage_factors(tables, order, stage);
    for (int start = 0; start < kFftSize; start += 2 * half) {
      for (int m = 0; m < half; ++m) {
        butterfly(state.fft_re[start + m], state.fft_im[start + m], state.fft_re[start + m + half],
                  state.fft_im[start + m + half], factors[m]);
      }
    }
  }
}

// Only outputs 0..63 are used, so the last stage keeps only the top halves.
void last_stage(const fft_tables& tables, evaluation_order order, filterbank_state& state,
                double (*out_re)[kChannels], double (*out_im)[kChannels]) {
  constexpr int half = kFftSize / 2;
  const complex_value* factors = stage_factors(tables, order, kFftStages - 1);
  for (int m = 0; m < half; ++m) {
    const complex_value w = factors[m];
    const double* top_re = state.fft_re[m];
    const double* top_im = state.fft_im[m];
    const double* bottom_re = state.fft_re[m + half];
    const double* bottom_im = state.fft_im[m + half];
    for (int c = 0; c < kChannels; ++c) {
      const double t_re = bottom_re[c] * w.re - bottom_im[c] * w.im;
      const double t_im = bottom_re[c] * w.im + bottom_im[c] * w.re;
      out_re[m][c] = top_re[c] + t_re;
      out_im[m][c] = top_im[c] + t_im;
    }
  }
}

void transform_fold(const fft_tables& tables, evaluation_order order, filterbank_state& state,
                    int part, double (*out_re)[kChannels], double (*out_im)[kChannels]) {
  load_first_stage(tables, state.fold[part], state);
  middle_stages(tables, order, state);
  last_stage(tables, order, state, out_re, out_im);
}

// out holds the raw FFT of u; the raw FFT of v sits in rows 0..63 of the work area.
void combine(const fft_tables& tables, evaluation_order order, const filterbank_state& state,
             qmf_block& out) {
  for (int k = 0; k < kQmfBands; ++k) {
    const complex_value b = tables.post_twiddle[k];
    const complex_value s = tables.half_combination[k];
    double* x_re = out.re[k];
    double* x_im = out.im[k];
    const double* v_re = state.fft_re[k];
    const double* v_im = state.fft_im[k];
    for (int c = 0; c < kChannels; ++c) {
      if (order == evaluation_order::binaural) {
        // X = S x (B x U') + B x V'
        const double u_re = b.re * x_re[c] - b.im * x_im[c];
        const double u_im = b.re * x_im[c] + b.im * x_re[c];
        const double bv_re = b.re * v_re[c] - b.im * v_im[c];
        const double bv_im = b.re * v_im[c] + b.im * v_re[c];
        x_re[c] = (s.re * u_re - s.im * u_im) + bv_re;
        x_im[c] = (s.re * u_im + s.im * u_re) + bv_im;
      } else {
        // X = (V' + S x U') x B
        const double z_re = v_re[c] + (s.re * x_re[c] - s.im * x_im[c]);
        const double z_im = v_im[c] + (s.re * x_im[c] + s.im * x_re[c]);
        x_re[c] = z_re * b.re - z_im * b.im;
        x_im[c] = z_re * b.im + z_im * b.re;
      }
    }
  }
}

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
  for (int block = 0; block < blocks; ++block) {
    push_input_block(state, input + static_cast<std::size_t>(block) * kBlock * kChannels);
    fold_window(kernels, state);
    transform_fold(tables, order, state, 0, out[block].re, out[block].im);
    transform_fold(tables, order, state, 1, state.fft_re, state.fft_im);
    combine(tables, order, state, out[block]);
  }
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
