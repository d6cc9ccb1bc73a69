#include "joc/filter_bank.h"
#include "joc/fft64.h"

namespace tavr::joc {
namespace {

constexpr int kFolds = kWindowLength / kFoldLength;  // five
constexpr double kAnalysisScale = 0.015625;

// Window, fold to 128 values and rotate into the FFT's 64 complex inputs.
void fold_and_rotate(const double* s, const constant_tables& tables, complex_value v[kFftSize]) {
  double w[kFoldLength];
  for (int n = 0; n < kFoldLength; ++n) {
    double sum = 0.0;
    for (int j = 0; j < kFolds; ++j) {
      sum += s[n + kFoldLength * j] * kPrototypeWindow[n + kFoldLength * j + 1];
    }
    w[n] = sum;
  }
  for (int n = 0; n < kFftSize; ++n) {
    const double a = w[kFftSize - 1 - n];
    const double b = w[kFoldLength - 1 - n];
    const double hs = tables.half_sine[n];
    const double hc = tables.half_cosine[n];
    v[n] = {a * hs - b * hc, b * hs + a * hc};
  }
}

// Even bands take the conjugate of the first half, odd bands the second half reversed.
complex_value band_from_fft(int k, const double* re, const double* im, int lane) {
  const int half = k / 2;
  if (k % 2 == 0) {
    return {re[half * kFftLanes + lane] * kAnalysisScale,
            -im[half * kFftLanes + lane] * kAnalysisScale};
  }
  const int index = kFftSize - 1 - half;
  return {re[index * kFftLanes + lane] * kAnalysisScale,
          im[index * kFftLanes + lane] * kAnalysisScale};
}

}  // namespace

void analyse_slot(const double* s, const constant_tables& tables, complex_value bands[kBands]) {
  complex_value v[kFftSize];
  fold_and_rotate(s, tables, v);
  fft64(v, tables);
  for (int j = 0; j < kFftSize / 2; ++j) {
    bands[2 * j] = {v[j].re * kAnalysisScale, -v[j].im * kAnalysisScale};
    bands[2 * j + 1] = {v[kFftSize - 1 - j].re * kAnalysisScale,
                        v[kFftSize - 1 - j].im * kAnalysisScale};
  }
}

void analyse_frame(const double samples[kAnalysisSpan], const constant_tables& tables,
                   frame_spectrum& spectrum) {
  fft_lanes block;
  for (int first = 0; first < kSlotsPerFrame; first += kFftLanes) {
    for (int lane = 0; lane < kFftLanes; ++lane) {
      complex_value v[kFftSize];
      fold_and_rotate(samples + kSlotSamples * (first + lane), tables, v);
      for (int n = 0; n < kFftSize; ++n) {
        const int at = tables.bit_reversal[n];
        block.re[at][lane] = v[n].re;
        block.im[at][lane] = v[n].im;
      }
    }
    fft64_lanes_bit_reversed(block, tables);
    for (int k = 0; k < kBands; ++k) {
      for (int lane = 0; lane < kFftLanes; ++lane) {
        spectrum[k][first + lane] = band_from_fft(k, &block.re[0][0], &block.im[0][0], lane);
      }
    }
  }
}

}  // namespace tavr::joc
