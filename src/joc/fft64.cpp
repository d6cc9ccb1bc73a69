#include "joc/fft64.h"

#include <utility>

namespace tavr::joc {

void fft64(complex_value x[kFftSize], const constant_tables& tables) {
  for (int i = 0; i < kFftSize; ++i) {
    const int j = tables.bit_reversal[i];
    if (j > i) std::swap(x[i], x[j]);
  }
  for (int length = 2; length <= kFftSize; length *= 2) {
    const int half = length / 2;
    const int stride = kFftSize / length;
    for (int group = 0; group < kFftSize; group += length) {
      for (int j = 0; j < half; ++j) {
        const complex_value w = tables.twiddles[j * stride];
        complex_value& upper = x[group + j];
        complex_value& lower = x[group + half + j];
        const double tr = w.re * lower.re - w.im * lower.im;
        const double ti = w.re * lower.im + w.im * lower.re;
        lower.re = upper.re - tr;
        lower.im = upper.im - ti;
        upper.re = upper.re + tr;
        upper.im = upper.im + ti;
      }
    }
  }
}

}  // namespace tavr::joc
