// The fixed 64-point complex FFT: forward, unnormalised, radix 2, decimation in time.
#pragma once

#include <type_traits>
#include <utility>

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

// One butterfly of fft64 on lane values: upper + w lower and upper - w lower.
template <class V>
struct lane_point {
  V re;
  V im;
};

template <class V>
TAVR_LANES void butterfly(lane_point<V>& upper, lane_point<V>& lower, const complex_value& w) {
  const V wr = V::splat(w.re);
  const V wi = V::splat(w.im);
  const V tr = wr * lower.re - wi * lower.im;
  const V ti = wr * lower.im + wi * lower.re;
  lower = {upper.re - tr, upper.im - ti};
  upper = {upper.re + tr, upper.im + ti};
}

// f(0), f(1), ... f(N - 1) with each index a constant, so that arrays of
// lane values indexed by it stay in registers.
template <int N, class F>
TAVR_LANES void unrolled(F&& f) {
  [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
    (f(std::integral_constant<int, I>{}), ...);
  }(std::make_integer_sequence<int, N>{});
}

// The radix-2 stages of one sweep over the points a + i h, i = 0 to P - 1,
// where a = start + m (start a multiple of P h, m below h): the stages of
// half-lengths h, 2h, ... P h / 2, whose butterflies pair exactly these points.
template <int kPoints, int kH, int kSpan = 1, class V>
TAVR_LANES void sweep(lane_point<V> (&p)[kPoints], const complex_value* w, int m) {
  constexpr int stride = kFftSize / (2 * kSpan * kH);  // twiddle stride of this stage
  unrolled<kPoints / 2>([&](auto b) __attribute__((always_inline)) {
    constexpr int r = b % kSpan;                     // place in its group
    constexpr int upper = b / kSpan * 2 * kSpan + r;  // pairs with upper + kSpan
    butterfly(p[upper], p[upper + kSpan], w[(m + r * kH) * stride]);
  });
  if constexpr (2 * kSpan < kPoints) sweep<kPoints, kH, 2 * kSpan>(p, w, m);
}

// Points per sweep: four keep to the sixteen registers of the AVX2 forms,
// eight (two sweeps of three stages) suit the thirty-two of AVX-512.
template <class V>
inline constexpr int kSweepPoints = V::width == 8 ? 8 : 4;

template <int kPoints, int kH, class V>
TAVR_LANES void store_points(fft_block<V>& x, const lane_point<V> (&p)[kPoints], int a) {
  unrolled<kPoints>([&](auto i) __attribute__((always_inline)) {
    x.re[a + i * kH] = p[i].re;
    x.im[a + i * kH] = p[i].im;
  });
}

// The sweeps after the first, spacing kH = P, P^2, ... below 64.
template <int kPoints, int kH, class V>
TAVR_LANES void later_sweeps(fft_block<V>& x, const complex_value* w) {
  for (int start = 0; start < kFftSize; start += kPoints * kH) {
    for (int m = 0; m < kH; ++m) {
      const int a = start + m;
      lane_point<V> p[kPoints];
      unrolled<kPoints>([&](auto i) __attribute__((always_inline)) {
        p[i] = {x.re[a + i * kH], x.im[a + i * kH]};
      });
      sweep<kPoints, kH>(p, w, m);
      store_points<kPoints, kH>(x, p, a);
    }
  }
  if constexpr (kH * kPoints < kFftSize) later_sweeps<kPoints, kH * kPoints>(x, w);
}

// Transforms every lane of x in place, with the arithmetic of fft64; the
// first sweep reads its points from first_input(start, i), point start + i of
// the bit-reversed input (start a multiple of the sweep's points, i a
// constant), instead of x, so that callers need not store the input first.
// Butterflies of one stage are independent and each sweep runs whole stages
// on the points they pair, so every value sees the operations of fft64 in its
// order, with a fraction of the memory traffic.
template <class V, class Input>
TAVR_LANES void fft64_bit_reversed_from(fft_block<V>& x, const constant_tables& tables,
                                        Input first_input) {
  constexpr int P = kSweepPoints<V>;
  static_assert(kFftSize == 64 && (P == 4 || P == 8));
  const complex_value* w = tables.twiddles;
  for (int start = 0; start < kFftSize; start += P) {
    lane_point<V> p[P];
    unrolled<P>([&](auto i) __attribute__((always_inline)) { p[i] = first_input(start, i); });
    sweep<P, 1>(p, w, 0);
    store_points<P, 1>(x, p, start);
  }
  later_sweeps<P, P>(x, w);
}

// Transforms every lane of x in place, with the arithmetic of fft64. x must
// already be in bit-reversed order: callers load it that way instead of swapping.
template <class V>
TAVR_LANES void fft64_bit_reversed(fft_block<V>& x, const constant_tables& tables) {
  fft64_bit_reversed_from(x, tables, [&x](int start, int i) __attribute__((always_inline)) {
    return lane_point<V>{x.re[start + i], x.im[start + i]};
  });
}

}  // namespace tavr::joc
