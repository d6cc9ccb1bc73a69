// The JOC object renderer written plainly; see plain_joc.h.
#include "plain_joc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavr_plain {
namespace {

// Turns five input channels and an optional LFE channel into fifteen object signals, one frame of
// 1536 samples at a time. The input stage applies gain and splits the channels into 64 bands by 24
// slots in input_spectra_; channels 3 and 4 are then phase shifted in place. For an object whose
// mask bit is set, build_object sums the five spectra under interpolated gains into
// object_spectrum_, and synthesise_slot turns that back into samples. Filter histories, the last
// gain and the last coefficients carry over from frame to frame, so frames must arrive in stream
// order, with reset between unrelated streams.
constexpr int kHalfWindow = 320;

// The prototype window's first half, P[0] to P[320], single-precision values.
constexpr float kPrototypeHalf[kHalfWindow + 1] = {
    0.0f, 0.00019903187f, 0.00024947626f, 0.00030217695f, 0.000354846f, 0.0004058916f,
    0.0004546408f, 0.000501268f, 0.00054649584f, 0.0005912074f, 0.0006361178f, 0.00068160606f,
    0.0007277257f, 0.0007743418f, 0.00082129904f, 0.00086853636f, 0.00091610715f, 0.0009641168f,
    0.0010126305f, 0.0010616053f, 0.0011108826f, 0.0011602369f, 0.0012094489f, 0.0012583628f,
    0.0013069024f, 0.0013550463f, 0.0014027846f, 0.0014500867f, 0.0014968989f, 0.0015431708f,
    0.001588889f, 0.0016340982f, 0.0016788924f, 0.0017233812f, 0.0017676512f, 0.001811742f,
    0.0018556506f, 0.0018993609f, 0.0019428766f, 0.0019862417f, 0.0020295342f, 0.0020728407f,
    0.0021162292f, 0.002159738f, 0.002203393f, 0.0022472397f, 0.002291374f, 0.002335946f,
    0.002381133f, 0.0024270867f, 0.002473892f, 0.0025215503f, 0.002570014f, 0.0026192442f,
    0.002669266f, 0.0027201772f, 0.0027720889f, 0.0028250094f, 0.0028787164f, 0.002932677f,
    0.0029860674f, 0.003037906f, 0.0030872694f, 0.0031335193f, 0.0031764607f, 0.0032163742f,
    0.0032539025f, 0.0032898379f, 0.0033248733f, 0.0033594077f, 0.003393454f, 0.0034266682f,
    0.003458466f, 0.0034881711f, 0.0035151413f, 0.0035388274f, 0.0035587677f, 0.0035745392f,
    0.003585698f, 0.0035917433f, 0.0035921168f, 0.0035862282f, 0.0035734929f, 0.0035533567f,
    0.0035253004f, 0.003488824f, 0.0034434232f, 0.0033885683f, 0.0033236993f, 0.0032482317f,
    0.003161569f, 0.0030631137f, 0.002952271f, 0.002828442f, 0.002691016f, 0.002539366f,
    0.0023728486f, 0.0021908141f, 0.0019926182f, 0.0017776311f, 0.0015452422f, 0.001294856f,
    0.0010258856f, 0.00073774566f, 0.00042984966f, 0.000101611375f, -0.00024754938f, -0.00061819726f,
    -0.001010876f, -0.0014261082f, -0.0018643927f, -0.0023262077f, -0.0028120137f, -0.0033222525f,
    -0.0038573444f, -0.0044176783f, -0.0050036046f, -0.0056154225f, -0.006253382f, -0.0069176913f,
    -0.007608537f, -0.008326113f, -0.009070652f, -0.009842434f, -0.010641784f, -0.011469035f,
    -0.012324465f, -0.013208229f, -0.014120301f, 0.015060452f, 0.016028248f, 0.017023105f,
    0.01804436f, 0.019091327f, 0.020163354f, 0.021259822f, 0.02238013f, 0.023523651f,
    0.024689682f, 0.025877414f, 0.027085919f, 0.028314168f, 0.029561035f, 0.030825328f,
    0.03210579f, 0.033401083f, 0.034709793f, 0.036030397f, 0.03736127f, 0.038700674f,
    0.04004678f, 0.04139767f, 0.042751342f, 0.044105727f, 0.045458663f, 0.04680789f,
    0.048151065f, 0.04948575f, 0.050809424f, 0.05211947f, 0.053413205f, 0.05468785f,
    0.055940557f, 0.05716837f, 0.058368254f, 0.059537098f, 0.060671706f, 0.06176882f,
    0.06282511f, 0.0638372f, 0.06480165f, 0.06571495f, 0.066573545f, 0.06737381f,
    0.06811211f, 0.06878474f, 0.06938798f, 0.069918066f, 0.0703712f, 0.07074356f,
    0.071031265f, 0.071230456f, 0.07133724f, 0.07134774f, 0.0712581f, 0.07106444f,
    0.07076289f, 0.07034954f, 0.069820456f, 0.06917173f, 0.068399444f, 0.06749978f,
    0.066468984f, 0.06530343f, 0.06399959f, 0.06255405f, 0.06096343f, 0.059224434f,
    0.057333782f, 0.055288248f, 0.05308465f, 0.05071989f, 0.048190985f, 0.045495056f,
    0.042629346f, 0.03959123f, 0.036378197f, 0.03298786f, 0.02941797f, 0.0256664f,
    0.02173118f, 0.017610487f, 0.013302664f, 0.008806217f, 0.004119816f, -0.00075770385f,
    -0.005827337f, -0.011089906f, -0.016546056f, -0.022196246f, -0.028040756f, -0.034079667f,
    -0.04031287f, -0.046740074f, -0.053360764f, -0.060174245f, -0.067179605f, -0.07437573f,
    -0.08176127f, -0.0893347f, -0.09709423f, -0.10503791f, -0.113163546f, -0.12146873f,
    -0.12995084f, -0.13860704f, -0.1474343f, -0.15642932f, -0.16558863f, -0.17490856f,
    -0.18438517f, -0.19401434f, -0.20379174f, -0.21371283f, -0.22377284f, -0.23396681f,
    -0.2442896f, -0.25473583f, -0.26529995f, -0.2759762f, -0.28675866f, -0.29764125f,
    -0.30861768f, -0.31968153f, -0.33082622f, -0.342045f, -0.35333094f, 0.364677f,
    0.37607598f, 0.38752046f, 0.39900294f, 0.41051584f, 0.42205137f, 0.43360174f,
    0.44515896f, 0.45671502f, 0.46826184f, 0.4797912f, 0.49129492f, 0.50276464f,
    0.514192f, 0.5255686f, 0.53688604f, 0.5481359f, 0.5593096f, 0.5703988f,
    0.581395f, 0.5922896f, 0.60307443f, 0.6137409f, 0.62428075f, 0.6346856f,
    0.64494723f, 0.65505755f, 0.66500837f, 0.6747917f, 0.68439966f, 0.69382447f,
    0.7030584f, 0.71209395f, 0.72092366f, 0.7295403f, 0.7379366f, 0.74610573f,
    0.75404084f, 0.76173526f, 0.76918256f, 0.7763765f, 0.783311f, 0.7899802f,
    0.7963784f, 0.8025002f, 0.80834043f, 0.81389403f, 0.81915635f, 0.8241228f,
    0.8287892f, 0.83315146f, 0.8372059f, 0.840949f, 0.8443775f, 0.8474886f,
    0.8502794f, 0.85274756f, 0.85489106f, 0.85670793f, 0.8581967f, 0.8593559f,
    0.86018467f, 0.86068225f, 0.8608481f,
};

// Band-0 filter of the phase shift, taps 0 to 10 (taps 11 to 20 mirror them).
constexpr float kBand0Real[11] = {0.001399604f, 0.0038391508f, 0.0075126425f, 0.012419374f,
                                  0.018367428f, 0.024970163f,  0.03167901f,   0.037850004f,
                                  0.042834125f, 0.046075616f,  0.04720012f};
// Taps 0 to 9 are mirrored around tap 10, so 11 stored values describe 21 taps.
constexpr float kBand0Imag[11] = {-0.00062425504f, -0.0019234687f, -0.004265465f, -0.008168308f,
                                  -0.014327201f,   -0.02375986f,   -0.037572328f, -0.055775695f,
                                  -0.07568277f,    -0.09172472f,   -0.5979374f};

// First filter-bank band of each parameter band, per supported band count.
struct band_map_source {
  // Number of valid entries in first_bands; the rest of that array is zero filled and must not be
  // read as band starts.
  int count;
  int first_bands[23];
};
// A parameter band runs up to the start of the next one, and the last runs to band 63. A band
// count outside this list leaves its entry of band_maps_ empty, and build_object indexes that
// entry without a check, so num_bands must hold one of these counts.
constexpr band_map_source kBandMapSources[] = {
    {1, {0}},
    {3, {0, 3, 15}},
    {5, {0, 1, 3, 9, 35}},
    {7, {0, 1, 2, 4, 8, 14, 23}},
    {9, {0, 1, 2, 3, 6, 7, 9, 12, 14}},
    {12, {0, 1, 2, 3, 4, 6, 8, 11, 14, 18, 23, 35}},
    {15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 20, 26}},
    {23, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 23, 26, 30, 35, 41, 48}},
};

// The 640-value window has ten rows of 64. A slot adds to its own output and to the nine slots
// that follow, hence nine pending sums per sample position.
constexpr int kSynthesisStates = 9;
constexpr int kSynthesisRows = 10;
// Cancels the starting input gain of 0.0625, since 16 times 0.0625 is 1.
constexpr double kObjectOutputGain = 16.0;
// Must agree with the factor 0.00390625, which is 1/256, in run_input_stage. The ramp covers the
// first four slots of a frame.
constexpr int kRampSamples = 256;
// Must divide kSlots and be no larger than kPhaseDelaySlots; 24 slots make six groups.
constexpr int kPhaseGroup = 4;

// Limits to the range -1 to 1. A NaN fails both comparisons and passes through.
double clip(double v) { return v < -1.0 ? -1.0 : std::min(v, 1.0); }

}  // namespace

// Computes the constant tables once. The prototype must be complete before the synthesis window is
// derived from it, and reset touches none of the tables.
plain_joc_renderer::plain_joc_renderer()
    : previous_coefficients_(kObjects * kInputChannels * kBands, 0.0),
      input_spectra_(kInputChannels) {
  for (int i = 0; i < kBands; ++i) {
    int reversed = 0;
    for (int bit = 0; bit < 6; ++bit) {
      // Mirrors the six index bits: 6 is 000110 and becomes 011000, which is 24.
      if (i & (1 << bit)) reversed |= 1 << (5 - bit);
    }
    bit_reversal_[i] = static_cast<uint8_t>(reversed);
  }
  for (int j = 0; j < kBands / 2; ++j) {
    // The factor 0.015625 is 1/64, so entry j is the unit vector at minus j/64 of a turn. Half a
    // turn of entries is enough for the radix-2 stages.
    const double a = j * (-6.283185307179586) * 0.015625;
    twiddles_[j] = {std::cos(a), std::sin(a)};
  }
  for (int i = 0; i < kBands; ++i) {
    // The angle is i times pi/128. The factor 0.5 is built in here, and synthesise_slot makes up
    // for it by doubling the FFT result.
    half_sine_[i] = 0.5 * std::sin(i * 3.141592653589793 * 0.0078125);
    half_cosine_[i] = 0.5 * std::cos(i * 3.141592653589793 * 0.0078125);
  }
  for (int i = 0; i <= kHalfWindow; ++i) prototype_[i] = kPrototypeHalf[i];
  // The second half mirrors the first around index 320, so P[321] equals P[319].
  for (int i = kHalfWindow + 1; i <= kWindowLength; ++i) prototype_[i] = prototype_[kWindowLength - i];
  // The stored prototype changes sign abruptly after indices 128 and 256. The analysis reads
  // blocks that start at index 1, so 384 and 512 close a block and need the sign of the values
  // before them, which mirroring alone gets wrong. These two lines must follow the mirroring.
  prototype_[384] = -prototype_[256];
  prototype_[512] = -prototype_[128];
  for (int i = 0; i < kWindowLength; ++i) synthesis_window_[i] = prototype_[i];
  // The synthesis reads blocks that start at index 0, so these four indices open a block instead
  // of closing one and need the opposite sign. P[128] is about -0.0141, and its synthesis value
  // becomes +0.0141 to match P[129].
  for (int i : {128, 256, 384, 512}) synthesis_window_[i] = -prototype_[i];
  for (int j = 0; j < kSlots; ++j) {
    // Slot 0 already moves by 1/24 and slot 23 lands on 1, so a frame ends exactly on its new
    // coefficient.
    one_point_ramp_[j] = (j + 1) / 24.0;
    // Both halves climb from 1/12 to 1, reaching it at slots 11 and 23.
    two_point_ramp_[j] = j < 12 ? (j + 1) / 12.0 : (j - 11) / 12.0;
  }
  for (const band_map_source& source : kBandMapSources) {
    std::vector<uint8_t>& map = band_maps_[source.count];
    map.assign(kBands, 0);
    for (int p = 0; p < source.count; ++p) {
      // With three parameter bands, filter-bank bands 0 to 2 map to 0, 3 to 14 map to 1, and 15 to
      // 63 map to 2.
      const int end = p + 1 < source.count ? source.first_bands[p + 1] : kBands;
      for (int k = source.first_bands[p]; k < end; ++k) map[k] = static_cast<uint8_t>(p);
    }
  }
  reset();
}

// Zeroed coefficients make an interpolated object fade in from silence in its first frame, and the
// gain returns to the value a new renderer has.
void plain_joc_renderer::reset() {
  for (auto& s : analysis_samples_) s.fill(0.0);
  for (auto& d : input_delay_) d.fill(0.0f);
  previous_gain_ = 0.0625f;
  for (phase_shift_state& p : phase_shift_) p = phase_shift_state{};
  lfe_delay_.fill(0.0);
  std::fill(previous_coefficients_.begin(), previous_coefficients_.end(), 0.0);
  for (auto& object : synthesis_state_) {
    for (auto& position : object) position.fill(0.0);
  }
  for (spectrum& s : input_spectra_) s = spectrum{};
}

// Forward 64-point FFT, radix 2, decimation in time, in place.
void plain_joc_renderer::fft(complex* x) const {
  for (int i = 0; i < kBands; ++i) {
    // Swapping just when the partner index is larger handles a pair once; a second swap would undo
    // the first.
    if (bit_reversal_[i] > i) std::swap(x[i], x[bit_reversal_[i]]);
  }
  for (int length = 2; length <= kBands; length *= 2) {
    const int half = length / 2;
    const int stride = kBands / length;
    for (int g = 0; g < kBands; g += length) {
      for (int j = 0; j < half; ++j) {
        // Shorter stages step through the same table more coarsely. At length 8 the stride is 8,
        // so j = 1 uses entry 8, an eighth of a turn.
        const complex w = twiddles_[j * stride];
        const complex u = x[g + half + j];
        const complex t = {w.re * u.re - w.im * u.im, w.re * u.im + w.im * u.re};
        // Kept in a copy because both outputs need the old value and the first write must not
        // disturb the second.
        const complex top = x[g + j];
        x[g + half + j] = {top.re - t.re, top.im - t.im};
        x[g + j] = {top.re + t.re, top.im + t.im};
      }
    }
  }
}

// Slides the channel's 640-sample history by one slot, then windows, folds and transforms it into
// one slot of all 64 bands. Slots must come in time order, as the history is shared between calls.
void plain_joc_renderer::analyse_slot(int channel, const float* block, int slot) {
  std::array<double, kWindowLength>& s = analysis_samples_[channel];
  std::memmove(s.data(), s.data() + kSlotSamples, (kWindowLength - kSlotSamples) * sizeof(double));
  for (int n = 0; n < kSlotSamples; ++n) s[kWindowLength - kSlotSamples + n] = block[n];

  double w[2 * kBands];
  for (int n = 0; n < 2 * kBands; ++n) {
    // Folds 640 samples to 128 by summing five products that lie 128 samples apart. The +1 shifts
    // the prototype index, so P[1] to P[640] are used and P[0] is not.
    double sum = s[n] * prototype_[n + 1];
    for (int j = 1; j < 5; ++j) sum += s[n + 128 * j] * prototype_[n + 128 * j + 1];
    w[n] = sum;
  }
  complex v[kBands];
  for (int n = 0; n < kBands; ++n) {
    const double a = w[63 - n];
    const double b = w[127 - n];
    // Packs the 128 real values into 64 complex ones, a + ib, and multiplies by half_sine + i
    // half_cosine, so a 64-point FFT suffices.
    v[n] = {a * half_sine_[n] - b * half_cosine_[n], b * half_sine_[n] + a * half_cosine_[n]};
  }
  fft(v);
  spectrum& out = input_spectra_[channel];
  for (int j = 0; j < kBands / 2; ++j) {
    // Even bands come from the lower FFT bins, conjugated, and odd bands from the upper bins in
    // reverse. Bin 0 gives band 0, bin 63 gives band 1, bin 1 gives band 2. The factor 1/64
    // offsets the growth of the FFT.
    out[2 * j][slot] = {v[j].re * 0.015625, -v[j].im * 0.015625};
    out[2 * j + 1][slot] = {v[63 - j].re * 0.015625, v[63 - j].im * 0.015625};
  }
}

// Turns one slot of 64 bands into 64 samples. The object's pending sums carry the overlap, so its
// slots must be run in order.
void plain_joc_renderer::synthesise_slot(const spectrum& y, int slot, int object, double* out) {
  complex z[kBands];
  for (int n = 0; n < kBands / 2; ++n) {
    // Undoes the band order of analyse_slot: even bands go in conjugated from the bottom, odd
    // bands unchanged from the top.
    z[n] = {y[2 * n][slot].re, -y[2 * n][slot].im};
    z[63 - n] = y[2 * n + 1][slot];
  }
  fft(z);
  auto& state = synthesis_state_[object];
  for (int n = 0; n < kSlotSamples; ++n) {
    const double fr = 2.0 * z[n].re;
    const double fi = 2.0 * z[n].im;
    const double a = fr * half_cosine_[n] + fi * half_sine_[n];
    const double b = fi * half_cosine_[n] - fr * half_sine_[n];
    std::array<double, kSynthesisStates>& st = state[n];
    const auto q = [&](int row) { return synthesis_window_[kSlotSamples * row + n]; };
    out[n] = 2.0 * (a * q(0) + st[0]);
    // Pending sums move one slot closer to output while this slot's share is added, with a and b
    // alternating by window row. Ascending t matters: st[t + 1] must still hold the value from the
    // previous slot when it is read.
    for (int t = 0; t < kSynthesisStates - 1; ++t) st[t] = (t % 2 == 0 ? b : a) * q(t + 1) + st[t + 1];
    st[kSynthesisStates - 1] = b * q(kSynthesisRows - 1);
  }
}

// Applies the gain, delays channels 0 to 2 and analyses the result slot by slot.
void plain_joc_renderer::run_input_stage(int channel, const float* pcm, float start_gain,
                                         float target_gain) {
  const float step = (target_gain - start_gain) * 0.00390625f;
  const float* in = pcm + channel * kFrameSamples;
  for (int slot = 0; slot < kSlots; ++slot) {
    float block[kSlotSamples];
    for (int i = 0; i < kSlotSamples; ++i) {
      const int n = slot * kSlotSamples + i;
      // The ramp starts at exactly start_gain on sample 0. Going from 0.0625 to 0.125, sample 128
      // gets 0.09375, and from sample 256 on the target applies.
      const float gain = (start_gain != target_gain && n < kRampSamples)
                             ? static_cast<float>(n) * step + start_gain
                             : target_gain;
      block[i] = in[n] * gain;
    }
    // The delay of 640 samples is ten slots, the same as the ten-slot delay that run_phase_shift
    // gives channels 3 and 4, so the five channels stay aligned.
    if (channel < 3) {
      std::array<float, kInputDelay>& line = input_delay_[channel];
      float leaving[kSlotSamples];
      // The oldest samples must be copied out before the move overwrites them.
      std::memcpy(leaving, line.data(), sizeof leaving);
      std::memmove(line.data(), line.data() + kSlotSamples, (kInputDelay - kSlotSamples) * sizeof(float));
      std::memcpy(line.data() + kInputDelay - kSlotSamples, block, sizeof block);
      std::memcpy(block, leaving, sizeof block);
    }
    analyse_slot(channel, block, slot);
  }
}

// Replaces the spectrum of channel 3 or 4 by a delayed copy turned by a quarter turn, with a
// filter of its own for band 0. Needs the channel's analysis for the whole frame to be finished.
void plain_joc_renderer::run_phase_shift(int channel) {
  phase_shift_state& state = phase_shift_[channel - 3];
  spectrum& channel_spectrum = input_spectra_[channel];
  for (int group = 0; group < kSlots / kPhaseGroup; ++group) {
    complex scratch[kPhaseGroup][kBands];
    for (int j = 0; j < kPhaseGroup; ++j) {
      for (int k = 0; k < kBands; ++k) {
        complex& x = channel_spectrum[k][kPhaseGroup * group + j];
        // Saves the input, since the next lines overwrite it and both the delay line and the
        // band-0 filter still need it.
        scratch[j][k] = x;
        const complex row = state.slot_delay[j][k];
        // Multiplies the value from ten slots earlier by -i.
        x = {row.im, -row.re};
      }
    }
    // Twenty past values followed by the four new ones. Slot j filters u[j] to u[j + 20], whose
    // middle tap is ten slots old, matching the delay of the other bands.
    complex u[kBand0Taps - 1 + kPhaseGroup];
    for (int k = 0; k < kBand0Taps - 1; ++k) u[k] = state.band0_history[k];
    for (int j = 0; j < kPhaseGroup; ++j) u[kBand0Taps - 1 + j] = scratch[j][0];
    for (int j = 0; j < kPhaseGroup; ++j) {
      double re = 0.0;
      double im = 0.0;
      for (int k = 0; k < kBand0Taps; ++k) {
        // Folds the mirrored taps: k = 12 uses stored tap 8.
        const int tap = k <= 10 ? k : 20 - k;
        const double hr = kBand0Real[tap];
        const double hi = kBand0Imag[tap];
        re += hr * u[j + k].re - hi * u[j + k].im;
        im += hi * u[j + k].re + hr * u[j + k].im;
      }
      // Overwrites the band-0 value that the quarter turn wrote above, so this has to come second.
      channel_spectrum[0][kPhaseGroup * group + j] = {2.0 * re, 2.0 * im};
    }
    for (int k = 0; k < kBand0Taps - 1; ++k) state.band0_history[k] = u[k + kPhaseGroup];
    // Row 0 is the oldest slot. Copying upwards in r is sound because the source rows have not
    // been written yet.
    for (int r = 0; r < kPhaseDelaySlots - kPhaseGroup; ++r) state.slot_delay[r] = state.slot_delay[r + kPhaseGroup];
    for (int j = 0; j < kPhaseGroup; ++j) {
      for (int k = 0; k < kBands; ++k) state.slot_delay[kPhaseDelaySlots - kPhaseGroup + j][k] = scratch[j][k];
    }
  }
}

// Writes the LFE, delayed by 1217 samples, to the first output row. A null pointer leaves that row
// and the delay line as they are.
void plain_joc_renderer::run_lfe_path(const float* lfe, float output_scale, float* output) {
  if (lfe == nullptr) return;
  // The first 1217 samples come from the previous call and the remaining 319 from this frame. The
  // line stores unclipped values; clipping comes before scaling.
  for (int n = 0; n < kLfeDelay; ++n) output[n] = static_cast<float>(clip(lfe_delay_[n])) * output_scale;
  for (int n = kLfeDelay; n < kFrameSamples; ++n) {
    output[n] = static_cast<float>(clip(lfe[n - kLfeDelay])) * output_scale;
  }
  for (int k = 0; k < kLfeDelay; ++k) lfe_delay_[k] = lfe[kFrameSamples - kLfeDelay + k];
}

// Mixes the five input spectra into object_spectrum_. The matrix is laid out as
// [point][channel][parameter band] with 23 bands per row even when fewer are in use.
void plain_joc_renderer::build_object(int object, int bands, int points, int slope, int offset0,
                                      int offset1, const double* object_matrix) {
  // This buffer is shared by the objects in turn, and the loop below adds to it.
  object_spectrum_ = spectrum{};
  const std::vector<uint8_t>& map = band_maps_[bands];
  for (int c = 0; c < kInputChannels; ++c) {
    for (int k = 0; k < kBands; ++k) {
      const int p = map[k];
      double& previous = previous_coefficients_[(object * kInputChannels + c) * kBands + k];
      // d is where the last frame ended, e the first data point and f the second, which equals e
      // when there is just one.
      const double d = previous;
      const double e = object_matrix[c * kMaxParameterBands + p];
      const double f =
          points == 2 ? object_matrix[(kInputChannels + c) * kMaxParameterBands + p] : e;
      double g[kSlots];
      for (int j = 0; j < kSlots; ++j) {
        if (slope == 0 && points == 1) {
          const double t = one_point_ramp_[j];
          g[j] = (1 - t) * d + t * e;
        } else if (slope == 0 && j < 12) {
          const double t = two_point_ramp_[j];
          g[j] = (1 - t) * d + t * e;
        } else if (slope == 0) {
          const double t = two_point_ramp_[j];
          g[j] = (1 - t) * e + t * f;
        } else {
          // Stepped mode: with offset0 = 6, slots 0 to 5 keep the old coefficient and slot 6
          // switches to e.
          g[j] = j < offset0 ? d : e;
          if (points == 2 && j >= offset1) g[j] = f;
        }
      }
      for (int j = 0; j < kSlots; ++j) {
        const complex x = input_spectra_[c][k][j];
        complex& sum = object_spectrum_[k][j];
        sum.re += g[j] * x.re;
        sum.im += g[j] * x.im;
      }
      // Stores the gain actually reached in the last slot, so the next frame continues from there
      // even if a step offset lies beyond the frame.
      previous = g[kSlots - 1];
    }
  }
}

// Output holds sixteen rows of 1536 samples: the LFE, then the objects in index order.
void plain_joc_renderer::process(const float* pcm, const float* lfe, uint32_t object_mask,
                                 const uint8_t* num_bands, const uint8_t* n_dpoints,
                                 const uint8_t* slope_idx, const uint8_t* offset_ts,
                                 const double* matrix, double clipgain, float phase_new,
                                 float output_scale, float* output) {
  // Rows that nothing writes later, such as those of unselected objects, stay silent.
  std::fill(output, output + (kObjects + 1) * kFrameSamples, 0.0f);
  for (int c = 0; c < kInputChannels; ++c) run_input_stage(c, pcm, previous_gain_, phase_new);
  // Updated after the channel loop because the five channels must ramp from the same starting
  // gain.
  previous_gain_ = phase_new;
  run_phase_shift(3);
  run_phase_shift(4);
  run_lfe_path(lfe, output_scale, output);
  for (int i = 0; i < kObjects; ++i) {
    // A skipped object keeps its coefficients and pending sums unchanged, so it resumes from them
    // when it is selected again.
    if ((object_mask & (1u << i)) == 0) continue;
    build_object(i, num_bands[i], n_dpoints[i], slope_idx[i], offset_ts[2 * i], offset_ts[2 * i + 1],
                 matrix + i * 2 * kInputChannels * kMaxParameterBands);
    float* out = output + (1 + i) * kFrameSamples;
    for (int slot = 0; slot < kSlots; ++slot) {
      double y[kSlotSamples];
      synthesise_slot(object_spectrum_, slot, i, y);
      for (int n = 0; n < kSlotSamples; ++n) {
        // Clipping to full scale comes first, so clipgain and output_scale set the final peak
        // level.
        const double clipped = clip(kObjectOutputGain * y[n]) * clipgain;
        out[slot * kSlotSamples + n] = static_cast<float>(clipped) * output_scale;
      }
    }
  }
}

}  // namespace tavr_plain
