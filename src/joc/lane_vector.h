// Independent doubles side by side. Every operation is the scalar one in each
// lane, so vector code gives the scalar form's results bit for bit.
//
// Kernels are templates on the lane type and inline completely into their entry
// points: `baseline_lanes` (four doubles in two 16-byte vectors, the baseline
// instruction set) or, where the processor has them, `wide_lanes` (four in one
// 32-byte vector) inside an entry point compiled for AVX2 and `avx512_lanes`
// (eight in one 64-byte vector) inside one compiled for AVX-512. The entry
// points ask for no fused multiply-add, and the build forbids contraction, so
// every form rounds every operation alike.
#pragma once

#include <concepts>
#include <cstring>

#include "frame/processor_features.h"

namespace tavr::joc {

// Vectors pass by value only into the always-inlined helpers below, never
// across translation units, so the ABI note about wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define TAVR_LANES [[gnu::always_inline]] inline

inline constexpr int kLanes = 4;  // of the four-lane types

using vector2 = double __attribute__((vector_size(2 * sizeof(double))));
using bits2 = long long __attribute__((vector_size(2 * sizeof(long long))));

// Two native 16-byte vectors: a plain 32-byte vector type would be lowered
// through the stack where the instruction set has no such registers.
struct baseline_lanes {
  static constexpr int width = kLanes;
  vector2 lo;
  vector2 hi;

  TAVR_LANES static baseline_lanes load(const double* p) {
    baseline_lanes lanes;
    std::memcpy(&lanes.lo, p, sizeof lanes.lo);
    std::memcpy(&lanes.hi, p + 2, sizeof lanes.hi);
    return lanes;
  }
  TAVR_LANES static baseline_lanes splat(double x) { return {vector2{x, x}, vector2{x, x}}; }
  TAVR_LANES static baseline_lanes set(double a, double b, double c, double d) {
    return {vector2{a, b}, vector2{c, d}};
  }
  TAVR_LANES void store(double* p) const {
    std::memcpy(p, &lo, sizeof lo);
    std::memcpy(p + 2, &hi, sizeof hi);
  }
  TAVR_LANES double lane(int i) const { return i < 2 ? lo[i] : hi[i - 2]; }
  // The first half of the lanes from low, the rest from high.
  TAVR_LANES static baseline_lanes halves(baseline_lanes low, baseline_lanes high) {
    return {low.lo, high.hi};
  }
  // Bit by bit: a where mask is all ones, b where it is zero.
  TAVR_LANES static baseline_lanes select(baseline_lanes mask, baseline_lanes a, baseline_lanes b) {
    return {select_half(mask.lo, a.lo, b.lo), select_half(mask.hi, a.hi, b.hi)};
  }

  TAVR_LANES friend baseline_lanes operator+(baseline_lanes a, baseline_lanes b) {
    return {a.lo + b.lo, a.hi + b.hi};
  }
  TAVR_LANES friend baseline_lanes operator-(baseline_lanes a, baseline_lanes b) {
    return {a.lo - b.lo, a.hi - b.hi};
  }
  TAVR_LANES friend baseline_lanes operator*(baseline_lanes a, baseline_lanes b) {
    return {a.lo * b.lo, a.hi * b.hi};
  }
  TAVR_LANES friend baseline_lanes operator-(baseline_lanes a) { return {-a.lo, -a.hi}; }

 private:
  TAVR_LANES static vector2 select_half(vector2 mask, vector2 a, vector2 b) {
    const bits2 m = reinterpret_cast<bits2>(mask);
    return reinterpret_cast<vector2>((reinterpret_cast<bits2>(a) & m) |
                                     (reinterpret_cast<bits2>(b) & ~m));
  }
};

#if TAVR_HAS_AVX2_TARGET
#define TAVR_HAS_WIDE_LANES 1

template <int W>
struct native_vectors {
  typedef double values __attribute__((vector_size(W * sizeof(double))));
  typedef long long bits __attribute__((vector_size(W * sizeof(long long))));
};

// W doubles in one native vector: the AVX2 forms' four, the AVX-512 forms' eight.
template <int W>
struct native_lanes {
  using values = typename native_vectors<W>::values;
  using bits = typename native_vectors<W>::bits;
  static constexpr int width = W;
  values v;

  TAVR_LANES static native_lanes load(const double* p) {
    native_lanes lanes;
    std::memcpy(&lanes.v, p, sizeof lanes.v);
    return lanes;
  }
  // The bits of x spread as integers: GCC 12 builds an initialiser list of
  // W values, or a shuffle of one, through the stack, and values{} + x would
  // turn -0 into +0; adding integer zeros folds into one broadcast.
  TAVR_LANES static native_lanes splat(double x) {
    long long x_bits;
    std::memcpy(&x_bits, &x, sizeof x_bits);
    return {reinterpret_cast<values>(bits{} + x_bits)};
  }
  TAVR_LANES static native_lanes set(double a, double b, double c, double d)
    requires(W == kLanes)
  {
    return {values{a, b, c, d}};
  }
  TAVR_LANES void store(double* p) const { std::memcpy(p, &v, sizeof v); }
  TAVR_LANES double lane(int i) const { return v[i]; }
  TAVR_LANES static native_lanes halves(native_lanes low, native_lanes high) {
    static_assert(W == 4 || W == 8);
    if constexpr (W == 4) {
      return {__builtin_shufflevector(low.v, high.v, 0, 1, 6, 7)};
    } else {
      return {__builtin_shufflevector(low.v, high.v, 0, 1, 2, 3, 12, 13, 14, 15)};
    }
  }
  TAVR_LANES static native_lanes select(native_lanes mask, native_lanes a, native_lanes b) {
    const bits m = reinterpret_cast<bits>(mask.v);
    return {reinterpret_cast<values>((reinterpret_cast<bits>(a.v) & m) |
                                     (reinterpret_cast<bits>(b.v) & ~m))};
  }

  TAVR_LANES friend native_lanes operator+(native_lanes a, native_lanes b) { return {a.v + b.v}; }
  TAVR_LANES friend native_lanes operator-(native_lanes a, native_lanes b) { return {a.v - b.v}; }
  TAVR_LANES friend native_lanes operator*(native_lanes a, native_lanes b) { return {a.v * b.v}; }
  TAVR_LANES friend native_lanes operator-(native_lanes a) { return {-a.v}; }
};

using wide_lanes = native_lanes<kLanes>;

// Entry points of the eight-lane forms: AVX-512 Foundation, still without
// fused multiply-add.
#define TAVR_HAS_AVX512_LANES 1
#define TAVR_AVX512_TARGET __attribute__((target("avx512f")))

using avx512_lanes = native_lanes<8>;
#else
#define TAVR_HAS_WIDE_LANES 0
#define TAVR_HAS_AVX512_LANES 0
#endif

template <class V>
concept lane_type = requires(const double* p, V v) {
  { V::load(p) } -> std::same_as<V>;
  { v.lane(0) } -> std::same_as<double>;
};

// Only for the lane types: unconstrained, it would compete with every other +=.
template <lane_type V>
TAVR_LANES V& operator+=(V& a, V b) {
  return a = a + b;
}
// Rows become columns: afterwards r[i].lane(j) is the old r[j].lane(i).
template <class V>
  requires(V::width == kLanes)
TAVR_LANES void transpose(V (&r)[kLanes]) {
  const auto column = [&r](int j) __attribute__((always_inline)) {
    return V::set(r[0].lane(j), r[1].lane(j), r[2].lane(j), r[3].lane(j));
  };
  const V c0 = column(0);
  const V c1 = column(1);
  const V c2 = column(2);
  const V c3 = column(3);
  r[0] = c0;
  r[1] = c1;
  r[2] = c2;
  r[3] = c3;
}
#if TAVR_HAS_AVX512_LANES
// The eight-lane transpose in three rounds of two-source shuffles: pairs of
// rows, then pairs of pairs, then halves.
TAVR_LANES void transpose(avx512_lanes (&r)[8]) {
  using vector8 = avx512_lanes::values;
  vector8 t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(r[i].v, r[i + 1].v, 0, 8, 2, 10, 4, 12, 6, 14);
    t[i + 1] = __builtin_shufflevector(r[i].v, r[i + 1].v, 1, 9, 3, 11, 5, 13, 7, 15);
  }
  vector8 u[8];
  for (int i = 0; i < 8; i += 4) {
    for (int j = 0; j < 2; ++j) {
      u[i + j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + j + 2] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
  for (int j = 0; j < 4; ++j) {
    r[j].v = __builtin_shufflevector(u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[j + 4].v = __builtin_shufflevector(u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}
#endif

// p[3], p[2], p[1], p[0]
template <class V>
TAVR_LANES V load_reversed(const double* p) {
  return V::set(p[3], p[2], p[1], p[0]);
}

}  // namespace tavr::joc
