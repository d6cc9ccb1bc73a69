// QMF synthesis: each ear's 64 complex band values go through the caller's
// 256 x 128 matrix, and the last ten matrix outputs through the window.
#include "binaural/subband_filterbank.h"

namespace tavr::subband {

namespace {

// Rows per register tile: both ears' sums of a tile stay in registers while
// the matrix columns stream past once.
constexpr int kRowTile = 16;

int age_slot(int newest, int age) { return (newest - age + kSynthesisBlocks) % kSynthesisBlocks; }

// Row r = 4n + q sits at q * 64 + n of a column and of a stored output.
int stored_row(int r) { return (r % kSynthesisComponents) * kBlock + r / kSynthesisComponents; }

const double* reals_of(const ear_qmf& in, int ear) { return &in.band[ear][0].re; }

void apply_matrix(const filterbank_kernels& kernels, const ear_qmf& in, double* y0, double* y1) {
  const double* x0 = reals_of(in, 0);
  const double* x1 = reals_of(in, 1);
  for (int tile = 0; tile < kSynthesisRows; tile += kRowTile) {
    double sum0[kRowTile] = {};
    double sum1[kRowTile] = {};
    for (int c = 0; c < kSynthesisColumns; ++c) {
      const double* column = kernels.synthesis_columns[c] + tile;
      const double a = x0[c];
      const double b = x1[c];
      for (int r = 0; r < kRowTile; ++r) {
        sum0[r] = sum0[r] + column[r] * a;
        sum1[r] = sum1[r] + column[r] * b;
      }
    }
    for (int r = 0; r < kRowTile; ++r) {
      y0[tile + r] = sum0[r];
      y1[tile + r] = sum1[r];
    }
  }
}

void apply_window(const filterbank_kernels& kernels, const filterbank_state& state, int ear,
                  double* out) {
  for (int n = 0; n < kBlock; ++n) out[n] = 0.0;
  for (int s = 0; s < kSynthesisBlocks; ++s) {
    const double* stored = state.synthesis_history[ear][age_slot(state.synthesis_newest, s)];
    for (int q = 0; q < kSynthesisComponents; ++q) {
      const double* window = kernels.synthesis_window[s][q];
      const double* v = stored + q * kBlock;
      for (int n = 0; n < kBlock; ++n) out[n] = out[n] + window[n] * v[n];
    }
  }
}

void reference_ear(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf& in,
                   int ear, double* out) {
  const double* x = reals_of(in, ear);
  double* y = state.synthesis_history[ear][state.synthesis_newest];
  for (int r = 0; r < kSynthesisRows; ++r) {
    double sum = 0.0;
    for (int c = 0; c < kSynthesisColumns; ++c) sum = sum + kernels.synthesis_columns[c][stored_row(r)] * x[c];
    y[stored_row(r)] = sum;
  }
  for (int n = 0; n < kBlock; ++n) {
    double sum = 0.0;
    for (int s = 0; s < kSynthesisBlocks; ++s) {
      const double* v = state.synthesis_history[ear][age_slot(state.synthesis_newest, s)];
      for (int q = 0; q < kSynthesisComponents; ++q) {
        sum = sum + kernels.synthesis_window[s][q][n] * v[stored_row(kSynthesisComponents * n + q)];
      }
    }
    out[n] = sum;
  }
}

// The new matrix output takes the oldest slot, which no window term needs any more.
void advance(filterbank_state& state) { state.synthesis_newest = (state.synthesis_newest + 1) % kSynthesisBlocks; }

}  // namespace

void qmf_synthesis(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf* in,
                   int blocks, ear_samples* out) noexcept {
  for (int block = 0; block < blocks; ++block) {
    advance(state);
    apply_matrix(kernels, in[block], state.synthesis_history[0][state.synthesis_newest],
                 state.synthesis_history[1][state.synthesis_newest]);
    for (int ear = 0; ear < kEars; ++ear) apply_window(kernels, state, ear, out[block].sample[ear]);
  }
}

namespace scalar {

void qmf_synthesis(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf* in,
                   int blocks, ear_samples* out) noexcept {
  for (int block = 0; block < blocks; ++block) {
    advance(state);
    for (int ear = 0; ear < kEars; ++ear) reference_ear(kernels, state, in[block], ear, out[block].sample[ear]);
  }
}

}  // namespace scalar

}  // namespace tavr::subband
