// The fixed 64-point complex FFT: forward, unnormalised, radix 2, decimation in time.
#pragma once

#include "joc/filter_bank_tables.h"
#include "joc/lane_vector.h"
#include "joc/renderer_engine.h"

namespace tavr::joc {

// Transforms x in place.
void fft64(complex_value x[kFftSize], const constant_tables& tables);

// Four independent transforms side by side, one per lane.
template <class V>
struct fft_block {
  V re[kFftSize];
  V im[kFftSize];
};

// Transforms every lane of x in place, with the arithmetic of fft64. x must
// already be in bit-reversed order: callers load it that way instead of swapping.
template <class V>
TAVR_LANES void fft64_bit_reversed(fft_block<V>& x, const constant_tables& tables) {
  for (int length = 2; length <= kFftSize; length *= 2) {
    const int half = length / 2;
    const int stride = kFftSize / length;
    for (int group = 0; group < kFftSize; group += length) {
      for (int j = 0; j < half; ++j) {
        const V wr = V::splat(tables.twiddles[j * stride].re);
        const V wi = V::splat(tables.twiddles[j * stride].im);
        const int upper = group + j;
        const int lower = group + half + j;
        const V tr = wr * x.re[lower] - wi * x.im[lower];
        const V ti = wr * x.im[lower] + wi * x.re[lower];
        x.re[lower] = x.re[upper] - tr;
        x.im[lower] = x.im[upper] - ti;
        x.re[upper] = x.re[upper] + tr;
        x.im[upper] = x.im[upper] + ti;
      }
    }
  }
}

}  // namespace tavr::joc
