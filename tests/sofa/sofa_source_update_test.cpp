// Spherical-harmonic weights, path construction and the source update rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "frame/processor_features.h"
#include "sofa/source_update.h"
#include "sofa_test_support.h"

namespace sofa_test {
namespace {

using tavr::sofa::sh_weights;
using tavr::sofa::sofa_path;
using tavr::sofa::sofa_source;
using tavr::sofa::vector3;

// Used as coordinates that an update must refuse; kInf also serves as an extra delay handed
// straight to build_path.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const char* const kUpdateMessage = "invalid sofa binaural source update";
// The constant zeroth-degree function, about 0.282095. A field coefficient of v / kY00 on term 0
// therefore evaluates to v in every direction, which is how the tests below set exact gains and
// delays.
const double kY00 = 0.5 / std::sqrt(std::numbers::pi);
// Scale of the three first-degree functions, about 0.488603, the value seen in the worked
// directions.
const double kY1 = std::sqrt(3.0 / (4.0 * std::numbers::pi));

// Caller directions (x right, y ahead, z up) as the weights see them.
std::array<double, kShTerms> weights_for_caller(double x, double y, double z) {
  // Ahead becomes the first axis and right the negative second axis: caller (0, 1, 0) is passed as
  // (1, 0, 0), and caller (1, 0, 0) as (0, -1, 0).
  return sh_weights({y, -x, z});
}

// Pins the order and signs of the terms. Term 1 follows caller x, term 2 caller z, and term 3
// caller y with a minus sign, so straight ahead gives -0.488603 there. Other tests rely on these
// signs.
TEST(SofaShWeights, WorkedDirections) {
  struct worked_case {
    vector3 caller;
    double first_nine[9];
  };
  const worked_case cases[] = {
      {{0, 1, 0}, {0.282095, 0, 0, -0.488603, 0, 0, -0.315392, 0, 0.546274}},
      {{1, 0, 0}, {0.282095, 0.488603, 0, 0, 0, 0, -0.315392, 0, -0.546274}},
      {{0, 0, 1}, {0.282095, 0, 0.488603, 0, 0, 0, 0.630783, 0, 0}},
  };
  for (const worked_case& c : cases) {
    const auto w = weights_for_caller(c.caller.x, c.caller.y, c.caller.z);
    // The table is rounded to six decimals, so the tolerance is half a unit in the last of them.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(w[i], c.first_nine[i], 5e-7) << i;
  }
}

// The 36 functions are orthonormal over the sphere (midpoint rule in polar
// angle, uniform in azimuth, which is exact for these trigonometric degrees).
TEST(SofaShWeights, OrthonormalOverTheSphere) {
  // Only the polar sum is approximate, hence the many steps and the 1e-4 tolerance. The 36 terms
  // reach degree 5, so a product of two varies at most 10 times around the circle, and 24 azimuth
  // steps sum that exactly.
  constexpr int kPolar = 400;
  constexpr int kAzimuth = 24;
  double gram[kShTerms][kShTerms] = {};
  for (int i = 0; i < kPolar; ++i) {
    const double theta = (i + 0.5) * std::numbers::pi / kPolar;
    // Area of one grid cell, sin(theta) times both angular steps. The cells add up to about 4 pi,
    // so gram approximates the integral of each product over the whole sphere.
    const double area = std::sin(theta) * (std::numbers::pi / kPolar) * (2 * std::numbers::pi / kAzimuth);
    for (int j = 0; j < kAzimuth; ++j) {
      const double phi = j * 2 * std::numbers::pi / kAzimuth;
      const auto w = sh_weights({std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                 std::cos(theta)});
      for (int a = 0; a < kShTerms; ++a) {
        for (int b = 0; b < kShTerms; ++b) gram[a][b] += w[a] * w[b] * area;
      }
    }
  }
  for (int a = 0; a < kShTerms; ++a) {
    for (int b = 0; b < kShTerms; ++b) EXPECT_NEAR(gram[a][b], a == b ? 1.0 : 0.0, 1e-4) << a << "," << b;
  }
}

using SofaSourceUpdate = sofa_fixture;

// The portable form is the reference, and the wide forms must match it to the last bit. The memcmp
// also tells -0.0 from 0.0, so a change in the order of additions or a fused multiply in one form
// alone can fail here.
TEST_F(SofaSourceUpdate, WideAndPortableReconstructionAgree) {
  if (!tavr::processor_has_avx2()) GTEST_SKIP() << "no avx2 on this processor";
  field = random_field(21);
  configure();
  // One general direction and two along axes, where many weights vanish and the signs of zeros
  // come into play.
  for (const vector3& v : {vector3{0.3, -0.8, 0.52}, vector3{-1, 0, 0}, vector3{0, 0, 1}}) {
    const auto w = sh_weights(v);
    tavr::sofa::complex_value portable[2][kHybridBands], wide[2][kHybridBands], widest[2][kHybridBands];
    tavr::sofa::reconstruct_response_portable(engine().field, w, portable);
    tavr::sofa::reconstruct_response_avx2(engine().field, w, wide);
    EXPECT_EQ(std::memcmp(portable, wide, sizeof portable), 0);
    if (tavr::processor_has_avx512()) {
      tavr::sofa::reconstruct_response_avx512(engine().field, w, widest);
      EXPECT_EQ(std::memcmp(portable, widest, sizeof portable), 0);
    }
  }
  // Returns instead of skipping, because the AVX2 comparison above has already run and should
  // count as a pass.
  if (!tavr::processor_has_avx512()) return;
  // The seven paths of a source at once, each path as the one-path form gives it.
  tavr::sofa::path_weights weights;
  // Seven different weight sets, so a path mixed up with its neighbour shows. The directions are
  // not all of unit length (at p = 6 the length is sqrt(1.36)), which is harmless as both forms
  // receive the same weights.
  for (int p = 0; p < tavr::sofa::kMaxPaths; ++p) weights[p] = sh_weights({std::cos(p + 0.5), std::sin(p + 0.5), 0.1 * p});
  tavr::sofa::path_responses together;
  tavr::sofa::reconstruct_paths_avx512(engine().field, weights, together);
  for (int p = 0; p < tavr::sofa::kMaxPaths; ++p) {
    tavr::sofa::complex_value alone[2][kHybridBands];
    tavr::sofa::reconstruct_response_portable(engine().field, weights[p], alone);
    EXPECT_EQ(std::memcmp(alone, together[p], sizeof alone), 0) << "path " << p;
  }
}

TEST_F(SofaSourceUpdate, RefusedUpdatesLeaveTheRecord) {
  // Index 16 is itself refused once configured, so the error text shows which check came first.
  EXPECT_EQ(set_source(16, 0, 1, 0), -1);  // not configured is checked first
  EXPECT_EQ(last_error(), "sofa binaural renderer is not configured");
  configure();
  ASSERT_EQ(set_source(2, 1.0, 1.0, 0.0), 0);
  // A copy, not a reference: it has to keep the accepted state while the refused updates run
  // against the same slot.
  const sofa_source before = engine().sources[2];
  struct bad_update {
    int32_t index;
    double position[3];
    uint32_t mode;
  };
  // Each case has a single fault. The ones aimed at slot 2 also carry an x other than the stored
  // 1.0, so a position written before the checks would show in the comparison below. In the last
  // case 1e200 squared is 1e400, above the largest double, although each coordinate is finite.
  const bad_update cases[] = {
      {16, {0, 1, 0}, 1},        {-1, {0, 1, 0}, 1},         {2, {0, 1, 0}, 3},
      {2, {kNaN, 1, 0}, 1},      {2, {0, kInf, 0}, 1},       {2, {0, 0, -kInf}, 1},
      {2, {1e200, 1e200, 1e200}, 1},  // the length overflows
  };
  for (const bad_update& c : cases) {
    EXPECT_EQ(tavr_sofa_binaural_set_source(handle, c.index, c.position, c.mode, 5.0, 1, 0, 0), -1);
    EXPECT_EQ(last_error(), kUpdateMessage);
  }
  EXPECT_EQ(tavr_sofa_binaural_set_source(handle, 2, nullptr, 1, 5.0, 1, 0, 0), -1);
  const sofa_source& after = engine().sources[2];
  EXPECT_EQ(after.gain, before.gain);
  EXPECT_EQ(after.position[0], before.position[0]);
  EXPECT_EQ(std::memcmp(&after.current_paths.paths[0], &before.current_paths.paths[0],
                        sizeof(sofa_path)), 0);

  // A large finite position is accepted, and success leaves the earlier text.
  EXPECT_EQ(set_source(2, 1e150, -1e150, 1e150), 0);
  EXPECT_EQ(last_error(), kUpdateMessage);
}

// Ear 0 hears term 0 with unit response and ear 1 the three first-degree terms
// in bands 0..2, so a path's gains show its gain and arrival direction.
class SofaPaths : public sofa_fixture {
 protected:
  void SetUp() override {
    sofa_fixture::SetUp();
    // With term 0 at 1 / kY00 the response of ear 0 is 1 from anywhere, leaving just the path's
    // gain and phase in its filters.
    for (int b = 0; b < kHybridBands; ++b) field.hrtf[hrtf_index(0, 0, b)] = 1.0 / kY00;
    field.hrtf[hrtf_index(1, 1, 0)] = 1.0;  // caller x
    field.hrtf[hrtf_index(3, 1, 1)] = 1.0;  // caller y
    field.hrtf[hrtf_index(2, 1, 2)] = 1.0;  // caller z
    // Bands from 3 up get a frequency so that delays appear as phase there. Bands 0 to 2 stay free
    // of phase, which lets gain_of and expect_direction read plain real values.
    for (int b = 3; b < kHybridBands; ++b) field.frequencies[b] = 250.0 * b;
  }
  // Gain of ear 0 at a zero-frequency band.
  static double gain_of(const sofa_path& p) { return p.filters[0].re[0]; }
  static void expect_direction(const sofa_path& p, double gain, vector3 d) {
    EXPECT_NEAR(p.filters[1].re[0], gain * kY1 * d.x, 1e-12);
    // Negative because term 3 is -kY1 times caller y.
    EXPECT_NEAR(p.filters[1].re[1], -gain * kY1 * d.y, 1e-12);
    EXPECT_NEAR(p.filters[1].re[2], gain * kY1 * d.z, 1e-12);
  }
};

// A delay is split into whole 64-sample blocks, read from the ring, and a remainder applied as
// phase. For ear 0, 100 samples are 1 block and 36; with 200 extra, 300 are 4 blocks and 44. For
// ear 1, 230 are 3 blocks and 38.
TEST_F(SofaPaths, DelaySplitsIntoBlocksAndPhase) {
  field.delays[0] = 100.0 / kY00;  // ear 0: 100 samples
  field.delays[1] = 30.0 / kY00;   // ear 1: 30 samples
  // Lowest and highest delay of ear 0, then of ear 1, in samples. They are wide here so that no
  // clamping disturbs the split.
  field.limits = {-1000.0, 1000.0, -1000.0, 1000.0};
  for (int b = 0; b < kHybridBands; ++b) field.hrtf[hrtf_index(0, 1, b)] = 1.0 / kY00;
  configure();
  struct split_case {
    double extra;
    int32_t blocks[2];
    double fraction[2];
  };
  const split_case cases[] = {{0.0, {1, 0}, {36.0, 30.0}}, {200.0, {4, 3}, {44.0, 38.0}}};
  for (const split_case& c : cases) {
    const sofa_path p = tavr::sofa::build_path(engine(), {0, 1, 0}, c.extra, 2.0);
    for (int ear = 0; ear < 2; ++ear) {
      EXPECT_EQ(p.delay_blocks[ear], c.blocks[ear]);
      // Starts at band 3, since ear 1 still has its first-degree terms in bands 0 to 2.
      for (int b = 3; b < kHybridBands; b += 10) {
        // Phase of the remainder alone at 48 kHz. Band 3 is 750 Hz, so 36 samples turn it by -2 pi
        // * 0.5625. Including the whole blocks would delay the sound twice.
        const double phi = 250.0 * b * (-2.0 * std::numbers::pi) * c.fraction[ear] / 48000.0;
        EXPECT_NEAR(p.filters[ear].re[b], 2.0 * std::cos(phi), 1e-9);
        EXPECT_NEAR(p.filters[ear].im[b], 2.0 * std::sin(phi), 1e-9);
      }
    }
  }
}

TEST_F(SofaPaths, DelayHeldWithinLimitsAndRing) {
  field.delays[0] = 100.0 / kY00;
  field.delays[1] = -100.0 / kY00;
  // Ear 0 asks for 100 samples and gets 50; ear 1 asks for -100 and gets -20, whose floor in
  // blocks is -1.
  field.limits = {0.0, 50.0, -20.0, 20.0};
  configure();
  sofa_path p = tavr::sofa::build_path(engine(), {0, 1, 0}, 0.0, 1.0);
  EXPECT_EQ(p.delay_blocks[0], 0);
  const double phi = 250.0 * 3 * (-2.0 * std::numbers::pi) * 50.0 / 48000.0;  // clamped to 50
  EXPECT_NEAR(p.filters[0].re[3], std::cos(phi), 1e-9);
  // Ear 1 is raised to -20 samples: block -1 is held at the newest block.
  EXPECT_EQ(p.delay_blocks[1], 0);

  // A delay beyond the ring reads its oldest block; an infinite one counts as none.
  p = tavr::sofa::build_path(engine(), {0, 1, 0}, 1e9, 1.0);
  EXPECT_EQ(p.delay_blocks[0], static_cast<int32_t>(engine().ring_slots) - 1);
  p = tavr::sofa::build_path(engine(), {0, 1, 0}, kInf, 1.0);
  EXPECT_EQ(p.delay_blocks[0], 0);
  // Band 3 equals band 0, so the phase is gone as well. Had the clamped 50 samples been kept, the
  // value would be cos(2 pi * 0.78125), about 0.195.
  EXPECT_EQ(p.filters[0].re[3], 1.0 * p.filters[0].re[0]);
}

// Both ends of the block range at once: the direct path has a negative delay and is held at block
// 0, while the reflections are held at the last slot, 251. At 1 m/s each extra metre costs 48000
// samples, or 750 blocks, far more than the 252 slots.
TEST_F(SofaPaths, SlowSoundAndNegativeLimitsStayInsideTheRing) {
  field.limits = {-500.0, -300.0, -500.0, -300.0};
  room.speed_of_sound = 1.0;
  configure();
  EXPECT_EQ(engine().ring_slots, 252u);
  ASSERT_EQ(set_source(0, 0.5, 1.0, 0.2), 0);
  const auto& paths = engine().sources[0].current_paths;
  ASSERT_EQ(paths.count, 7);
  EXPECT_EQ(paths.paths[0].delay_blocks[0], 0);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(paths.paths[i].delay_blocks[0], 251) << i;

  // The block must be 0 and the filters finite: taking the cosine of an infinite phase would fill
  // them with NaN.
  room.speed_of_sound = 1e-320;  // the extra delay overflows to infinity
  ASSERT_EQ(room.apply(handle), 0);
  ASSERT_EQ(set_source(0, 0.5, 1.0, 0.2), 0);
  for (int i = 1; i < 7; ++i) {
    const sofa_path& p = engine().sources[0].current_paths.paths[i];
    EXPECT_EQ(p.delay_blocks[0], 0);
    for (int b = 0; b < kHybridBands; ++b) EXPECT_TRUE(std::isfinite(p.filters[0].re[b]));
  }
}

TEST_F(SofaPaths, DirectGainAndSendPerDistanceMode) {
  // Without reflections the list holds the direct path alone.
  room.image_sources = 0;
  configure();
  struct direct_case {
    vector3 position;
    uint32_t mode;
    double gain;
    double distance;  // scaled, at least 0.1
    // The plain distance. The send gain follows it, while the roll-off follows the scaled distance
    // above.
    double r;
  };
  const direct_case cases[] = {
      {{0, 2, 0}, 0, 0.5, 2 * 1.00000465, 2.0},
      {{3, 4, 0}, 1, 1.0, 5 * 2.19327927, 5.0},
      {{0, 0, 0.25}, 2, 2.0, 0.25 * 6.40177584, 0.25},
      {{0, 0, 0}, 1, 1.0, 0.1, 0.0},  // straight ahead, send factor raised to 0.25
      {{0, 0, 9}, 1, 1.0, 9 * 2.19327927, 9.0},  // send factor capped at 1.5
  };
  const double send_scale[3] = {0.06, 0.16, 0.28};
  for (const direct_case& c : cases) {
    ASSERT_EQ(set_source(1, c.position.x, c.position.y, c.position.z, c.mode, c.gain), 0);
    const sofa_source& s = engine().sources[1];
    ASSERT_EQ(s.current_paths.count, 1);
    // Mode 0 has no roll-off. For (3, 4, 0) in mode 1 the scaled distance is about 10.97, giving 1
    // / sqrt(1.585 + 1), about 0.622.
    const double roll_off = c.mode == 0 ? 1.0 : 1.0 / std::sqrt(c.distance * 0.01318359375 * c.distance + 1.0);
    const double gd = roll_off * c.gain;
    EXPECT_NEAR(gain_of(s.current_paths.paths[0]), gd, 1e-12);
    const vector3 u = c.r > 0 ? vector3{c.position.x / c.r, c.position.y / c.r, c.position.z / c.r}
                              : vector3{0, 1, 0};
    expect_direction(s.current_paths.paths[0], gd, u);
    // The square root of the plain distance, held to 0.25..1.5. At 2 m it is 1.414, so the first
    // case sends 0.5 * 1.4 * 0.06 * 1.414, about 0.0594.
    const double factor = std::min(1.5, std::max(0.25, std::sqrt(c.r)));
    EXPECT_NEAR(s.send_gain, c.gain * 1.4 * send_scale[c.mode] * factor, 1e-15);
  }
}

TEST_F(SofaPaths, InactiveAndLfeSources) {
  field.frequencies[0] = 100.0;
  field.frequencies[1] = 120.0;
  field.frequencies[2] = 150.0;
  field.frequencies[3] = 180.0;
  configure();
  // An inactive source keeps its stored gain and all seven paths, but the paths are built with
  // zero gain and nothing goes to the send.
  ASSERT_EQ(set_source(4, 1, 1, 0, 1, 3.0, 0), 0);  // inactive
  const sofa_source& quiet = engine().sources[4];
  EXPECT_EQ(quiet.gain, 3.0);
  EXPECT_EQ(quiet.active, 0);
  EXPECT_EQ(quiet.send_gain, 0.0);
  ASSERT_EQ(quiet.current_paths.count, 7);
  for (int i = 0; i < 7; ++i) {
    for (int b = 0; b < kHybridBands; ++b) EXPECT_EQ(quiet.current_paths.paths[i].filters[0].re[b], 0.0);
  }

  // An LFE source gets one path without delay, identical in both ears, and no send. Its position
  // and distance mode leave no trace in the gain.
  ASSERT_EQ(set_source(0, 1, 1, 0, 2, 2.0, 1, 1), 0);
  const sofa_source& lfe = engine().sources[0];
  ASSERT_EQ(lfe.current_paths.count, 1);
  EXPECT_EQ(lfe.send_gain, 0.0);
  const sofa_path& p = lfe.current_paths.paths[0];
  EXPECT_EQ(p.delay_blocks[0], 0);
  EXPECT_EQ(p.delay_blocks[1], 0);
  // Dividing by sqrt(2) shares the gain between the ears at equal power: the two squares add up to
  // 2.0 squared.
  const double full = 2.0 / std::sqrt(2.0);
  // Full gain up to 120 Hz, half at 150 Hz, midway to 180 Hz, and nothing from there on.
  const double expected[5] = {full, full, 0.5 * full, 0.0, 0.0};
  for (int b = 0; b < 5; ++b) {
    EXPECT_NEAR(p.filters[0].re[b], expected[b], 1e-15) << b;
    EXPECT_EQ(p.filters[0].im[b], 0.0);
    EXPECT_EQ(p.filters[1].re[b], p.filters[0].re[b]);
  }
}

// A source 1 m to the right in a 4 x 6 x 3 m room, listener at its centre.
TEST_F(SofaPaths, ReflectionsOfAKnownRoom) {
  // Differs from 1 so that its part in the reflection gain can be seen; the direct gain must stay
  // 1.0.
  field.reference_distance = 1.5;
  configure();
  ASSERT_EQ(set_source(0, 1, 0, 0, 0, 1.0), 0);
  const double dist = 1.00000465;
  const double sx = 2.0 + dist;  // the source's room x
  // Mirror images relative to the listener at (2, 3, 1.5). A wall at 0 turns coordinate c into -c
  // and a wall at L into 2L - c, so source x of about 3 gives images at -3 and 5, or -5 and 3 from
  // the listener.
  const vector3 images[6] = {
      {-sx - 2.0, 0, 0},        {8.0 - sx - 2.0, 0, 0},  // x walls
      {dist, -3.0 - 3.0, 0},    {dist, 9.0 - 3.0, 0},    // y walls
      {dist, 0, -1.5 - 1.5},    {dist, 0, 4.5 - 1.5},    // z walls
  };
  const auto& paths = engine().sources[0].current_paths;
  ASSERT_EQ(paths.count, 7);
  EXPECT_EQ(paths.paths[0].delay_blocks[0], 0);
  EXPECT_NEAR(gain_of(paths.paths[0]), 1.0, 1e-12);
  expect_direction(paths.paths[0], 1.0, {1, 0, 0});
  for (int i = 0; i < 6; ++i) {
    const vector3 v = images[i];
    const double d = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Reflections are delayed relative to the direct path, which itself has no extra delay. For
    // the first image 4 m more is about 559.8 samples, hence block 8.
    const double extra = (d - dist) * 48000.0 / 343.0;
    // For the first image this is exp(-0.008) * 1.4 * 0.3, about 0.417, times the wall's
    // reflectance.
    const double gain = std::exp(-0.002 * (d - dist)) * 1.4 * room.reflectance[i] * (1.5 / d);
    const sofa_path& p = paths.paths[1 + i];
    EXPECT_EQ(p.delay_blocks[0], static_cast<int32_t>(std::floor(extra / 64.0))) << i;
    EXPECT_NEAR(gain_of(p), gain, 1e-12) << i;
    expect_direction(p, gain, {v.x / d, v.y / d, v.z / d});
  }
}

TEST_F(SofaPaths, ImageOnTheListenerArrivesFromAhead) {
  room.listener[0] = 0.05;
  configure();
  // Distance 0.1 to the left puts the source at x = -0.05, its x = 0 image on the listener.
  ASSERT_EQ(set_source(0, -0.05, 0, 0, 0, 1.0), 0);
  const sofa_path& p = engine().sources[0].current_paths.paths[1];
  EXPECT_EQ(p.delay_blocks[0], 0);
  // The image distance of 0 is treated as 0.1 in the division. The exponential factor is absent:
  // the image is nearer than the source, and a negative extra distance must not raise the gain.
  const double gain = 1.4 * room.reflectance[0] * (1.0 / 0.1);
  EXPECT_NEAR(gain_of(p), gain, 1e-12);
  // A zero vector has no direction, so straight ahead stands in for it.
  expect_direction(p, gain, {0, 1, 0});
}

// Paths tagged by their gain: list i renders gain i.
class SofaUpdateRules : public SofaPaths {
 protected:
  void SetUp() override {
    SofaPaths::SetUp();
    configure();
  }
  void update(double gain, int32_t smooth) { ASSERT_EQ(set_source(5, 0, 1, 0, 0, gain, 1, 0, smooth), 0); }
  const sofa_source& source() { return engine().sources[5]; }
  static double tag(const tavr::sofa::path_list& list) { return gain_of(list.paths[0]); }
  // Sets the two counters that permit smoothing, as one 64-sample block would, without running any
  // audio.
  void as_if_rendered() {
    engine().samples_processed = 64;
    engine().blocks_processed = 1;
  }
};

// With nothing rendered there is no earlier sound to fade from, so the smooth flag is ignored and
// the send gain is at its target at once.
TEST_F(SofaUpdateRules, SmoothRightAfterResetIsImmediate) {
  update(1.0, 1);
  EXPECT_TRUE(source().pending_paths.empty());
  EXPECT_NEAR(tag(source().current_paths), 1.0, 1e-12);
  EXPECT_EQ(source().crossfade_blocks, 0);
  EXPECT_EQ(source().send_ramp_length, 0);
  EXPECT_GT(source().send_gain, 0.0);
  EXPECT_EQ(source().send_gain, source().send_gain_target);
}

TEST_F(SofaUpdateRules, SecondSmoothUpdateCompletesTheRunningCrossfade) {
  update(1.0, 0);
  as_if_rendered();
  update(2.0, 1);
  EXPECT_NEAR(tag(source().current_paths), 1.0, 1e-12);
  EXPECT_NEAR(tag(source().pending_paths), 2.0, 1e-12);
  EXPECT_EQ(source().crossfade_blocks, 8);
  // As though three of the eight blocks had been faded.
  engine().sources[5].crossfade_position = 3;
  // The unfinished target, gain 2, becomes the current list at once and the fade restarts from it
  // towards gain 3. Only two lists exist per source, so the old gain 1 list is dropped.
  update(3.0, 1);
  EXPECT_NEAR(tag(source().current_paths), 2.0, 1e-12);
  EXPECT_NEAR(tag(source().pending_paths), 3.0, 1e-12);
  EXPECT_EQ(source().crossfade_position, 0);
  update(4.0, 0);  // an immediate update drops the crossfade
  EXPECT_NEAR(tag(source().current_paths), 4.0, 1e-12);
  EXPECT_TRUE(source().pending_paths.empty());
  EXPECT_EQ(source().crossfade_blocks, 0);
}

TEST_F(SofaUpdateRules, SendRampStartsFromTheGainInForce) {
  update(1.0, 0);
  const double first = source().send_gain;
  as_if_rendered();
  update(2.0, 1);
  EXPECT_EQ(source().send_gain_start, first);
  // Exact equality holds because the send gain is proportional to the gain and doubling is exact
  // in binary.
  EXPECT_EQ(source().send_gain_target, 2.0 * first);
  EXPECT_EQ(source().send_ramp_length, 512);
  engine().sources[5].send_gain = 0.123;  // part-way through the ramp
  engine().sources[5].send_ramp_position = 100;
  update(0.0, 1);
  // The new ramp starts at 0.123, not at the old target, which would make the send level jump.
  EXPECT_EQ(source().send_gain_start, 0.123);
  EXPECT_EQ(source().send_gain_target, 0.0);
  EXPECT_EQ(source().send_ramp_position, 0);
}

// The send ramp depends on samples_processed and the path crossfade on blocks_processed, so one
// update can ramp the send while it replaces the paths at once.
TEST_F(SofaUpdateRules, SendAndPathsSmoothOnTheirOwnCounters) {
  update(1.0, 0);
  engine().samples_processed = 64;  // samples counted, no block yet
  update(2.0, 1);
  EXPECT_EQ(source().send_ramp_length, 512);
  EXPECT_TRUE(source().pending_paths.empty());
  EXPECT_NEAR(tag(source().current_paths), 2.0, 1e-12);
}


// An update that brings the values of the newest list copies that list; any
// other value, or a configuration in between, builds a new one. After every
// step the newest list must equal the list a fresh handle builds from the
// same update.
struct update_step {
  const char* what;
  double x, y, z;
  uint32_t mode;
  double gain;
  int32_t active, lfe, smooth;
  bool reconfigure_without_reflections;
};

class SofaRepeatedUpdates : public sofa_fixture {
 protected:
  // Builds the reference list on a new handle with the same kernels, field and current room, where
  // no earlier list can be reused. The update is immediate, so the result is in current_paths, and
  // it is copied out before the handle is destroyed.
  tavr::sofa::path_list fresh_list(const update_step& u) {
    const tavr_sofa_binaural fresh = tavr_sofa_binaural_create();
    EXPECT_EQ(kernels.apply(fresh), 0);
    EXPECT_EQ(field.apply(fresh), 0);
    EXPECT_EQ(room.apply(fresh), 0);
    const double position[3] = {u.x, u.y, u.z};
    EXPECT_EQ(tavr_sofa_binaural_set_source(fresh, 4, position, u.mode, u.gain, u.active, u.lfe, 0), 0);
    tavr::sofa::path_list list;
    list.assign(engine_of(fresh).sources[4].current_paths);
    tavr_sofa_binaural_destroy(fresh);
    return list;
  }
  // While a crossfade is pending, the latest update is in pending_paths; otherwise it is in
  // current_paths.
  const tavr::sofa::path_list& newest() {
    const sofa_source& s = engine().sources[4];
    return s.pending_paths.empty() ? s.current_paths : s.pending_paths;
  }
};

TEST_F(SofaRepeatedUpdates, NewestListEqualsAFreshBuild) {
  field = random_field(5);
  configure();
  // The steps run on one source, and most change one value from the step before, so a value left
  // out of the repeat check would bring back a stale list. The last step repeats its values after
  // a room change, where reuse would keep seven paths instead of one.
  const update_step steps[] = {
      {"first", 1.0, 2.0, 0.5, 1, 0.8, 1, 0, 0, false},
      {"same, smooth", 1.0, 2.0, 0.5, 1, 0.8, 1, 0, 1, false},
      {"same during the crossfade", 1.0, 2.0, 0.5, 1, 0.8, 1, 0, 1, false},
      {"same, immediate", 1.0, 2.0, 0.5, 1, 0.8, 1, 0, 0, false},
      {"x moved", 1.25, 2.0, 0.5, 1, 0.8, 1, 0, 1, false},
      {"z moved", 1.25, 2.0, -0.5, 1, 0.8, 1, 0, 1, false},
      {"gain", 1.25, 2.0, -0.5, 1, 0.9, 1, 0, 1, false},
      {"inactive", 1.25, 2.0, -0.5, 1, 0.9, 0, 0, 1, false},
      {"active again", 1.25, 2.0, -0.5, 1, 0.9, 1, 0, 0, false},
      {"distance mode", 1.25, 2.0, -0.5, 2, 0.9, 1, 0, 1, false},
      {"lfe", 1.25, 2.0, -0.5, 2, 0.9, 1, 1, 1, false},
      {"lfe off", 1.25, 2.0, -0.5, 2, 0.9, 1, 0, 1, false},
      {"same after a new room", 1.25, 2.0, -0.5, 2, 0.9, 1, 0, 1, true},
  };
  for (const update_step& u : steps) {
    if (u.reconfigure_without_reflections) {
      room.image_sources = 0;
      ASSERT_EQ(room.apply(handle), 0);
    }
    engine().samples_processed = 64;  // as if rendered, so smooth updates crossfade
    engine().blocks_processed = 1;
    ASSERT_EQ(set_source(4, u.x, u.y, u.z, u.mode, u.gain, u.active, u.lfe, u.smooth), 0) << u.what;
    // A repeated smooth update still starts a crossfade; only the building of the list is saved.
    EXPECT_EQ(engine().sources[4].pending_paths.empty(), u.smooth == 0) << u.what;
    const tavr::sofa::path_list expected = fresh_list(u);
    const tavr::sofa::path_list& got = newest();
    ASSERT_EQ(got.count, expected.count) << u.what;
    // Compares just the paths in use, bit for bit, so a copied list has to be indistinguishable
    // from a built one.
    EXPECT_EQ(std::memcmp(got.paths.data(), expected.paths.data(), sizeof(sofa_path) * got.count), 0)
        << u.what;
  }
}

}  // namespace
}  // namespace sofa_test
