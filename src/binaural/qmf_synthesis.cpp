// QMF synthesis: each ear's 64 complex band values go through the caller's
// 256 x 128 matrix, and the last ten matrix outputs through the window.
#include "binaural/lanes.h"
#include "binaural/subband_filterbank.h"

namespace tavr::subband {

namespace {

int age_slot(int newest, int age) { return (newest - age + kSynthesisRing) % kSynthesisRing; }

// Row r = 4n + q sits at q * 64 + n of a column and of a stored output.
int stored_row(int r) { return (r % kSynthesisComponents) * kBlock + r / kSynthesisComponents; }

double matrix_entry(const filterbank_kernels& kernels, int r, int c) {
  const int stored = stored_row(r);
  return kernels.synthesis_tiles[stored / kSynthesisTileRows][c][stored % kSynthesisTileRows];
}

const double* reals_of(const ear_qmf& in, int ear) { return &in.band[ear][0].re; }

// The matrix products of all blocks. Each block's 256 inputs are splatted once,
// so that the inner loop has only plain loads, multiplies and adds; each row's
// sum still runs c = 0 upward.
void apply_matrix(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf* in,
                  int blocks) {
  constexpr int kTileLanes = kSynthesisTileRows / kLaneWidth;
  for (int block = 0; block < blocks; ++block) {
    const int slot = (state.synthesis_newest + 1 + block) % kSynthesisRing;
    for (int ear = 0; ear < kEars; ++ear) {
      const double* x = reals_of(in[block], ear);
      for (int c = 0; c < kSynthesisColumns; ++c) store4(state.synthesis_inputs[ear][c], splat4(x[c]));
    }
    for (int t = 0; t < kSynthesisTiles; ++t) {
      const int tile = kSynthesisTileRows * t;
      lane4 sum0[kTileLanes] = {};
      lane4 sum1[kTileLanes] = {};
      for (int c = 0; c < kSynthesisColumns; ++c) {
        const double* column = kernels.synthesis_tiles[t][c];
        const lane4 a = load4(state.synthesis_inputs[0][c]);
        const lane4 b = load4(state.synthesis_inputs[1][c]);
        for (int r = 0; r < kTileLanes; ++r) {
          const lane4 m = load4(column + kLaneWidth * r);
          sum0[r] = sum0[r] + m * a;
          sum1[r] = sum1[r] + m * b;
        }
      }
      for (int r = 0; r < kTileLanes; ++r) {
        store4(state.synthesis_history[0][slot] + tile + kLaneWidth * r, sum0[r]);
        store4(state.synthesis_history[1][slot] + tile + kLaneWidth * r, sum1[r]);
      }
    }
  }
}

void apply_window(const filterbank_kernels& kernels, const filterbank_state& state, int ear,
                  double* out) {
  for (int n = 0; n < kBlock; n += kLaneWidth) {
    lane4 sum = splat4(0.0);
    for (int s = 0; s < kSynthesisBlocks; ++s) {
      const double* stored = state.synthesis_history[ear][age_slot(state.synthesis_newest, s)];
      for (int q = 0; q < kSynthesisComponents; ++q) {
        sum = sum + load4(kernels.synthesis_window[s][q] + n) * load4(stored + q * kBlock + n);
      }
    }
    store4(out + n, sum);
  }
}

void reference_ear(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf& in,
                   int ear, double* out) {
  const double* x = reals_of(in, ear);
  double* y = state.synthesis_history[ear][state.synthesis_newest];
  for (int r = 0; r < kSynthesisRows; ++r) {
    double sum = 0.0;
    for (int c = 0; c < kSynthesisColumns; ++c) sum = sum + matrix_entry(kernels, r, c) * x[c];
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

// The new matrix output takes a slot that no window term of this call needs.
void advance(filterbank_state& state) { state.synthesis_newest = (state.synthesis_newest + 1) % kSynthesisRing; }

}  // namespace

TAVR_LANE_KERNEL
void qmf_synthesis(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf* in,
                   int blocks, ear_samples* out) noexcept {
  apply_matrix(kernels, state, in, blocks);
  for (int block = 0; block < blocks; ++block) {
    advance(state);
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
