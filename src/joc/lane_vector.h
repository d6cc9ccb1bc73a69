// Four independent doubles side by side. Every operation is the scalar one in
// each lane, so vector code gives the scalar form's results bit for bit.
//
// Kernels are templates on the lane type and inline completely into their entry
// points: `baseline_lanes` (two 16-byte vectors, the baseline instruction set)
// or, where the processor has them, `wide_lanes` (one 32-byte vector) inside
// an entry point compiled for AVX2. AVX2 brings no fused multiply-add, so both
// round every operation alike.
#pragma once

#include <concepts>
#include <cstring>

#include "frame/processor_features.h"

namespace tavr::joc {

// Vectors pass by value only into the always-inlined helpers below, never
// across translation units, so the ABI note about wide vectors does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#define TAVR_LANES [[gnu::always_inline]] inline

inline constexpr int kLanes = 4;

using vector2 = double __attribute__((vector_size(2 * sizeof(double))));

// Two native 16-byte vectors: a plain 32-byte vector type would be lowered
// through the stack where the instruction set has no such registers.
struct baseline_lanes {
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
};

#if TAVR_HAS_AVX2_TARGET
#define TAVR_HAS_WIDE_LANES 1

using vector4 = double __attribute__((vector_size(4 * sizeof(double))));

struct wide_lanes {
  vector4 v;

  TAVR_LANES static wide_lanes load(const double* p) {
    wide_lanes lanes;
    std::memcpy(&lanes.v, p, sizeof lanes.v);
    return lanes;
  }
  TAVR_LANES static wide_lanes splat(double x) { return {vector4{x, x, x, x}}; }
  TAVR_LANES static wide_lanes set(double a, double b, double c, double d) {
    return {vector4{a, b, c, d}};
  }
  TAVR_LANES void store(double* p) const { std::memcpy(p, &v, sizeof v); }
  TAVR_LANES double lane(int i) const { return v[i]; }

  TAVR_LANES friend wide_lanes operator+(wide_lanes a, wide_lanes b) { return {a.v + b.v}; }
  TAVR_LANES friend wide_lanes operator-(wide_lanes a, wide_lanes b) { return {a.v - b.v}; }
  TAVR_LANES friend wide_lanes operator*(wide_lanes a, wide_lanes b) { return {a.v * b.v}; }
  TAVR_LANES friend wide_lanes operator-(wide_lanes a) { return {-a.v}; }
};
#else
#define TAVR_HAS_WIDE_LANES 0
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
// p[3], p[2], p[1], p[0]
template <class V>
TAVR_LANES V load_reversed(const double* p) {
  return V::set(p[3], p[2], p[1], p[0]);
}

}  // namespace tavr::joc
