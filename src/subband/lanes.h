// Four doubles handled element by element, for the transforms that run the same
// arithmetic on independent channels or matrix rows. Every element gets exactly
// the scalar operations in the scalar order, so results equal the scalar form.
#pragma once

#include <cstring>

namespace tavr::subband {

// lane4 values only pass between helpers that are always inlined, never across
// the library's own or any outside interface, so the ABI note for 32-byte
// vectors without AVX does not apply to the files that use them.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The lane transforms are built twice on x86-64, for AVX2 and for the baseline,
// and the loader picks one. Without fused multiply-add both give the same bits.
// Under ThreadSanitizer the loader's pick would run instrumented before the
// sanitizer has started, and crash the program, so there only the baseline is built.
#if defined(__SANITIZE_THREAD__)
#define TAVR_LANES_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVR_LANES_UNDER_TSAN 1
#endif
#endif

#if defined(TAVR_LANES_UNDER_TSAN)
#define TAVR_LANE_KERNEL __attribute__((flatten))
#elif defined(__x86_64__) && defined(__clang__)
// clang does not combine multiversioning with flatten; the helpers are always inlined anyway.
#define TAVR_LANE_KERNEL __attribute__((target_clones("avx2", "default")))
#elif defined(__x86_64__) && defined(__GNUC__)
#define TAVR_LANE_KERNEL __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TAVR_LANE_KERNEL __attribute__((flatten))
#endif

// The 512-bit forms of the transforms: eight values together, in an entry
// point compiled for AVX-512 and chosen at run time where the processor has it
// (filterbank_state::lane_width). No fused multiply-add here either.
#if defined(__x86_64__)
#define TAVR_HAS_WIDE_LANE_KERNELS 1
#define TAVR_WIDE_LANE_KERNEL __attribute__((target("avx512f"), flatten))
#else
#define TAVR_HAS_WIDE_LANE_KERNELS 0
#endif

// W doubles side by side, for the kernels written once for both widths.
template <int W>
struct lanes_of {
  typedef double type __attribute__((vector_size(W * sizeof(double))));
};
template <int W>
using lanes = typename lanes_of<W>::type;
template <int W>
struct lane_indices_of {
  typedef long long type __attribute__((vector_size(W * sizeof(long long))));
};

template <int W>
[[gnu::always_inline]] inline lanes<W> load_lanes(const double* p) {
  lanes<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int W>
[[gnu::always_inline]] inline void store_lanes(double* p, lanes<W> v) { std::memcpy(p, &v, sizeof v); }

// *p in every lane, as one broadcast load (see broadcast4).
template <int W>
[[gnu::always_inline]] inline lanes<W> broadcast_lanes(const double* p) {
#if defined(__clang__)
  if constexpr (W == 4) {
    return __builtin_shufflevector(lanes<W>{*p}, lanes<W>{*p}, 0, 0, 0, 0);
  } else {
    return __builtin_shufflevector(lanes<W>{*p}, lanes<W>{*p}, 0, 0, 0, 0, 0, 0, 0, 0);
  }
#else
  return __builtin_shuffle(lanes<W>{*p}, typename lane_indices_of<W>::type{});
#endif
}

// x in every lane, bit for bit: spreading it by adding zeros would turn -0
// into +0.
template <int W>
[[gnu::always_inline]] inline lanes<W> splat_lanes(double x) {
  return broadcast_lanes<W>(&x);
}

using lane4 = double __attribute__((vector_size(4 * sizeof(double))));
inline constexpr int kLaneWidth = sizeof(lane4) / sizeof(double);

[[gnu::always_inline]] inline lane4 load4(const double* p) {
  lane4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(double* p, lane4 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline lane4 splat4(double x) { return lane4{x, x, x, x}; }

// *p in every lane. Written as a shuffle of a fresh vector this becomes one
// broadcast load; spread from a scalar (or shuffled from a named vector) GCC 12
// sometimes builds it with two shuffle instructions, which compete with the
// multiplies of the loops that use it.
[[gnu::always_inline]] inline lane4 broadcast4(const double* p) {
#if defined(__clang__)
  return __builtin_shufflevector(lane4{*p}, lane4{*p}, 0, 0, 0, 0);
#else
  using index4 = long long __attribute__((vector_size(4 * sizeof(long long))));
  return __builtin_shuffle(lane4{*p}, index4{0, 0, 0, 0});
#endif
}

// Four interleaved complex values (re, im, re, im, ... from p) apart into their
// real and imaginary parts.
[[gnu::always_inline]] inline void deinterleave4(const double* p, lane4& re, lane4& im) {
  const lane4 low = load4(p);
  const lane4 high = load4(p + 4);
#if defined(__clang__)
  re = __builtin_shufflevector(low, high, 0, 2, 4, 6);
  im = __builtin_shufflevector(low, high, 1, 3, 5, 7);
#else
  using index4 = long long __attribute__((vector_size(4 * sizeof(long long))));
  re = __builtin_shuffle(low, high, index4{0, 2, 4, 6});
  im = __builtin_shuffle(low, high, index4{1, 3, 5, 7});
#endif
}

}  // namespace tavr::subband
