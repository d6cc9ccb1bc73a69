// Lifetime, configuration checks and the state that configuration derives.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "sofa_test_support.h"

namespace sofa_test {
namespace {

// Calls the renderer's C functions with good and bad arguments, then reads the engine behind the
// handle to see what they stored. Refusal tests copy a valid kernel, field or room set, break one
// value, and expect -1 with the fixed text of that call. Accepted calls are checked for what they
// derive: the stored band map, the ring length computed from the field limits, and zeroed delay
// lines. An accepted configuration or a reset clears the error text and forgets placed sources, so
// tests place sources after configuring.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const char* const kKernelMessage = "invalid sofa binaural kernel configuration";
const char* const kFieldMessage = "invalid sofa binaural field configuration";
const char* const kRoomMessage = "invalid sofa binaural room configuration";

// Null handles must be refused without being followed: destroy just returns, the reset, configure
// and source calls give -1, and the error query has a text of its own since there is no engine to
// hold one.
TEST(SofaLifetime, NullHandlesAndFreshHandle) {
  EXPECT_STREQ(tavr_sofa_binaural_last_error(nullptr), "null handle");
  tavr_sofa_binaural_destroy(nullptr);
  EXPECT_EQ(tavr_sofa_binaural_reset(nullptr), -1);
  kernel_set k;
  field_set f;
  room_set r;
  EXPECT_EQ(k.apply(nullptr), -1);
  EXPECT_EQ(f.apply(nullptr), -1);
  EXPECT_EQ(r.apply(nullptr), -1);
  const double position[3] = {0.0, 1.0, 0.0};
  EXPECT_EQ(tavr_sofa_binaural_set_source(nullptr, 0, position, 1, 1.0, 1, 0, 0), -1);

  tavr_sofa_binaural handle = tavr_sofa_binaural_create();
  ASSERT_NE(handle, nullptr);
  const char* text = tavr_sofa_binaural_last_error(handle);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  const tavr::sofa::sofa_engine& engine = engine_of(handle);
  EXPECT_FALSE(engine.kernels_configured || engine.field_configured || engine.room_configured);
  // With no field configured the ring has its base length of 256 slots, which later field limits
  // add to or take from; 961 is the count of output frames still to be dropped.
  EXPECT_EQ(engine.ring_slots, 256u);
  EXPECT_EQ(engine.latency_remaining, 961u);
  EXPECT_EQ(tavr_sofa_binaural_reset(handle), 0);
  tavr_sofa_binaural_destroy(handle);
}

using SofaConfiguration = sofa_fixture;

TEST_F(SofaConfiguration, KernelArgumentsRefused) {
  // An index entry is four numbers: source band, source part, target band, target part. Element 0
  // is thus the first source band (0 to 76 accepted) and element 2 the first target band (0 to
  // 63).
  const std::function<void(kernel_set&)> faults[] = {
      [](kernel_set& k) { k.band_map_weights.clear(); },           // count 0
      [](kernel_set& k) { k.band_map_indices[0] = 77; },           // source band too high
      [](kernel_set& k) { k.band_map_indices[0] = -1; },           // negative source band
      [](kernel_set& k) { k.band_map_indices[2] = 64; },           // target band too high
      [](kernel_set& k) { k.band_map_indices[2] = -1; },           // negative target band
  };
  for (const auto& fault : faults) {
    kernel_set bad = kernels;
    fault(bad);
    EXPECT_EQ(bad.apply(handle), -1);
    EXPECT_EQ(last_error(), kKernelMessage);
  }
  const double* d = kernels.analysis_window.data();
  const int16_t* i = kernels.band_map_indices.data();
  const double* w = kernels.band_map_weights.data();
  // The other pointers stay valid and the count is 1, so the one null is the cause of each
  // refusal.
  const double* null = nullptr;
  EXPECT_EQ(tavr_sofa_binaural_configure_kernels(handle, null, d, i, w, 1, d, d), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_kernels(handle, d, null, i, w, 1, d, d), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_kernels(handle, d, d, nullptr, w, 1, d, d), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_kernels(handle, d, d, i, null, 1, d, d), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_kernels(handle, d, d, i, w, 1, null, d), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_kernels(handle, d, d, i, w, 1, d, null), -1);
  EXPECT_EQ(last_error(), kKernelMessage);
  EXPECT_FALSE(engine().kernels_configured);
  EXPECT_EQ(engine().kernels.band_map_count, 0u);
}

TEST_F(SofaConfiguration, KernelBandMapStoredInOrderAndReplaced) {
  // Bands 76 and 63 are the highest accepted. Parts are not held to a range here: -1 and 5 are
  // accepted and stored as given.
  kernels.band_map_indices = {76, 0, 63, -1, 3, 5, 0, 0};
  kernels.band_map_weights = {0.25, -2.0};
  ASSERT_EQ(kernels.apply(handle), 0);
  const auto& map = engine().kernels.band_map;
  ASSERT_EQ(engine().kernels.band_map_count, 2u);
  EXPECT_EQ(map[0].source_band, 76);
  EXPECT_EQ(map[0].target_band, 63);
  EXPECT_EQ(map[0].target_part, -1);  // sign-extended
  EXPECT_EQ(map[0].weight, 0.25);
  EXPECT_EQ(map[1].source_part, 5);
  EXPECT_EQ(map[1].weight, -2.0);

  // A shorter second map must replace the first, not append to it: the count goes from 2 to 1 and
  // entry 0 is overwritten.
  kernels.band_map_indices = {1, 0, 2, 0};
  kernels.band_map_weights = {0.5};
  ASSERT_EQ(kernels.apply(handle), 0);
  ASSERT_EQ(engine().kernels.band_map_count, 1u);
  EXPECT_EQ(engine().kernels.band_map[0].target_band, 2);
}

TEST_F(SofaConfiguration, FieldArgumentsRefused) {
  // Elements 1 and 3 of the limits are the largest delays of ear 0 and ear 1. The larger, divided
  // by 64 and rounded up, is added to 256 slots: -16384 gives -256 and so no slot, while 64 *
  // 2147483392 + 1 gives 2147483393, whose sum with 256 no longer fits an int32_t.
  const std::function<void(field_set&)> faults[] = {
      [](field_set& f) { f.reference_distance = 0.0; },
      [](field_set& f) { f.reference_distance = -1.0; },
      [](field_set& f) { f.reference_distance = kInf; },
      [](field_set& f) { f.reference_distance = kNaN; },
      [](field_set& f) { f.limits = {0.0, kNaN, 0.0, 10.0}; },   // ear 0 maximum NaN is taken
      [](field_set& f) { f.limits = {0.0, kInf, 0.0, 0.0}; },
      [](field_set& f) { f.limits = {0.0, 0.0, 0.0, kInf}; },
      [](field_set& f) { f.limits = {0.0, -16384.0, 0.0, -16384.0}; },  // no slot left
      [](field_set& f) { f.limits = {0.0, 64.0 * 2147483392.0 + 1.0, 0.0, 0.0}; },
  };
  for (const auto& fault : faults) {
    field_set bad = field;
    fault(bad);
    EXPECT_EQ(bad.apply(handle), -1);
    EXPECT_EQ(last_error(), kFieldMessage);
  }
  const double* d = field.hrtf.data();
  EXPECT_EQ(tavr_sofa_binaural_configure_field(handle, nullptr, d, d, d, 1.0), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_field(handle, d, nullptr, d, d, 1.0), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_field(handle, d, d, nullptr, d, 1.0), -1);
  EXPECT_EQ(tavr_sofa_binaural_configure_field(handle, d, d, d, nullptr, 1.0), -1);
  EXPECT_FALSE(engine().field_configured);
  EXPECT_EQ(engine().ring_slots, 256u);

  // The distance need only be finite and above zero, so a tiny value passes; the success also
  // clears the text of the refusals before it.
  field.reference_distance = 1e-300;
  EXPECT_EQ(field.apply(handle), 0);
  EXPECT_EQ(last_error(), "");
}

TEST_F(SofaConfiguration, RingSlotsFollowTheLargerMaximumDelay) {
  struct ring_case {
    double limits[4];
    int32_t extra_ring_blocks;
  };
  // The extra blocks are ceil(maximum / 64): 100 gives 2, exactly 64 gives 1, 130 gives 3.
  // Negative maxima shrink the ring, and -16320 gives -255, which leaves the least accepted
  // length. The cases share one handle, so the ring must both grow and shrink.
  const ring_case cases[] = {
      {{0.0, 100.0, 0.0, 70.0}, 2},
      {{0.0, 64.0, 0.0, 64.0}, 1},
      {{0.0, 10.0, 0.0, 130.0}, 3},
      {{0.0, 10.0, 0.0, kNaN}, 1},        // NaN ear 1 maximum: ear 0 counts
      {{0.0, -300.0, 0.0, -400.0}, -4},   // ceil(-4.6875)
      {{0.0, -16320.0, 0.0, -20000.0}, -255},  // one slot left
  };
  for (const ring_case& c : cases) {
    field.limits.assign(c.limits, c.limits + 4);
    ASSERT_EQ(field.apply(handle), 0);
    EXPECT_EQ(engine().field.extra_ring_blocks, c.extra_ring_blocks);
    const uint32_t slots = static_cast<uint32_t>(c.extra_ring_blocks + 256);
    EXPECT_EQ(engine().ring_slots, slots);
    // Each slot holds one band history for each of the 16 sources.
    EXPECT_EQ(engine().band_histories.size(), 16u * slots);
  }
}

TEST_F(SofaConfiguration, RoomArgumentsRefused) {
  // The speed must be above zero and the damping must lie in [0, 1). NaN has its own cases because
  // comparisons with it are false.
  const std::function<void(room_set&)> faults[] = {
      [](room_set& r) { r.speed_of_sound = 0.0; },
      [](room_set& r) { r.speed_of_sound = -343.0; },
      [](room_set& r) { r.speed_of_sound = kNaN; },
      [](room_set& r) { r.late_damping = 1.0; },
      [](room_set& r) { r.late_damping = -0.1; },
      [](room_set& r) { r.late_damping = kNaN; },
      [](room_set& r) { r.fdn_delays[2] = 0; },        // late reverb on: would divide by zero
      [](room_set& r) { r.diffuser_delays[1] = 0; },
  };
  for (const auto& fault : faults) {
    room_set bad = room;
    fault(bad);
    EXPECT_EQ(bad.apply(handle), -1);
    EXPECT_EQ(last_error(), kRoomMessage);
  }
  const double* d = room.room_size;
  const uint32_t* u = room.fdn_delays;
  // Nulls one pointer argument by number: 0 to 4 pick a double array, 5 and 6 an unsigned one,
  // while the scalars stay valid.
  const auto with_nulls = [&](int which) {
    const double* p[5] = {d, d, d, d, d};
    const uint32_t* q[2] = {u, u};
    if (which < 5) p[which] = nullptr; else q[which - 5] = nullptr;
    return tavr_sofa_binaural_configure_room(handle, p[0], p[1], p[2], 343.0, q[0], p[3], 0.0,
                                             1.0, q[1], p[4], 1, 1);
  };
  for (int which = 0; which < 7; ++which) EXPECT_EQ(with_nulls(which), -1) << which;
  EXPECT_EQ(last_error(), kRoomMessage);
  EXPECT_FALSE(engine().room_configured);

  room.late_damping = 0.0;
  EXPECT_EQ(room.apply(handle), 0);
  room.late_reverb = 0;  // lengths unused without the late reverberator
  room.fdn_delays[0] = 0;
  room.diffuser_delays[0] = 0;
  EXPECT_EQ(room.apply(handle), 0);
  EXPECT_FALSE(engine().room.late_reverb);
}

TEST_F(SofaConfiguration, SecondRoomReplacesLineLengthsWithZeros) {
  configure();
  // Both marks lie inside the new lengths (5 < 11 and 2 < 5), so lines resized without clearing
  // would still show them.
  engine().late.fdn_lines[1][5] = 3.0;  // as if the network had run
  engine().late.diffuser_lines[0][2] = 1.0;
  const uint32_t second[4] = {7, 11, 13, 17};
  std::copy(second, second + 4, room.fdn_delays);
  room.diffuser_delays[0] = 5;
  ASSERT_EQ(room.apply(handle), 0);
  for (int i = 0; i < 4; ++i) {
    const auto& line = engine().late.fdn_lines[i];
    EXPECT_EQ(line.size(), second[i]);
    for (double v : line) EXPECT_EQ(v, 0.0);
  }
  EXPECT_EQ(engine().late.diffuser_lines[0].size(), 5u);
  for (double v : engine().late.diffuser_lines[0]) EXPECT_EQ(v, 0.0);
}

// A refused configuration keeps the earlier one and every source as it was.
TEST_F(SofaConfiguration, RefusedConfigurationChangesNothing) {
  // The 100-sample maximum makes the ring 258 slots instead of the 256 of a fresh engine, so a
  // refused call that put back the default would be noticed.
  field.limits = {0.0, 100.0, 0.0, 70.0};
  field.reference_distance = 2.0;
  configure();
  ASSERT_EQ(set_source(3, 1.0, 2.0, 0.5), 0);
  const tavr::sofa::sofa_path before = engine().sources[3].current_paths.paths[0];

  kernel_set bad_kernels = kernels;
  bad_kernels.band_map_indices[0] = 90;
  EXPECT_EQ(bad_kernels.apply(handle), -1);
  field_set bad_field = field;
  bad_field.limits = {0.0, kNaN, 0.0, 0.0};
  EXPECT_EQ(bad_field.apply(handle), -1);
  room_set bad_room = room;
  bad_room.late_damping = 1.0;
  EXPECT_EQ(bad_room.apply(handle), -1);

  // A reference to the live engine, so the checks after the accepted room see the new state.
  const auto& e = engine();
  EXPECT_EQ(e.sources[3].current_paths.count, 7);
  EXPECT_EQ(std::memcmp(&e.sources[3].current_paths.paths[0], &before, sizeof before), 0);
  EXPECT_EQ(e.ring_slots, 258u);
  EXPECT_EQ(e.field.reference_distance, 2.0);
  EXPECT_EQ(e.room.late_damping, room.late_damping);
  EXPECT_EQ(e.kernels.band_map[0].source_band, 0);
  EXPECT_EQ(last_error(), kRoomMessage);

  // A success clears the text and forgets the sources.
  ASSERT_EQ(room.apply(handle), 0);
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(e.sources[3].current_paths.empty());
}

TEST_F(SofaConfiguration, ResetForgetsSourcesAndClearsTheText) {
  configure();
  ASSERT_EQ(set_source(0, 0.0, 2.0, 0.0), 0);
  // Sources run from 0 to 15; the refused index leaves a text for the reset to clear.
  EXPECT_EQ(set_source(16, 0.0, 2.0, 0.0), -1);
  engine().latency_remaining = 5;
  engine().ring_write_slot = 9;
  engine().band_histories[100].re[5] = 1.0;
  ASSERT_EQ(tavr_sofa_binaural_reset(handle), 0);
  const auto& e = engine();
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(e.latency_remaining, 961u);
  EXPECT_EQ(e.ring_write_slot, 0u);
  EXPECT_EQ(e.band_histories[100].re[5], 0.0);
  EXPECT_TRUE(e.sources[0].current_paths.empty());
  // The position returns to its start value of 1.0 on this axis after having been set to 2.0,
  // while the three configurations stay in force.
  EXPECT_EQ(e.sources[0].position[1], 1.0);
  EXPECT_TRUE(e.kernels_configured && e.field_configured && e.room_configured);
}

}  // namespace
}  // namespace sofa_test
