// The object panner: the worked gains through the process call, and its panning laws.
#include "speaker/object_panner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "speaker/layout_table.h"
#include "speaker/speaker_renderer.h"
#include "speaker_test_support.h"

namespace {

using speaker_test::object_meta;
using tavr::speaker::slot_gains;

// Steady-state output of a constant 1.0 on object 0, per output channel.
std::vector<double> steady_channels(int32_t layout_id, const object_meta& meta) {
  speaker_test::speaker_handle handle(layout_id);
  const uint32_t samples = 1024;  // the 16-block ramp is over after 512 samples
  // With a constant input of 1.0, each output sample is the gain itself.
  const auto pcm = speaker_test::constant_pcm(samples, 1, 1.0f);
  const auto out = handle.render(pcm, samples, {speaker_test::object_event(0, 512, 0, meta)});
  // The output is interleaved, so the last channels() values are the final frame, long after the
  // ramp has ended.
  return std::vector<double>(out.end() - handle.channels(), out.end());
}

struct worked_case {
  const char* name;
  int32_t layout_id;
  object_meta meta;
  std::map<int, double> slots;  // unlisted slots are 0
};

TEST(ObjectPanner, WorkedGainsToSixDecimalsThroughProcess) {
  // Meta values are x, y, z, region, elevation and gain. In the 5.1 case the floor depth doubles
  // from 0.5 to 1, so only the back row plays. The attenuation is 0.5 / 0.6 of -3 dB, or -2.5 dB,
  // a factor of 0.7499; times about 0.7071 for the middle of the row this gives 0.5302. Slot 5
  // gets slightly more than slot 4 because 16384 is just past half of 32767.
  const worked_case cases[] = {
      {"5.1 rear half goes to the back row",
       0xf,
       {16384, 16384, 0, 0, 1, 1.0},
       {{4, 0.530243}, {5, 0.530268}}},
      {"2.0 quarter left", 0x1, {8192, 0, 0, 0, 1, 1.0}, {{0, 0.923875}, {1, 0.382695}}},
      {"7.1.4 half height",
       0xa1f,
       {16384, 8192, 16384, 0, 1, 1.0},
       {{2, 0.5},
        {4, 0.353545},
        {5, 0.353562},
        {8, 0.499850},
        {9, 0.499850},
        {10, 0.012259},
        {11, 0.012259}}},
      {"7.1.4 half height, elevation off",
       0xa1f,
       {16384, 8192, 16384, 0, 0, 1.0},
       {{2, 0.707107}, {4, 0.499988}, {5, 0.500012}}},
      {"5.1.2 region 4 at the top back corner",
       0x40f,
       {0, 32767, 32767, 4, 1, 0.5},
       {{6, 0.385896}}},
  };
  for (const worked_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* layout = tavr::speaker::find_layout(static_cast<uint32_t>(c.layout_id));
    const std::vector<double> channels = steady_channels(c.layout_id, c.meta);
    ASSERT_EQ(channels.size(), layout->channel_count);
    for (int channel = 0; channel < layout->channel_count; ++channel) {
      // Expected gains are listed by slot but the output is in channel order, so each channel is
      // first translated to its slot.
      const int slot = layout->channel_order[channel];
      const auto listed = c.slots.find(slot);
      const double expected = listed == c.slots.end() ? 0.0 : listed->second;
      // The tolerance is half a unit in the sixth decimal, the precision of the listed gains.
      EXPECT_NEAR(channels[channel], expected, 5e-7) << "output channel " << channel;
    }
  }
}

// Ties the engine to its matching destroy function, so it is also released when a fatal assertion
// leaves a test early.
struct engine_deleter {
  void operator()(tavr::speaker::speaker_renderer_engine* e) const {
    tavr::speaker::destroy_speaker_renderer(e);
  }
};
using engine_ptr = std::unique_ptr<tavr::speaker::speaker_renderer_engine, engine_deleter>;

engine_ptr engine_for(uint32_t layout_id) {
  return engine_ptr(tavr::speaker::create_speaker_renderer(layout_id));
}

double power(const slot_gains& g) {
  double sum = 0.0;
  for (double v : g) sum += v * v;
  return sum;
}

// Rows carry unit power, y and z cross-fade with sine and cosine: the total stays at the
// squared gain wherever the position attenuation is 1.
TEST(ObjectPanner, ConstantPowerInEveryRegionOfEveryLayout) {
  // A fixed seed makes the positions the same on every run, so a reported failure can be repeated.
  std::mt19937 random(5);
  std::uniform_int_distribution<int> q15(0, 32767);
  std::uniform_int_distribution<int> low_z(0, 6553);  // z at or below 0.2: no attenuation from z
  for (const auto& layout : tavr::speaker::layout_table()) {
    const auto engine = engine_for(layout.layout_id);
    const bool unattenuated = engine->position_attenuation_db == 0.0;
    for (uint8_t region = 0; region < 7; ++region) {
      for (int trial = 0; trial < 200; ++trial) {
        const auto x = static_cast<uint16_t>(q15(random));
        // Layouts with 0 dB attenuation may use the whole room. The others stay at y = 0 with z at
        // most 6553 / 32768, just under 0.2, where the attenuation factor is still 1.
        const auto y = static_cast<uint16_t>(unattenuated ? q15(random) : 0);
        const auto z = static_cast<uint16_t>(unattenuated ? q15(random) : low_z(random));
        const bool elevation = (trial & 1) != 0;
        const slot_gains g =
            tavr::speaker::object_pan_gains(*engine, x, y, z, region, elevation, 0.5);
        // The object gain is 0.5, so the squared gains must add up to 0.25 wherever the object is.
        ASSERT_NEAR(power(g), 0.25, 1e-12) << "layout " << layout.layout_id << " region "
                                           << int(region) << " at " << x << "," << y << "," << z;
      }
    }
  }
}

TEST(ObjectPanner, PositionAttenuationFollowsDepthAndHeight) {
  const auto engine = engine_for(0x1);  // -4.5 dB at full depth
  const struct {
    // The share a is y / 0.6 plus the part of z above 0.2 divided by 0.8, limited to 1. The last
    // case gives about 0.5 + 0.75 = 1.25 and so is cut to 1.
    uint16_t y, z;
    double a;
  } cases[] = {
      {0, 0, 0.0},                                // front, floor: none
      {0, 6553, 0.0},                             // z up to 0.2 adds nothing
      {9830, 0, 9830 / 32768.0 / 0.6},            // depth alone
      {0, 32767, (32767 / 32768.0 - 0.2) / 0.8},  // height alone
      {32767, 0, 1.0},                            // depth saturates
      {9830, 26214, 1.0},                         // the sum saturates
  };
  for (const auto& c : cases) {
    // At x = 0 the left speaker takes the whole panning gain, so g[0] is the attenuation factor
    // alone.
    const slot_gains g = tavr::speaker::object_pan_gains(*engine, 0, c.y, c.z, 0, true, 1.0);
    EXPECT_NEAR(g[0], std::pow(10.0, c.a * -4.5 / 20.0), 1e-12) << c.y << "," << c.z;
  }
}

TEST(ObjectPanner, OuterSpeakersTakeTheWallsExactly) {
  const auto engine = engine_for(0x1);
  const slot_gains left = tavr::speaker::object_pan_gains(*engine, 0, 0, 0, 0, true, 1.0);
  EXPECT_EQ(left[0], 1.0);
  EXPECT_EQ(left[1], 0.0);
  const slot_gains right = tavr::speaker::object_pan_gains(*engine, 32767, 0, 0, 0, true, 1.0);
  // Needs an exact zero. A cosine taken at pi/2 in double precision leaves about 6e-17 and would
  // fail here.
  EXPECT_EQ(right[0], 0.0);
  EXPECT_EQ(right[1], 1.0);
}

TEST(ObjectPanner, SingleRowRegionIgnoresDepthAndHeightForPanning) {
  const auto engine = engine_for(0x1);
  const slot_gains front = tavr::speaker::object_pan_gains(*engine, 12000, 0, 0, 0, true, 1.0);
  const slot_gains moved =
      tavr::speaker::object_pan_gains(*engine, 12000, 20000, 30000, 0, true, 1.0);
  // Depth and height still attenuate both speakers by the same factor; the ratio cancels that and
  // leaves only the panning. At x = 12000 neither gain is zero.
  EXPECT_NEAR(moved[0] / moved[1], front[0] / front[1], 1e-12);
}

TEST(ObjectPanner, StretchedFloorDepthPutsTheRearHalfOnTheBackRow) {
  for (uint32_t layout_id : {0xfu, 0x40fu, 0xa0fu}) {
    const auto engine = engine_for(layout_id);
    ASSERT_EQ(engine->floor_y_exponent, 1);
    // Already at 16384 the doubled depth is 32768, past the back row at 32767, so all three depths
    // must leave the front row silent.
    for (uint16_t y : {16384, 20000, 32767}) {
      const slot_gains g = tavr::speaker::object_pan_gains(*engine, 9000, y, 0, 0, true, 1.0);
      EXPECT_EQ(g[0] + g[1] + g[2], 0.0) << layout_id << " y " << y;
      EXPECT_GT(g[4] + g[5], 0.0);
    }
  }
}

TEST(ObjectPanner, OverheadRowsUseTheUnstretchedDepth) {
  const auto engine = engine_for(0xa0f);  // floor depth doubled; top-front and top-back rows
  ASSERT_EQ(engine->floor_y_exponent, 1);
  const uint16_t y = 12000;
  // x = 7928 is the left overhead column, so the left pair carries the signal and their ratio
  // cancels any common attenuation.
  const slot_gains g = tavr::speaker::object_pan_gains(*engine, 7928, y, 32767, 0, true, 1.0);
  const double front = 7928 / 32768.0, back = 24840 / 32768.0;
  // The fraction between the rows is (12000 - 7928) / 16912, about 0.241, and the tangent about
  // 0.40. Using the doubled floor depth would give a fraction near 0.95 instead.
  const double t = (y / 32768.0 - front) / (back - front) * 1.5707963267948966;
  EXPECT_NEAR(g[8] / g[6], std::tan(t), 1e-12);  // top-back over top-front, left column
  EXPECT_EQ(g[0] + g[1] + g[2] + g[4] + g[5], 0.0)
      << "the top clamp takes the overhead gains whole";
}

TEST(ObjectPanner, DepthOnTheLastRowLeavesATraceOnTheRowBefore) {
  const auto engine = engine_for(0x1f);  // floor rows at y 0, 16384 (side) and 32767 (back)
  // Depth equals the back row's own position, so the cross-fade angle reaches pi/2. Unlike the
  // left and right walls, this end is not cut to an exact zero, and the checks below hold that
  // behaviour in place.
  const slot_gains g = tavr::speaker::object_pan_gains(*engine, 0, 32767, 0, 0, true, 1.0);
  EXPECT_GT(g[4], 0.0);  // cos(pi/2), not 0
  EXPECT_LT(g[4], 1e-15);
  // Depth alone saturates the attenuation here, so the back speaker gets the full -1.5 dB.
  EXPECT_NEAR(g[6], std::pow(10.0, -1.5 / 20.0), 1e-12);
}

TEST(ObjectPanner, ElevationOffNeverReachesOverheadSpeakers) {
  const auto engine = engine_for(0xe9f);
  for (uint16_t z : {0, 16384, 32767}) {
    const slot_gains g = tavr::speaker::object_pan_gains(*engine, 20000, 12000, z, 0, false, 1.0);
    // Slots 10 to 15 are the overhead speakers of this layout.
    for (int slot = 10; slot < 16; ++slot) EXPECT_EQ(g[slot], 0.0) << "z " << z;
    // Full power shows that the height share stays on the floor speakers when elevation is off,
    // and is not lost.
    EXPECT_NEAR(power(g), 1.0, 1e-12);
  }
}

TEST(ObjectPanner, OnlyTheRegionsSlotsAreFed) {
  const auto engine = engine_for(0xa9f);
  const auto& layout = *engine->layout;
  for (uint8_t r = 0; r < 7; ++r) {
    const auto& region = layout.regions[r];
    // The back right corner at floor level is used for all regions, including those without a
    // speaker there; the gain must still stay within the region's own slots.
    const slot_gains g = tavr::speaker::object_pan_gains(*engine, 32767, 32767, 0, r, true, 1.0);
    std::array<bool, 16> member{};
    for (int m = 0; m < region.speaker_count; ++m) member[region.speakers[m].slot] = true;
    for (int slot = 0; slot < 16; ++slot) {
      if (!member[slot]) {
        EXPECT_EQ(g[slot], 0.0) << "region " << int(r) << " slot " << slot;
      }
    }
  }
}

// A zero gain scales every panned gain to a zero of its own sign: each slot of the region
// holds exactly the product of that zero and the unit-gain result, every other slot +0.
TEST(ObjectPanner, ZeroGainIsTheUnitGainTimesThatZero) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> q15(0, 32767);
  for (const auto& layout : tavr::speaker::layout_table()) {
    const auto engine = engine_for(layout.layout_id);
    for (uint8_t region = 0; region < 7; ++region) {
      const auto x = static_cast<uint16_t>(q15(random));
      const auto y = static_cast<uint16_t>(q15(random));
      const auto z = static_cast<uint16_t>(q15(random));
      const slot_gains unit = tavr::speaker::object_pan_gains(*engine, x, y, z, region, true, 1.0);
      bool member[16] = {};
      const auto& r = layout.regions[region];
      for (int i = 0; i < r.speaker_count; ++i) member[r.speakers[i].slot] = true;
      // The two zeros compare equal, so the sign bit is checked separately from the value.
      for (double zero : {0.0, -0.0}) {
        const slot_gains g = tavr::speaker::object_pan_gains(*engine, x, y, z, region, true, zero);
        for (int slot = 0; slot < 16; ++slot) {
          // A unit gain of 0.7 times -0.0 is -0.0, and so is a unit gain of +0 times -0.0. Slots
          // outside the region are not multiplied and must stay +0 for either zero.
          const double expected = member[slot] ? unit[slot] * zero : 0.0;
          EXPECT_EQ(std::signbit(g[slot]), std::signbit(expected))
              << "layout " << layout.layout_id << " region " << int(region) << " slot " << slot;
          EXPECT_EQ(g[slot], 0.0);
        }
      }
    }
  }
}

}  // namespace
