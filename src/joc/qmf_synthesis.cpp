#include "joc/fft64.h"
#include "joc/filter_bank.h"

namespace tavr::joc {
namespace {

// Z[n] = conj(Y[2n]) and Z[63 - n] = Y[2n + 1]: the FFT input built from the bands.
complex_value fft_input(const complex_value* bands, int n, int band_stride) {
  if (n < kFftSize / 2) {
    const complex_value y = bands[2 * n * band_stride];
    return {y.re, -y.im};
  }
  return bands[(2 * (kFftSize - 1 - n) + 1) * band_stride];
}

// z = 2 F (Hc - i Hs); its real parts are v[0..63], its imaginary parts v[64..127].
void rotate_output(double fr, double fi, int n, const constant_tables& tables, double& a,
                   double& b) {
  const double tr = 2.0 * fr;
  const double ti = 2.0 * fi;
  const double hc = tables.half_cosine[n];
  const double hs = tables.half_sine[n];
  a = tr * hc + ti * hs;
  b = ti * hc - tr * hs;
}

// Ten-tap overlap-add along the slots; each state takes the old value of the next.
void overlap_add(const double a[kSlotSamples], const double b[kSlotSamples], double* history,
                 double y[kSlotSamples]) {
  const double* q = kSynthesisWindow.data();
  double* s = history;
  for (int n = 0; n < kSlotSamples; ++n) {
    y[n] = 2.0 * (a[n] * q[n] + s[n]);
    for (int t = 0; t < kSynthesisStates - 1; ++t) {
      const double* source = (t % 2 == 0) ? b : a;  // row t + 1 of the window pairs b, a, b, ...
      s[t * kSlotSamples + n] = source[n] * q[(t + 1) * kSlotSamples + n] + s[(t + 1) * kSlotSamples + n];
    }
    s[(kSynthesisStates - 1) * kSlotSamples + n] = b[n] * q[kSynthesisStates * kSlotSamples + n];
  }
}

}  // namespace

void synthesise_slot(const complex_value bands[kBands], double* history,
                     const constant_tables& tables, double y[kSlotSamples]) {
  complex_value z[kFftSize];
  for (int n = 0; n < kFftSize; ++n) z[n] = fft_input(bands, n, 1);
  fft64(z, tables);
  double a[kSlotSamples];
  double b[kSlotSamples];
  for (int n = 0; n < kFftSize; ++n) rotate_output(z[n].re, z[n].im, n, tables, a[n], b[n]);
  overlap_add(a, b, history, y);
}

void synthesise_frame(const frame_spectrum& spectrum, double* history,
                      const constant_tables& tables, double y[kFrameSamples]) {
  fft_lanes block;
  for (int first = 0; first < kSlotsPerFrame; first += kFftLanes) {
    for (int n = 0; n < kFftSize; ++n) {
      const int at = tables.bit_reversal[n];
      for (int lane = 0; lane < kFftLanes; ++lane) {
        const complex_value z = fft_input(&spectrum[0][first + lane], n, kSlotsPerFrame);
        block.re[at][lane] = z.re;
        block.im[at][lane] = z.im;
      }
    }
    fft64_lanes_bit_reversed(block, tables);
    for (int lane = 0; lane < kFftLanes; ++lane) {
      double a[kSlotSamples];
      double b[kSlotSamples];
      for (int n = 0; n < kFftSize; ++n) {
        rotate_output(block.re[n][lane], block.im[n][lane], n, tables, a[n], b[n]);
      }
      overlap_add(a, b, history, y + kSlotSamples * (first + lane));
    }
  }
}

}  // namespace tavr::joc
