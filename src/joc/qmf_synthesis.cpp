#include "joc/fft64.h"
#include "joc/filter_bank.h"

namespace tavr::joc {
namespace {

// Ten-tap overlap-add along the slots: y = 2 (a Q0 + S0), then each state
// takes the old value of the next one; the window rows alternate b, a, b, ...
template <class V>
TAVR_LANES void overlap_add(const double a[kSlotSamples], const double b[kSlotSamples],
                            double* history, double y[kSlotSamples]) {
  const double* q = kSynthesisWindow.data();
  const V two = V::splat(2.0);
  for (int n = 0; n < kSlotSamples; n += kLanes) {
    const V an = V::load(a + n);
    const V bn = V::load(b + n);
    double* s = history + n;
    (two * (an * V::load(q + n) + V::load(s))).store(y + n);
    for (int t = 0; t < kSynthesisStates - 1; ++t) {
      const V source = (t % 2 == 0) ? bn : an;
      (source * V::load(q + (t + 1) * kSlotSamples + n) + V::load(s + (t + 1) * kSlotSamples))
          .store(s + t * kSlotSamples);
    }
    (bn * V::load(q + kSynthesisStates * kSlotSamples + n))
        .store(s + (kSynthesisStates - 1) * kSlotSamples);
  }
}

// W consecutive slots side by side, one per lane, through the FFT. The
// overlap-add then takes W positions at a time: positions are independent,
// so each group of W runs the W slots in order with its states in registers.
template <class V>
TAVR_LANES void synthesise_frame_lanes(const frame_spectrum& spectrum, double* history,
                                       const constant_tables& tables, double y[kFrameSamples]) {
  constexpr int W = V::width;
  static_assert(kSlotsPerFrame % W == 0 && kSlotSamples % W == 0);
  const V two = V::splat(2.0);
  const double* q = kSynthesisWindow.data();
  fft_block<V> block;
  for (int first = 0; first < kSlotsPerFrame; first += W) {
    // Point i of the bit-reversed input is Z[n], n = bit-reversal[i]:
    // Z[n] = conj(Y[2n]) and Z[63 - n] = Y[2n + 1]. Bit 0 of i is bit 5 of n,
    // so the even points (start is even) are those with n below 32.
    fft64_bit_reversed_from(block, tables, [&](int start, auto i) __attribute__((always_inline)) {
      const int n = tables.bit_reversal[start + i];
      if constexpr (i % 2 == 0) {
        const band_slots& even = spectrum[2 * n];
        return lane_point<V>{V::load(even.re + first), -V::load(even.im + first)};
      } else {
        const band_slots& odd = spectrum[2 * (kFftSize - 1 - n) + 1];
        return lane_point<V>{V::load(odd.re + first), V::load(odd.im + first)};
      }
    });
    for (int n = 0; n < kSlotSamples; n += W) {
      // z = 2 F (Hc - i Hs): real parts are v[0..63], imaginary parts v[64..127].
      V a[W];
      V b[W];
      for (int i = 0; i < W; ++i) {
        const V tr = two * block.re[n + i];
        const V ti = two * block.im[n + i];
        const V hc = V::splat(tables.half_cosine[n + i]);
        const V hs = V::splat(tables.half_sine[n + i]);
        a[i] = tr * hc + ti * hs;
        b[i] = ti * hc - tr * hs;
      }
      transpose(a);  // now a[l] holds positions n to n + W - 1 of slot first + l
      transpose(b);
      V s[kSynthesisStates];
      for (int t = 0; t < kSynthesisStates; ++t) s[t] = V::load(history + t * kSlotSamples + n);
      for (int lane = 0; lane < W; ++lane) {
        (two * (a[lane] * V::load(q + n) + s[0])).store(y + kSlotSamples * (first + lane) + n);
        for (int t = 0; t < kSynthesisStates - 1; ++t) {
          const V window = V::load(q + (t + 1) * kSlotSamples + n);
          s[t] = ((t % 2 == 0) ? b[lane] : a[lane]) * window + s[t + 1];
        }
        s[kSynthesisStates - 1] = b[lane] * V::load(q + kSynthesisStates * kSlotSamples + n);
      }
      for (int t = 0; t < kSynthesisStates; ++t) s[t].store(history + t * kSlotSamples + n);
    }
  }
}

#if TAVR_HAS_WIDE_LANES
TAVR_AVX2_TARGET void synthesise_frame_avx2(const frame_spectrum& spectrum, double* history,
                                            const constant_tables& tables,
                                            double y[kFrameSamples]) {
  synthesise_frame_lanes<wide_lanes>(spectrum, history, tables, y);
}
#endif

#if TAVR_HAS_AVX512_LANES
TAVR_AVX512_TARGET void synthesise_frame_avx512(const frame_spectrum& spectrum, double* history,
                                                const constant_tables& tables,
                                                double y[kFrameSamples]) {
  synthesise_frame_lanes<avx512_lanes>(spectrum, history, tables, y);
}
#endif

}  // namespace

void synthesise_slot(const complex_value bands[kBands], double* history,
                     const constant_tables& tables, double y[kSlotSamples]) {
  complex_value z[kFftSize];
  for (int n = 0; n < kFftSize / 2; ++n) {
    z[n] = {bands[2 * n].re, -bands[2 * n].im};
    z[kFftSize - 1 - n] = bands[2 * n + 1];
  }
  fft64(z, tables);
  double a[kSlotSamples];
  double b[kSlotSamples];
  for (int n = 0; n < kFftSize; ++n) {
    const double tr = 2.0 * z[n].re;
    const double ti = 2.0 * z[n].im;
    a[n] = tr * tables.half_cosine[n] + ti * tables.half_sine[n];
    b[n] = ti * tables.half_cosine[n] - tr * tables.half_sine[n];
  }
  overlap_add<baseline_lanes>(a, b, history, y);
}

void synthesise_frame(const frame_spectrum& spectrum, double* history,
                      const constant_tables& tables, double y[kFrameSamples]) {
#if TAVR_HAS_AVX512_LANES
  if (tables.kernels == kernel_form::avx512)
    return synthesise_frame_avx512(spectrum, history, tables, y);
#endif
#if TAVR_HAS_WIDE_LANES
  if (tables.kernels == kernel_form::avx2)
    return synthesise_frame_avx2(spectrum, history, tables, y);
#endif
  synthesise_frame_lanes<baseline_lanes>(spectrum, history, tables, y);
}

}  // namespace tavr::joc
