// The fixed 64-point complex FFT: forward, unnormalised, radix 2, decimation in time.
#pragma once

#include "joc/filter_bank_tables.h"
#include "joc/renderer_engine.h"

namespace tavr::joc {

// Independent transforms run side by side, one per lane, so that the compiler
// can vectorise across them while every lane does exactly the scalar arithmetic.
inline constexpr int kFftLanes = 4;

struct fft_lanes {
  alignas(64) double re[kFftSize][kFftLanes];
  alignas(64) double im[kFftSize][kFftLanes];
};

// Transforms x in place.
void fft64(complex_value x[kFftSize], const constant_tables& tables);

// Transforms every lane of x in place; x must already be in bit-reversed order
// (callers load it that way instead of swapping afterwards).
void fft64_lanes_bit_reversed(fft_lanes& x, const constant_tables& tables);

}  // namespace tavr::joc
