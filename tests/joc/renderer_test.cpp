// The JOC object renderer frame by frame: timing, reconstruction, input gain,
// interpolation, phase shift, LFE path, output conversion, state and reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "joc/filter_bank.h"
#include "joc/frame_stages.h"
#include "joc/input_stage.h"
#include "joc/lane_vector.h"
#include "joc/output_conversion.h"
#include "joc/test_frame.h"
#include "joc/upmix.h"

namespace tavr::joc {
namespace {

using testing::fill_noise;
using testing::renderer_handle;
using testing::same_bits;
using testing::test_frame;

// Runs the object renderer frame by frame through a handle and a reusable frame fixture, and also
// calls single stages directly on the engine with state set by hand. What the engine carries from
// frame to frame (input gain, matrix coefficients, filter and delay histories) lives in the
// handle, so tests of continuity reuse one handle and tests of start-up take a new one. Expected
// values come from closed formulas, from a second rendering or from a slot-by-slot reference. Most
// checks are exact or bitwise; the whole-chain signal tests use an error ratio or a tolerance.
constexpr int kLatency = 1217;

// Energy ratio of (actual - expected) to expected, in dB, over [from, to).
double error_db(const std::vector<float>& actual, const std::vector<double>& expected, int from,
                int to) {
  double error = 0.0;
  double signal = 0.0;
  for (int n = from; n < to; ++n) {
    error += (actual[n] - expected[n]) * (actual[n] - expected[n]);
    signal += expected[n] * expected[n];
  }
  // The result is an energy ratio: -70 dB means an error energy of 1e-7 of the signal. A silent
  // reference divides by zero and gives infinity or NaN, and neither passes the callers' "less
  // than" checks.
  return 10.0 * std::log10(error / signal);
}

// Object 0 of several frames, concatenated.
struct stream {
  std::vector<double> input;  // input channel `source`, concatenated
  std::vector<float> object;  // output channel 1, concatenated
};

// Object 0 takes input channel `source` with gain 1 (step at slot 0: no ramp).
stream render_identity(int source, int frames, float phase_new,
                       void (*fill)(float*, int frame) = nullptr) {
  // One renderer serves all the frames, so its histories run on and sample n of the joined output
  // belongs to the same stream position as sample n of the joined input.
  renderer_handle renderer;
  test_frame f;
  f.activate(0, 23, 1, 1);
  f.set_gain(0, source, 1.0);
  f.phase_new = phase_new;
  stream s;
  for (int frame = 0; frame < frames; ++frame) {
    if (fill != nullptr) {
      fill(f.channel(source), frame);
    } else {
      // The third argument changes with the frame, so a repeated or swapped frame would show up in
      // the comparison.
      fill_noise(f.channel(source), kFrameSamples, 100 + frame, 0.5f);
    }
    // The non-fatal form is needed here, because the ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(f.process(renderer), 0);
    s.input.insert(s.input.end(), f.channel(source), f.channel(source) + kFrameSamples);
    s.object.insert(s.object.end(), f.out(1), f.out(1) + kFrameSamples);
  }
  return s;
}

TEST(JocTiming, ImpulseOnChannel0ReachesTheAnalysisInSlot10) {
  renderer_handle renderer;
  test_frame f;
  f.channel(0)[0] = 1.0f;
  ASSERT_EQ(f.process(renderer), 0);
  const frame_spectrum& spectrum = renderer.engine().state.input_spectra[0];
  for (int l = 0; l <= 10; ++l) {
    double energy = 0.0;
    for (int k = 0; k < kBands; ++k)
      energy += spectrum[k].re[l] * spectrum[k].re[l] + spectrum[k].im[l] * spectrum[k].im[l];
    // The impulse sits on the very first sample and all before it is zero, so slots 0 to 9 must be
    // exactly zero. This ten-slot head start matches the ten slots that the phase-shift filter
    // later adds to channel 3.
    if (l < 10) {
      EXPECT_EQ(energy, 0.0) << "slot " << l;
    } else {
      EXPECT_GT(energy, 0.0);
    }
  }
}

TEST(JocTiming, ImpulseOnChannel3ReachesTheAnalysisInSlot0) {
  renderer_handle renderer;
  renderer_engine& engine = renderer.engine();
  test_frame f;
  f.channel(3)[0] = 1.0f;
  // The stage is called without a full frame, so the input pointer must be set by hand first.
  engine.frame.input = f.pcm.data();
  analyse_input_channel(engine, 3);  // before the phase-shift filter delays it
  double energy = 0.0;
  for (int k = 0; k < kBands; ++k) energy += std::fabs(engine.state.input_spectra[3][k].re[0]);
  EXPECT_GT(energy, 0.0);
}

// An impulse comes out of an object 1217 samples later, through channel 0
// (time-domain delay) and channel 3 (spectral delay).
TEST(JocTiming, ImpulseComesOutOfTheObject1217SamplesLater) {
  constexpr int kAt = 300;
  for (const int source : {0, 3}) {
    // The impulse falls in the middle frame: the one before it runs in the new renderer, and the
    // one after it leaves room for the delayed peak. The default gain is used, so the input gain
    // does not ramp.
    const stream s = render_identity(source, 3, kDefaultGain, [](float* x, int frame) {
      for (int n = 0; n < kFrameSamples; ++n) x[n] = 0.0f;
      if (frame == 1) x[kAt] = 0.5f;
    });
    int peak = 0;
    for (int n = 0; n < static_cast<int>(s.object.size()); ++n) {
      // The strict comparison keeps the earliest of equal peaks. Silent output leaves the peak at
      // 0, which fails both position checks.
      if (std::fabs(s.object[n]) > std::fabs(s.object[peak])) peak = n;
    }
    if (source == 0) {
      EXPECT_EQ(peak, kFrameSamples + kAt + kLatency);
      // The default gain times the output factor 16 comes to about 1, so the 0.5 impulse keeps its
      // height.
      EXPECT_NEAR(s.object[peak], 0.5, 0.01);
    } else {
      // -90 degrees turn the impulse into an odd response around the same instant.
      EXPECT_NEAR(peak, kFrameSamples + kAt + kLatency, 2) << "channel 3";
    }
  }
}

TEST(JocReconstruction, IdentityUpmixReproducesTheInputTimes16PhaseNew) {
  // Differs from the default gain, so the first frame ramps. After that the overall factor is 0.05
  // x 16 = 0.8.
  constexpr float kPhaseNew = 0.05f;
  constexpr int kFrames = 4;
  const stream s = render_identity(0, kFrames, kPhaseNew);
  std::vector<double> expected(s.object.size(), 0.0);
  for (std::size_t n = kLatency; n < expected.size(); ++n) {
    // The product is rounded to single precision before it is widened, as the input gain stage
    // does. Multiplying in double would count that rounding as a reconstruction error.
    expected[n] = static_cast<double>(static_cast<float>(s.input[n - kLatency]) * kPhaseNew) * 16.0;
  }
  // The first frame's gain rise reaches into the second frame through the synthesis window.
  const double db =
      error_db(s.object, expected, kFrameSamples + kFrameSamples / 2, kFrames * kFrameSamples);
  std::printf("identity upmix reconstruction error: %.1f dB\n", db);
  RecordProperty("reconstruction_error_db", std::to_string(db));
  EXPECT_LT(db, -70.0);
}

// A tone through channel 3 comes out turned by -90 degrees.
TEST(JocReconstruction, Channel3IsShiftedByMinus90Degrees) {
  // Bands are 1/128 of the sample rate wide, so band k has its centre at (k + 0.5) / 128. Band 10
  // is well away from band 0, which the phase-shift filter treats differently.
  constexpr double kOmega = 2.0 * 3.141592653589793 * 10.5 / 128.0;  // centre of band 10
  const stream s = render_identity(3, 4, kDefaultGain, [](float* x, int frame) {
    for (int n = 0; n < kFrameSamples; ++n) {
      // The phase is taken from the position in the whole stream, so the tone runs on without a
      // jump at frame borders.
      x[n] = static_cast<float>(0.5 * std::cos(kOmega * (frame * kFrameSamples + n)));
    }
  });
  std::vector<double> expected(s.object.size(), 0.0);
  for (std::size_t n = kLatency; n < expected.size(); ++n) {
    // A cosine turned by -90 degrees is a sine: cos(x - 90) = sin(x).
    expected[n] = 0.5 * std::sin(kOmega * static_cast<double>(n - kLatency));
  }
  // The first two frames are left out because they hold the delay and the onset of the tone, where
  // the filters have not settled.
  const double db = error_db(s.object, expected, 2 * kFrameSamples, 4 * kFrameSamples);
  std::printf("channel 3 tone error against the -90 degree turn: %.1f dB\n", db);
  EXPECT_LT(db, -60.0);
}

TEST(JocInputGain, RampsOverTheFirst256SamplesInSinglePrecision) {
  std::vector<float> pcm(kFrameSamples);
  fill_noise(pcm.data(), kFrameSamples, 3, 1.0f);
  std::vector<float> gained(kFrameSamples);
  const float start = 0.0625f;
  const float target = 0.3f;
  apply_input_gain(pcm.data(), start, target, gained.data());
  // 0.00390625 is 1/256, so the step is the gain change per sample, here about 0.2375 / 256 =
  // 0.00093.
  const float step = (target - start) * 0.00390625f;
  EXPECT_EQ(gained[0], pcm[0] * start);
  EXPECT_EQ(gained[1], pcm[1] * (1.0f * step + start));
  // The last ramp sample is still one step short of the target, at about 0.2991. Sample 256 is the
  // first to get 0.3 itself. The checks are exact, so the order n * step + start matters.
  EXPECT_EQ(gained[255], pcm[255] * (255.0f * step + start));
  for (int n = 256; n < kFrameSamples; ++n) ASSERT_EQ(gained[n], pcm[n] * target) << n;

  // Equal start and target make the step zero, and the ramp part must then give the same bits as a
  // plain product.
  apply_input_gain(pcm.data(), target, target, gained.data());
  for (int n = 0; n < kFrameSamples; ++n) ASSERT_EQ(gained[n], pcm[n] * target) << n;
}

TEST(JocInputGain, EachCallRampsFromThePreviousPhaseNew) {
  renderer_handle renderer;
  renderer_engine& engine = renderer.engine();
  test_frame f;
  f.phase_new = 0.5f;
  ASSERT_EQ(f.process(renderer), 0);
  // After a call the frame still holds the gain its ramp started from, while the state already
  // holds the gain it ended at. The second is the start of the next ramp.
  EXPECT_EQ(engine.frame.ramp_start_gain, kDefaultGain);  // the first call after create
  EXPECT_EQ(engine.state.previous_gain, 0.5f);
  f.phase_new = 0.25f;
  ASSERT_EQ(f.process(renderer), 0);
  EXPECT_EQ(engine.frame.ramp_start_gain, 0.5f);
  ASSERT_EQ(tavr_renderer_reset(renderer), 0);
  EXPECT_EQ(engine.state.previous_gain, kDefaultGain);
}

// Upmix of one object on an engine whose input spectra are set by hand: channel
// 2 carries 1 + 2i in every band and slot, the others nothing, so the object's
// spectrum shows the gains of channel 2 directly.
class JocUpmix : public ::testing::Test {
 protected:
  // Neither the object slot nor the channel is 0, so an index that is dropped or swapped reads
  // other entries and shows.
  static constexpr int kSlot = 4;
  static constexpr int kChannel = 2;

  JocUpmix() {
    for (auto& channel : state().input_spectra) {
      for (band_slots& band : channel) band = {};
    }
    for (band_slots& band : state().input_spectra[kChannel]) {
      for (int j = 0; j < kSlotsPerFrame; ++j) {
        band.re[j] = 1.0;
        band.im[j] = 2.0;
      }
    }
    // Entries the object must not read.
    for (double& v : f.matrix) v = std::numeric_limits<double>::quiet_NaN();
  }

  signal_state& state() { return renderer.engine().state; }

  // Fills in by hand the frame fields for one object and runs the upmix stage alone. The matrix is
  // passed as a pointer into the fixture, so later changes to the gains are seen by the next
  // build. Besides the object spectrum, the stage updates the previous coefficients, which makes
  // the order of builds part of a test.
  void build(uint8_t bands, uint8_t points, uint8_t slope, uint8_t o0, uint8_t o1) {
    f.activate(kSlot, bands, points, slope);
    // Each object slot has a pair of step offsets: the first point's at twice the slot number and
    // the second point's right after it.
    f.offset_ts[2 * kSlot] = o0;
    f.offset_ts[2 * kSlot + 1] = o1;
    frame_parameters& frame = renderer.engine().frame;
    frame.num_bands = f.num_bands;
    frame.n_dpoints = f.n_dpoints;
    frame.slope_idx = f.slope_idx;
    frame.offset_ts = f.offset_ts;
    frame.matrix = f.matrix.data();
    build_object(renderer.engine(), kSlot, object);
  }

  // Gains of every channel of the object's bands that map to parameter band p.
  void set_point(int point, int parameter_bands, double value) {
    for (int c = 0; c < kInputChannels; ++c) {
      for (int p = 0; p < parameter_bands; ++p)
        f.gain(kSlot, point, c, p) = c == kChannel ? value : 0.0;
    }
  }

  // With 1 + 2i at the input, the real part of the output is the gain itself and the imaginary
  // part is twice the gain.
  void expect_gains(int band, const double (&expected)[kSlotsPerFrame], const char* label) {
    const band_slots& built = object[band];
    for (int j = 0; j < kSlotsPerFrame; ++j) {
      ASSERT_EQ(built.re[j], expected[j]) << label << " band " << band << " slot " << j;
      ASSERT_EQ(built.im[j], 2.0 * expected[j]) << label << " band " << band << " slot " << j;
    }
    // The gain of the last slot is what the next frame starts from.
    EXPECT_EQ(state().previous_coefficients[kSlot][kChannel][band], expected[kSlotsPerFrame - 1]);
  }

  renderer_handle renderer;
  test_frame f;
  frame_spectrum object;
};

TEST_F(JocUpmix, InterpolationModes) {
  struct mode_case {
    const char* label;
    uint8_t points, slope, o0, o1;
    // Gives the expected gain at slot j, where d is the gain left by the previous frame, e that of
    // the first point and f that of the second.
    double (*gain)(int j, double d, double e, double f);
  };
  // With d = 0.25 and e = 0.75, the smooth one-point case gives about 0.271 in slot 0 and exactly
  // 0.75 in slot 23. Offsets 24 and 255 lie past the last slot, so the step never happens and 0.25
  // is carried on. With offsets 16 and 8 the gain goes straight from d to f at slot 8 and e never
  // appears, as if the second offset were tested first.
  const mode_case cases[] = {
      {"smooth, one point", 1, 0, 0, 0,
       [](int j, double d, double e, double) {
         const double t = (j + 1) / 24.0;
         return (1 - t) * d + t * e;
       }},
      {"smooth, two points", 2, 0, 0, 0,
       [](int j, double d, double e, double f) {
         if (j < 12) {
           const double t = (j + 1) / 12.0;
           return (1 - t) * d + t * e;
         }
         // Slot 11 has just reached e, so slot 12 is the first step towards f: 11/12 x 0.75 - 1/12
         // x 0.5 = 0.646. Slot 23 ends exactly at f.
         const double t = (j - 11) / 12.0;
         return (1 - t) * e + t * f;
       }},
      {"step at 0", 1, 1, 0, 0, [](int, double, double e, double) { return e; }},
      {"step at 24 keeps the old gain", 1, 1, 24, 0,
       [](int, double d, double, double) { return d; }},
      {"step at 255 keeps the old gain", 1, 1, 255, 0,
       [](int, double d, double, double) { return d; }},
      {"steps at 8 and 16", 2, 1, 8, 16,
       [](int j, double d, double e, double f) { return j < 8 ? d : (j < 16 ? e : f); }},
      {"second step not after the first", 2, 1, 16, 8,
       [](int j, double d, double, double f) { return j < 8 ? d : f; }},
  };
  for (const mode_case& c : cases) {
    // Previous gain 0.25 in every band, then the case's frame.
    for (int k = 0; k < kBands; ++k) state().previous_coefficients[kSlot][kChannel][k] = 0.25;
    set_point(0, 23, 0.75);
    // The second point is filled for one-point cases too. Their expected gains ignore it, so using
    // it by mistake would show.
    set_point(1, 23, -0.5);
    build(23, c.points, c.slope, c.o0, c.o1);
    double expected[kSlotsPerFrame];
    for (int j = 0; j < kSlotsPerFrame; ++j)
      expected[j] = c.gain(j, 0.25, 0.75, c.points == 2 ? -0.5 : 0.75);
    for (int k = 0; k < kBands; ++k) expect_gains(k, expected, c.label);
  }
}

// Bands sharing a parameter band share the gain, but each band keeps its own
// previous coefficient, so a change of band count starts every band from its own.
TEST_F(JocUpmix, BandCountChangeStartsEachBandFromItsOwnGain) {
  // Every parameter band gets its own value, so the gain found in a band tells which parameter
  // band it was mapped to.
  for (int p = 0; p < 23; ++p) f.gain(kSlot, 0, kChannel, p) = p + 1.0;
  for (int c = 0; c < kInputChannels; ++c) {
    if (c != kChannel) {
      for (int p = 0; p < 23; ++p) f.gain(kSlot, 0, c, p) = 0.0;
    }
  }
  build(23, 1, 1, 0, 0);  // step at slot 0: every band ends at its own band's gain
  const uint8_t* map23 = band_map(23);
  for (int k = 0; k < kBands; ++k) {
    ASSERT_EQ(state().previous_coefficients[kSlot][kChannel][k], map23[k] + 1.0) << k;
  }
  for (int p = 0; p < 3; ++p) f.gain(kSlot, 0, kChannel, p) = 10.0 * (p + 1);
  // With three parameter bands, entries 3 to 22 must no longer be read, so they are set to NaN
  // again.
  for (int p = 3; p < 23; ++p)
    f.gain(kSlot, 0, kChannel, p) = std::numeric_limits<double>::quiet_NaN();
  build(3, 1, 0, 0, 0);
  const uint8_t* map3 = band_map(3);
  for (int k = 0; k < kBands; ++k) {
    double expected[kSlotsPerFrame];
    // Bands 20 and 48 both head for 30 under the 3-band map, but start from 17 and 23, the gains
    // of their old parameter bands 16 and 22. In slot 0, band 20 is therefore at 17 + 13/24 =
    // 17.54.
    const double d = map23[k] + 1.0;
    const double e = 10.0 * (map3[k] + 1);
    for (int j = 0; j < kSlotsPerFrame; ++j) {
      const double t = (j + 1) / 24.0;
      expected[j] = (1 - t) * d + t * e;
    }
    expect_gains(k, expected, "3 bands after 23");
  }
}

TEST(JocBandMaps, FirstBandsOfEachCount) {
  struct map_case {
    int count;
    // Entry p is the lowest band that belongs to parameter band p. The entries rise, and each
    // group ends just before the next begins.
    std::vector<int> first_bands;
  };
  const map_case cases[] = {
      {1, {0}},
      {3, {0, 3, 15}},
      {5, {0, 1, 3, 9, 35}},
      {7, {0, 1, 2, 4, 8, 14, 23}},
      {9, {0, 1, 2, 3, 6, 7, 9, 12, 14}},
      {12, {0, 1, 2, 3, 4, 6, 8, 11, 14, 18, 23, 35}},
      {15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 20, 26}},
      {23, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 23, 26, 30, 35, 41, 48}},
  };
  for (const map_case& c : cases) {
    const uint8_t* map = band_map(c.count);
    ASSERT_NE(map, nullptr) << c.count;
    for (int p = 0; p < c.count; ++p) {
      // The last group runs up to the top band. With count 3, parameter band 1 covers bands 3 to
      // 14 and parameter band 2 covers 15 and up.
      const int last = p + 1 < c.count ? c.first_bands[p + 1] - 1 : kBands - 1;
      for (int k = c.first_bands[p]; k <= last; ++k)
        ASSERT_EQ(map[k], p) << c.count << " band " << k;
    }
  }
  // A null map is how an unsupported band count is reported.
  for (const int unsupported : {0, 2, 4, 24}) EXPECT_EQ(band_map(unsupported), nullptr);
}

// The phase-shift filter on spectra set by hand.
class JocPhaseShift : public ::testing::Test {
 protected:
  // Band-0 filter taps 0 to 10 (10 to 20 mirror them), single-precision values.
  static constexpr float kReal[11] = {0.001399604f, 0.0038391508f, 0.0075126425f, 0.012419374f,
                                      0.018367428f, 0.024970163f,  0.03167901f,   0.037850004f,
                                      0.042834125f, 0.046075616f,  0.04720012f};
  static constexpr float kImag[11] = {-0.00062425504f, -0.0019234687f, -0.004265465f, -0.008168308f,
                                      -0.014327201f,   -0.02375986f,   -0.037572328f, -0.055775695f,
                                      -0.07568277f,    -0.09172472f,   -0.5979374f};
  // The 21 taps are symmetric around tap 10, so tap 13 is read from entry 7.
  static double tap_real(int k) { return kReal[k <= 10 ? k : 20 - k]; }
  static double tap_imag(int k) { return kImag[k <= 10 ? k : 20 - k]; }

  // The filter works in place: the same spectrum holds its input before a run and its output after
  // it.
  frame_spectrum& spectrum(int c) { return renderer.engine().state.input_spectra[c]; }
  // Only the spectra are zeroed. What the filter carries over from the previous frame stays, so a
  // run after this shows that remainder alone.
  void clear_inputs() {
    for (auto& channel : renderer.engine().state.input_spectra) {
      for (band_slots& band : channel) band = {};
    }
  }
  void run() { apply_phase_shift_filter(renderer.engine()); }

  renderer_handle renderer;
};

TEST_F(JocPhaseShift, BandsAboveZeroTurnByMinus90DegreesTenSlotsLater) {
  clear_inputs();
  // Starts at band 1 because band 0 goes through a longer filter of its own, tested below.
  for (int k = 1; k < kBands; ++k) {
    for (int j = 0; j < kSlotsPerFrame; ++j) spectrum(3)[k].re[j] = 1.0;
  }
  spectrum(3)[5].im[20] = 3.0;  // crosses into the next frame
  spectrum(0)[5].re[7] = 9.0;   // channels 0 to 2 are not touched
  run();
  for (int k = 1; k < kBands; ++k) {
    for (int j = 0; j < kSlotsPerFrame; ++j) {
      // Slots 0 to 9 come from before the stream began and are zero. From slot 10 on, the input 1
      // becomes -i x 1 = -i, that is, real part 0 and imaginary part -1.
      const bool delayed = j >= 10;
      ASSERT_EQ(spectrum(3)[k].re[j], 0.0) << k << " " << j;
      ASSERT_EQ(spectrum(3)[k].im[j], delayed ? -1.0 : 0.0) << k << " " << j;
      ASSERT_EQ(spectrum(4)[k].re[j], 0.0);
      ASSERT_EQ(spectrum(4)[k].im[j], 0.0);
    }
  }
  EXPECT_EQ(spectrum(0)[5].re[7], 9.0);
  clear_inputs();
  run();
  // Slot 20 of the first frame arrives at slot 6 of the second: -i (1 + 3i) = 3 - i.
  EXPECT_EQ(spectrum(3)[5].re[6], 3.0);
  EXPECT_EQ(spectrum(3)[5].im[6], -1.0);
  // Band 6 had no imaginary input, so a 3 here would mean that bands are mixed in the carried-over
  // part.
  EXPECT_EQ(spectrum(3)[6].re[6], 0.0);
  EXPECT_EQ(spectrum(3)[6].im[6], -1.0);
  // From slot 10 on, the output comes from the second frame's own input, which is zero.
  for (int j = 10; j < kSlotsPerFrame; ++j) ASSERT_EQ(spectrum(3)[5].im[j], 0.0);
}

TEST_F(JocPhaseShift, Band0ImpulseResponseIsTwiceTheFilterAcrossFrames) {
  clear_inputs();
  // An impulse in slot 20 gives a response over slots 20 to 40, so four taps fall in this frame
  // and 17 in the next.
  spectrum(4)[0].re[20] = 1.0;
  run();
  // Copied out now, because the next run writes over the same spectrum.
  std::vector<double> re(spectrum(4)[0].re, spectrum(4)[0].re + kSlotsPerFrame);
  std::vector<double> im(spectrum(4)[0].im, spectrum(4)[0].im + kSlotsPerFrame);
  clear_inputs();
  run();
  re.insert(re.end(), spectrum(4)[0].re, spectrum(4)[0].re + kSlotsPerFrame);
  im.insert(im.end(), spectrum(4)[0].im, spectrum(4)[0].im + kSlotsPerFrame);
  for (int l = 0; l < 2 * kSlotsPerFrame; ++l) {
    const int k = l - 20;
    const bool inside = k >= 0 && k <= 20;
    ASSERT_EQ(re[l], inside ? 2.0 * tap_real(k) : 0.0) << l;
    ASSERT_EQ(im[l], inside ? 2.0 * tap_imag(k) : 0.0) << l;
  }
  // Channel 3 had no input, so anything here would have leaked from channel 4.
  for (int j = 0; j < kSlotsPerFrame; ++j) ASSERT_EQ(spectrum(3)[0].re[j], 0.0);
}

TEST_F(JocPhaseShift, Band0OfAConstantSettlesToTwiceTheFilterSum) {
  clear_inputs();
  for (int j = 0; j < kSlotsPerFrame; ++j) spectrum(3)[0].re[j] = 1.0;
  run();
  // All 21 taps are filled from slot 20 on, so slot 23 has settled. The real taps 0 to 9 sum to
  // 0.2269, which gives 2 x (2 x 0.2269 + 0.0472) = 1.0022.
  EXPECT_NEAR(spectrum(3)[0].re[23], 1.0022, 1e-4);
  EXPECT_NEAR(spectrum(3)[0].im[23], -2.4512, 1e-4);
}

TEST(JocLfe, DelayedBy1217ClippedAndScaledButNotClipGained) {
  renderer_handle renderer;
  test_frame f;
  f.lfe[10] = 1.5f;
  f.lfe[20] = -3.0f;
  f.lfe[30] = 0.25f;
  f.lfe[kFrameSamples - 1] = 0.75f;
  f.output_scale = 2.0f;
  // Must leave the LFE alone: 1.5 is clipped to 1 and scaled to 2, whereas applying this gain as
  // well would give 0.25.
  f.clipgain = 0.125;
  ASSERT_EQ(f.process(renderer), 0);
  for (int n = 0; n < kLatency; ++n) ASSERT_EQ(f.out(0)[n], 0.0f);
  EXPECT_EQ(f.out(0)[kLatency], 0.0f);
  EXPECT_EQ(f.out(0)[kLatency + 10], 2.0f);
  EXPECT_EQ(f.out(0)[kLatency + 20], -2.0f);
  EXPECT_EQ(f.out(0)[kLatency + 30], 0.5f);
  for (float& v : f.lfe) v = 0.0f;
  ASSERT_EQ(f.process(renderer), 0);
  // The index reduces to 1216: the last sample of the first frame comes out that far into the
  // second, as 0.75 x 2 = 1.5.
  EXPECT_EQ(f.out(0)[kFrameSamples - 1 + kLatency - kFrameSamples], 1.5f);
}

// Without an LFE buffer channel 0 stays zero and the delay line keeps its samples.
TEST(JocLfe, NullLfeLeavesTheDelayLineAsItWas) {
  renderer_handle renderer;
  test_frame f;
  f.lfe[kFrameSamples - 1] = 0.75f;
  ASSERT_EQ(f.process(renderer), 0);
  f.with_lfe = false;
  // The buffer is filled with a value that is not silence, so zeros in the output prove that the
  // renderer wrote them.
  for (float& v : f.output) v = 5.0f;
  ASSERT_EQ(f.process(renderer), 0);
  for (int n = 0; n < kFrameSamples; ++n) ASSERT_EQ(f.out(0)[n], 0.0f);
  f.with_lfe = true;
  for (float& v : f.lfe) v = 0.0f;
  ASSERT_EQ(f.process(renderer), 0);
  // The sample put in two frames earlier comes out where it was due one frame later, so the delay
  // line stood still during the frame without LFE.
  EXPECT_EQ(f.out(0)[kLatency - 1], 0.75f);
}

TEST(JocOutputConversion, ToSingleRoundsLikeIeeeArithmetic) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A tie rounds to the even neighbour, which here is 2^128 and so becomes infinity. The next
  // double below it still rounds down to the largest float.
  const double halfway = 0x1.ffffffp127;  // between the largest float and 2^128
  const struct {
    double in;
    float out;
  } cases[] = {
      {0.5, 0.5f},
      {1.0 / 3.0, static_cast<float>(1.0 / 3.0)},
      {kMax, std::numeric_limits<float>::max()},
      {std::nextafter(halfway, 0.0), std::numeric_limits<float>::max()},
      {halfway, std::numeric_limits<float>::infinity()},
      {-halfway, -std::numeric_limits<float>::infinity()},
      {1e300, std::numeric_limits<float>::infinity()},
      {-1e300, -std::numeric_limits<float>::infinity()},
      {kInf, std::numeric_limits<float>::infinity()},
      {1e-50, 0.0f},
  };
  // C++ leaves a double to float conversion outside the float range undefined, so the overflowing
  // rows fix the result to_single has to give.
  for (const auto& c : cases) EXPECT_EQ(to_single(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(to_single(std::numeric_limits<double>::quiet_NaN())));
  // NaN must pass through the clip. A clip built from comparisons can easily turn it into one of
  // the limits.
  EXPECT_TRUE(std::isnan(clip(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(clip(-1.5), -1.0);
  EXPECT_EQ(clip(1.5), 1.0);
  EXPECT_EQ(clip(0.25), 0.25);
}

// Object 0 driven hard into clipping: 0.9 x 16 x 0.25 = 3.6 before the clip.
std::vector<float> render_clipped(double clipgain, float output_scale) {
  renderer_handle renderer;
  test_frame f;
  f.activate(0, 23, 1, 1);
  f.set_gain(0, 0, 1.0);
  f.phase_new = 0.25f;
  f.clipgain = clipgain;
  f.output_scale = output_scale;
  for (int n = 0; n < kFrameSamples; ++n) f.channel(0)[n] = 0.9f;
  // Only the third frame is returned, when the gain ramp, the delay and the filter onset have
  // passed and the output is steady.
  for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(f.process(renderer), 0);
  return std::vector<float>(f.out(1), f.out(1) + kFrameSamples);
}

TEST(JocOutputConversion, ClipGainAppliesAfterClipping) {
  // The first row tells the order apart: 3.6 clips to 1, then 1 x 0.5 x 2 = 1, while gain before
  // clipping would give 1.8, clipped to 1, then 2. The last gain lies above the largest float by
  // less than half a step, so it rounds down to it instead of overflowing.
  const struct {
    double clipgain;
    float output_scale;
    float expected;
  } cases[] = {
      {0.5, 2.0f, 1.0f},
      {1.0, -1.0f, -1.0f},
      {1e300, 1.0f, std::numeric_limits<float>::infinity()},
      {-1e300, 1.0f, -std::numeric_limits<float>::infinity()},
      {static_cast<double>(std::numeric_limits<float>::max()) * (1.0 + 0x1p-30), 1.0f,
       std::numeric_limits<float>::max()},
  };
  for (const auto& c : cases) {
    const std::vector<float> out = render_clipped(c.clipgain, c.output_scale);
    for (float v : out) ASSERT_EQ(v, c.expected) << c.clipgain;
  }
}

TEST(JocObjects, InactiveSlotsAreExactlyZeroAlsoAfterBeingActive) {
  renderer_handle renderer;
  test_frame f;
  fill_noise(f.pcm.data(), kInputChannels * kFrameSamples, 9, 0.5f);
  // Every slot is active in the first frame, so each has filter history that could leak out once
  // it is switched off.
  for (int i = 0; i < kObjectSlots; ++i) {
    f.activate(i);
    for (int c = 0; c < kInputChannels; ++c) f.set_gain(i, c, 0.2 * (c + 1));
  }
  ASSERT_EQ(f.process(renderer), 0);
  // Only the mask changes. The gains of the other slots stay in place, so silence has to come from
  // the mask.
  f.object_mask = 1u << 7;
  for (float& v : f.output) v = 5.0f;
  ASSERT_EQ(f.process(renderer), 0);
  for (int i = 0; i < kObjectSlots; ++i) {
    for (int n = 0; n < kFrameSamples; ++n) {
      if (i != 7) {
        ASSERT_EQ(f.out(1 + i)[n], 0.0f) << i;
      }
    }
  }
  // Slot 7 writes to channel 8, since channel 0 is the LFE. Its sound shows that the frame was
  // really rendered.
  EXPECT_NE(f.out(8)[kFrameSamples - 1], 0.0f);
  f.object_mask = 0;
  for (float& v : f.output) v = 5.0f;
  ASSERT_EQ(f.process(renderer), 0);
  // Starts after channel 0, which has no object behind it.
  for (int n = kFrameSamples; n < kOutputChannels * kFrameSamples; ++n)
    ASSERT_EQ(f.output[n], 0.0f);
}

// An inactive slot keeps its coefficients and synthesis history for its return.
TEST(JocObjects, InactiveSlotKeepsItsState) {
  renderer_handle renderer;
  renderer_engine& engine = renderer.engine();
  test_frame f;
  fill_noise(f.pcm.data(), kInputChannels * kFrameSamples, 10, 0.5f);
  f.activate(2);
  f.set_gain(2, 1, 0.7);
  ASSERT_EQ(f.process(renderer), 0);
  // Static storage keeps this full copy of the signal state off the stack.
  static signal_state before;
  before = engine.state;
  // The assignment drops bit 2, so slot 2 sits out the second frame while slot 3 is rendered.
  f.object_mask = 1u << 3;
  f.activate(3);
  ASSERT_EQ(f.process(renderer), 0);
  EXPECT_TRUE(same_bits(before.previous_coefficients[2], engine.state.previous_coefficients[2],
                        sizeof before.previous_coefficients[2]));
  EXPECT_TRUE(same_bits(before.synthesis_history[2], engine.state.synthesis_history[2],
                        sizeof before.synthesis_history[2]));
  // The indices are object slot, input channel and band. Slot 2 still holds the gain it reached at
  // the end of its active frame.
  EXPECT_EQ(engine.state.previous_coefficients[2][1][40], 0.7);
}

// A few frames with every mode, different gains and input.
void render_varied_frames(tavr_renderer renderer, int frames, std::vector<float>& all_output) {
  // Everything below depends on the frame number alone, so two calls feed identical frames. The
  // comparisons of two renderers rely on that.
  test_frame f;
  const uint8_t counts[] = {1, 3, 5, 7, 9, 12, 15, 23};
  for (int frame = 0; frame < frames; ++frame) {
    fill_noise(f.pcm.data(), kInputChannels * kFrameSamples, 20 + frame, 0.3f);
    fill_noise(f.lfe.data(), kFrameSamples, 40 + frame, 0.3f);
    // LFE samples that clip, a NaN and a negative zero, in both halves of the delay.
    const float specials[] = {1.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(), -0.0f};
    for (int i = 0; i < 4; ++i) f.lfe[(frame * 97 + i * 389) % kFrameSamples] = specials[i];
    std::mt19937 generator(60 + frame);
    std::uniform_real_distribution<double> gain(-0.6, 0.6);
    for (double& v : f.matrix) v = gain(generator);
    f.object_mask = 0;
    for (int i = 0; i < kObjectSlots; ++i) {
      // A quarter of the slots sit out and the pattern moves each frame: slot 3 is off in frame 0
      // and back in frame 1, so slots also stop and return.
      if ((i + frame) % 4 == 3) continue;
      // Slot 5 in frame 1, for example, gets 15 bands, one point, a step and offsets 16 and 0.
      f.activate(i, counts[(i + frame) % 8], 1 + (i + frame) % 2, (i / 2 + frame) % 2);
      // Offsets run from 0 to 25, which includes some past the last slot and pairs whose second
      // step does not come after the first.
      f.offset_ts[2 * i] = static_cast<uint8_t>((i * 3 + frame) % 26);
      f.offset_ts[2 * i + 1] = static_cast<uint8_t>((i * 5 + frame) % 26);
    }
    // The gain alternates, so frames after the first ramp up or down.
    f.phase_new = frame % 2 == 0 ? 0.0625f : 0.09f;
    f.output_scale = frame == 2 ? -0.0f : 1.0f;  // a zero whose sign a vector form may lose
    ASSERT_EQ(f.process(renderer), 0);
    all_output.insert(all_output.end(), f.output.begin(), f.output.end());
  }
}

TEST(JocReset, ReturnsToTheStateAfterCreate) {
  renderer_handle fresh;
  renderer_handle used;
  std::vector<float> ignored;
  // Dirties the histories, gains and delay lines so that the reset has something to undo.
  render_varied_frames(used, 3, ignored);
  ASSERT_EQ(tavr_renderer_reset(used), 0);
  EXPECT_TRUE(same_bits(&fresh.engine().state, &used.engine().state, sizeof(signal_state)));
  std::vector<float> from_fresh;
  std::vector<float> from_reset;
  render_varied_frames(fresh, 3, from_fresh);
  render_varied_frames(used, 3, from_reset);
  // Compared as bits because the LFE input contains NaN, which is unequal even to itself, and
  // because 0.0 and -0.0 would count as equal.
  EXPECT_TRUE(same_bits(from_fresh.data(), from_reset.data(), from_fresh.size() * sizeof(float)));
}

// Every lane form this processor runs, against the baseline form.
TEST(JocVectorKernels, EveryFormRendersTheBaselineBits) {
  renderer_handle baseline;
  // Chosen before the first frame, so the whole rendering uses one form.
  baseline.engine().tables.kernels = kernel_form::baseline;
  std::vector<float> from_baseline;
  render_varied_frames(baseline, 4, from_baseline);
  const struct {
    kernel_form form;
    bool available;
    const char* name;
  } forms[] = {{kernel_form::avx2, processor_has_avx2(), "AVX2"},
               {kernel_form::avx512, processor_has_avx512(), "AVX-512"}};
  for (const auto& f : forms) {
    // A form the processor lacks must not run at all, since its instructions would stop the
    // program.
    if (!f.available) continue;
    renderer_handle vector;
    // All forms must keep the same order of operations and rounding to match the baseline bit for
    // bit. The four frames include the one with the negative zero scale.
    vector.engine().tables.kernels = f.form;
    std::vector<float> from_vector;
    render_varied_frames(vector, 4, from_vector);
    EXPECT_TRUE(same_bits(from_baseline.data(), from_vector.data(),
                          from_vector.size() * sizeof(float)))
        << f.name;
  }
}

// Frames are seams in one stream: the object and LFE outputs of consecutive
// frames equal a slot-by-slot analysis and synthesis of the whole stream.
TEST(JocStream, ConsecutiveFramesEqualOneContinuousStream) {
  constexpr int kFrames = 5;
  constexpr int kTotal = kFrames * kFrameSamples;
  std::vector<float> input(kTotal);
  std::vector<float> lfe(kTotal);
  fill_noise(input.data(), kTotal, 77, 1.3f);  // clips now and then
  fill_noise(lfe.data(), kTotal, 78, 1.2f);

  renderer_handle renderer;
  test_frame f;
  f.activate(0, 23, 1, 1);  // step at slot 0: gain 1 throughout
  f.set_gain(0, 0, 1.0);
  fill_noise(f.pcm.data() + kFrameSamples, 4 * kFrameSamples, 79, 0.5f);  // weighted by 0
  // phase_new stays at the default: one gain for the whole stream, no ramp.
  std::vector<float> object;
  std::vector<float> lfe_out;
  for (int frame = 0; frame < kFrames; ++frame) {
    std::copy_n(input.begin() + frame * kFrameSamples, kFrameSamples, f.channel(0));
    std::copy_n(lfe.begin() + frame * kFrameSamples, kFrameSamples, f.lfe.begin());
    ASSERT_EQ(f.process(renderer), 0);
    object.insert(object.end(), f.out(1), f.out(1) + kFrameSamples);
    lfe_out.insert(lfe_out.end(), f.out(0), f.out(0) + kFrameSamples);
  }

  // The reference has its own tables and history and shares no state with the renderer.
  constant_tables tables{};
  fill_constant_tables(tables);
  // Zeros for the analysis history and the delay before the analysis stand ahead of the samples,
  // so slot l can start reading at l x kSlotSamples without a special case at the beginning.
  std::vector<double> conditioned(kAnalysisHistory + kPreAnalysisDelay + kTotal, 0.0);
  for (int n = 0; n < kTotal; ++n) {
    conditioned[kAnalysisHistory + kPreAnalysisDelay + n] = input[n] * kDefaultGain;
  }
  double history[kSynthesisHistory] = {};
  // Slots must be taken in order, because each synthesis leaves history for the next.
  for (int l = 0; l < kTotal / kSlotSamples; ++l) {
    complex_value bands[kBands];
    analyse_slot(conditioned.data() + l * kSlotSamples, tables, bands);
    double y[kSlotSamples];
    synthesise_slot(bands, history, tables, y);
    for (int n = 0; n < kSlotSamples; ++n) {
      const int at = l * kSlotSamples + n;
      // No latency is subtracted: the leading zeros and the two filters delay the reference just
      // as the renderer delays its output. The factor 16 comes before the clip, and equality is
      // exact, so a seam at a frame border would show at its first sample.
      ASSERT_EQ(object[at], static_cast<float>(clip(16.0 * y[n]))) << at;
    }
  }
  for (int n = 0; n < kTotal; ++n) {
    // The LFE passes no filter bank, so its reference is a plain delay followed by the clip.
    const float expected = n < kLatency ? 0.0f : static_cast<float>(clip(lfe[n - kLatency]));
    ASSERT_EQ(lfe_out[n], expected) << n;
  }
}

}  // namespace
}  // namespace tavr::joc
