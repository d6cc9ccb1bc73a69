// Phase shift of input channels 3 and 4: -90 degrees and a ten-slot delay in
// every band, with a 21-tap complex filter along the slots in band 0.
#include <cstring>

#include "joc/filter_bank.h"
#include "joc/frame_stages.h"

namespace tavr::joc {
namespace {

constexpr int kDelaySlots = 10;
constexpr int kBand0Taps = 21;
constexpr int kBand0History = kBand0Taps - 1;
constexpr int kHalfTaps = 11;  // h is symmetric about tap 10

static_assert(sizeof(phase_shift_state::slot_delay) / sizeof(phase_shift_state::slot_delay[0]) ==
              kDelaySlots);
static_assert(sizeof(phase_shift_state::band0_history) / sizeof(complex_value) == kBand0History);

// Single-precision values, widened to double.
constexpr float kBand0Real[kHalfTaps] = {0.001399604f, 0.0038391508f, 0.0075126425f, 0.012419374f,
                                         0.018367428f, 0.024970163f,  0.03167901f,   0.037850004f,
                                         0.042834125f, 0.046075616f,  0.04720012f};
constexpr float kBand0Imag[kHalfTaps] = {
    -0.00062425504f, -0.0019234687f, -0.004265465f, -0.008168308f, -0.014327201f, -0.02375986f,
    -0.037572328f,   -0.055775695f,  -0.07568277f,  -0.09172472f,  -0.5979374f};

constexpr int half_tap(int k) { return k < kHalfTaps ? k : kBand0Taps - 1 - k; }

complex_value band0_filter_output(const complex_value* u) {
  double re = 0.0;
  double im = 0.0;
  for (int k = 0; k < kBand0Taps; ++k) {
    const double ha = kBand0Real[half_tap(k)];
    const double hb = kBand0Imag[half_tap(k)];
    re += ha * u[k].re - hb * u[k].im;
    im += hb * u[k].re + ha * u[k].im;
  }
  return {2.0 * re, 2.0 * im};
}

// Band by band, each band's 24 slots in one pass, instead of four slots of
// every band at a time: bands above 0 only move and negate values, and band
// 0's output at each slot sums the same 21 products in the same order.
void shift_band(phase_shift_state& state, band_slots& band, int k) {
  const band_slots input = band;
  for (int l = 0; l < kDelaySlots; ++l) {
    const complex_value delayed = state.slot_delay[l][k];
    band.re[l] = delayed.im;  // -i times the value ten slots back
    band.im[l] = -delayed.re;
  }
  for (int l = kDelaySlots; l < kSlotsPerFrame; ++l) {
    band.re[l] = input.im[l - kDelaySlots];
    band.im[l] = -input.re[l - kDelaySlots];
  }
  for (int r = 0; r < kDelaySlots; ++r) {
    const int l = kSlotsPerFrame - kDelaySlots + r;
    state.slot_delay[r][k] = {input.re[l], input.im[l]};
  }
  if (k != 0) return;
  complex_value u[kBand0History + kSlotsPerFrame];
  std::memcpy(u, state.band0_history, sizeof state.band0_history);
  for (int l = 0; l < kSlotsPerFrame; ++l) u[kBand0History + l] = {input.re[l], input.im[l]};
  for (int l = 0; l < kSlotsPerFrame; ++l) {
    const complex_value filtered = band0_filter_output(u + l);
    band.re[l] = filtered.re;
    band.im[l] = filtered.im;
  }
  std::memcpy(state.band0_history, u + kSlotsPerFrame, sizeof state.band0_history);
}

}  // namespace

void shift_input_channel(renderer_engine& engine, int channel) {
  phase_shift_state& state = engine.state.phase_shift[channel - kFirstShiftedChannel];
  frame_spectrum& spectrum = engine.state.input_spectra[channel];
  for (int k = 0; k < kBands; ++k) shift_band(state, spectrum[k], k);
}

void apply_phase_shift_filter(renderer_engine& engine) {
  for (int c = kFirstShiftedChannel; c < kInputChannels; ++c) {
    shift_input_channel(engine, c);
  }
}

}  // namespace tavr::joc
