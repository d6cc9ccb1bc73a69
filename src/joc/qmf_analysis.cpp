/*
 * Turns time samples into 64 complex bands per slot. Each slot weights 640 samples with the
 * prototype window, folds them to 128 sums, rotates those into 64 complex values, transforms them
 * and unpacks the result into even and odd bands. Frame work runs four slots side by side through
 * the transform, while the single-slot entry point uses the scalar one. Nothing is carried between
 * calls, so the caller must supply the history ahead of the new samples.
 */
#include "joc/fft64.h"
#include "joc/filter_bank.h"

namespace tavr::joc {
namespace {

constexpr int kFolds = kWindowLength / kFoldLength;  // five
constexpr double kAnalysisScale = 0.015625;

template <class V>
TAVR_LANES void fold(const double* s, double w[kFoldLength]) {
  const double* p = kPrototypeWindow.data() + 1;  // the fold reads P[1] to P[640]
  for (int n = 0; n < kFoldLength; n += kLanes) {
    // Terms are added in ascending j in every lane type; another order could change the rounding
    // and make the kernel forms disagree.
    V sum = V::splat(0.0);
    for (int j = 0; j < kFolds; ++j) {
      sum += V::load(s + n + kFoldLength * j) * V::load(p + n + kFoldLength * j);
    }
    sum.store(w + n);
  }
}

// v[n] = (A Hs - B Hc) + i (B Hs + A Hc) with A = w[63 - n], B = w[127 - n].
template <class V>
TAVR_LANES void rotate(const double w[kFoldLength], const constant_tables& tables,
                       double vr[kFftSize], double vi[kFftSize]) {
  for (int n = 0; n < kFftSize; n += kLanes) {
    // At n = 0 this loads w[63], w[62], w[61], w[60], and b loads w[127] down to w[124].
    const V a = load_reversed<V>(w + kFftSize - kLanes - n);
    const V b = load_reversed<V>(w + kFoldLength - kLanes - n);
    const V hs = V::load(tables.half_sine + n);
    const V hc = V::load(tables.half_cosine + n);
    (a * hs - b * hc).store(vr + n);
    (b * hs + a * hc).store(vi + n);
  }
}

// Slots first to first + 3 side by side, one per lane.
template <class V>
TAVR_LANES void analyse_slots_lanes(const double* samples, int first_slot, int end_slot,
                                    const constant_tables& tables, frame_spectrum& spectrum) {
  const V scale = V::splat(kAnalysisScale);
  fft_block<V> block;
  // The slot count must be a multiple of four, because each pass reads and stores four whole
  // slots. Slots 8 to 15 take two passes and touch only samples 512 to 1599, so the rest of the
  // span may be unset.
  for (int first = first_slot; first < end_slot; first += kLanes) {
    double vr[kLanes][kFftSize];
    double vi[kLanes][kFftSize];
    for (int lane = 0; lane < kLanes; ++lane) {
      double w[kFoldLength];
      fold<V>(samples + kSlotSamples * (first + lane), w);
      rotate<V>(w, tables, vr[lane], vi[lane]);
    }
    for (int n = 0; n < kFftSize; n += kLanes) {
      V re[kLanes] = {V::load(vr[0] + n), V::load(vr[1] + n), V::load(vr[2] + n),
                      V::load(vr[3] + n)};
      V im[kLanes] = {V::load(vi[0] + n), V::load(vi[1] + n), V::load(vi[2] + n),
                      V::load(vi[3] + n)};
      transpose(re);  // now re[i] holds position n + i of the four slots
      transpose(im);
      for (int i = 0; i < kLanes; ++i) {
        // Storing straight to the permuted position spares a separate reordering pass before the
        // transform.
        block.re[tables.bit_reversal[n + i]] = re[i];
        block.im[tables.bit_reversal[n + i]] = im[i];
      }
    }
    fft64_bit_reversed(block, tables);
    // Even bands take the conjugate of the first half, odd bands the second half reversed.
    for (int j = 0; j < kFftSize / 2; ++j) {
      // For j = 0, band 0 comes from bin 0 and band 1 from bin 63; for j = 31, bands 62 and 63
      // come from bins 31 and 32.
      band_slots& even = spectrum[2 * j];
      band_slots& odd = spectrum[2 * j + 1];
      (block.re[j] * scale).store(even.re + first);
      (-block.im[j] * scale).store(even.im + first);
      (block.re[kFftSize - 1 - j] * scale).store(odd.re + first);
      (block.im[kFftSize - 1 - j] * scale).store(odd.im + first);
    }
  }
}

#if TAVR_HAS_WIDE_LANES
TAVR_AVX2_TARGET void analyse_slots_wide(const double* samples, int first_slot, int end_slot,
                                         const constant_tables& tables, frame_spectrum& spectrum) {
  analyse_slots_lanes<wide_lanes>(samples, first_slot, end_slot, tables, spectrum);
}
#endif

}  // namespace

void analyse_slot(const double* s, const constant_tables& tables, complex_value bands[kBands]) {
  double w[kFoldLength];
  fold<baseline_lanes>(s, w);
  double vr[kFftSize];
  double vi[kFftSize];
  rotate<baseline_lanes>(w, tables, vr, vi);
  complex_value v[kFftSize];
  for (int n = 0; n < kFftSize; ++n) v[n] = {vr[n], vi[n]};
  fft64(v, tables);
  for (int j = 0; j < kFftSize / 2; ++j) {
    bands[2 * j] = {v[j].re * kAnalysisScale, -v[j].im * kAnalysisScale};
    bands[2 * j + 1] = {v[kFftSize - 1 - j].re * kAnalysisScale,
                        v[kFftSize - 1 - j].im * kAnalysisScale};
  }
}

void analyse_slots(const double samples[kAnalysisSpan], int first_slot, int slot_count,
                   const constant_tables& tables, frame_spectrum& spectrum) {
  const int end_slot = first_slot + slot_count;
#if TAVR_HAS_WIDE_LANES
  // The AVX-512 setting also lands here, since the kernel is built on groups of four lanes.
  if (tables.kernels != kernel_form::baseline) {
    return analyse_slots_wide(samples, first_slot, end_slot, tables, spectrum);
  }
#endif
  analyse_slots_lanes<baseline_lanes>(samples, first_slot, end_slot, tables, spectrum);
}

void analyse_frame(const double samples[kAnalysisSpan], const constant_tables& tables,
                   frame_spectrum& spectrum) {
  // Slot 23 starts at sample 1472 and reads up to 2111, so the span must be filled that far.
  analyse_slots(samples, 0, kSlotsPerFrame, tables, spectrum);
}

}  // namespace tavr::joc
