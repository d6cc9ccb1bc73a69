// The room step across bands against its band-by-band form, and the memory
// layout that configure_room derives from the delays.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "binaural/binaural_engine.h"
#include "binaural/binaural_fixture.h"

namespace binaural_test {
namespace {

using tavr::binaural::binaural_engine;
using tavr::binaural::room_description;
namespace subband = tavr::subband;

// Runs the room step on engines used directly, without the exported calls. Two engines with the
// same room take identical sends, one through the lane form and one through the scalar form, and
// must agree bit for bit at each step. They have to be separate because a step advances the room's
// memories and write slot. A further test checks the sizes and offsets that configuration derives
// from the delays.
struct engine_deleter {
  void operator()(binaural_engine* e) const { tavr::binaural::destroy_engine(e); }
};
using engine_ptr = std::unique_ptr<binaural_engine, engine_deleter>;

// Tables that may be empty go through room_set::pointer, while those of fixed size use data().
engine_ptr engine_with_room(const room_set& r) {
  engine_ptr engine(tavr::binaural::create_engine());
  const tavr::binaural::room_arguments args{
      r.band_count, static_cast<uint32_t>(r.allpass_delays.size()), room_set::pointer(r.allpass_delays),
      room_set::pointer(r.allpass_gains), r.line_delays.data(), r.feedback_matrix.data(), r.output_tap_delay,
      r.line_gains.data(), r.output_tap_gains.data(), r.output_mix.data(),
      static_cast<uint32_t>(r.reflection_delays.size()), room_set::pointer(r.reflection_delays),
      room_set::pointer(r.reflection_filters), room_set::pointer(r.reflection_mix)};
  EXPECT_EQ(tavr::binaural::configure_room(*engine, args), 0);
  return engine;
}

TEST(RoomStep, LaneFormEqualsTheBandByBandForm) {
  std::mt19937_64 rng(23);
  room_set room = dense_room(rng);
  // The ring is 6 slots long, the largest delay, so delays 0 and 6 reach the same slot.
  room.line_delays = {0, 6, 3, 6};  // a zero delay and a tap reading the slot being written
  // Twice the ring length, which reads one full ring back.
  room.output_tap_delay = 12;
  room.add_reflection(0, std::vector<double>(128, 0.5), std::vector<double>(16, 0.25));
  engine_ptr lanes = engine_with_room(room);
  engine_ptr reference = engine_with_room(room);
  std::vector<double> send(2 * kBands);
  for (int step = 0; step < 40; ++step) {
    // Twenty steps of noise, then twenty of silence, so the decaying tail is compared too. Forty
    // steps also wrap the six-slot ring several times.
    fill_uniform(send, rng, step < 20 ? 1.0 : 0.0);
    subband::complex_value in[kBands];
    std::memcpy(in, send.data(), sizeof in);
    subband::ear_hybrid out_lanes;
    subband::ear_hybrid out_reference;
    tavr::binaural::room_step(lanes->room, in, out_lanes);
    tavr::binaural::scalar::room_step(reference->room, in, out_reference);
    // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0.
    ASSERT_EQ(std::memcmp(&out_lanes, &out_reference, sizeof out_lanes), 0) << "step " << step;
    ASSERT_EQ(lanes->room.write_slot, reference->room.write_slot);
  }
}

TEST(RoomConfiguration, AllpassSectionsShareOneMemoryThroughTheirOffsets) {
  room_set room = one_block_room();
  room.allpass_delays = {2, 3};
  room.allpass_gains = {0.5, 0.25};
  room.line_delays = {0, 5, 0, 0};
  engine_ptr engine = engine_with_room(room);
  const tavr::binaural::room_storage& storage = engine->room.storage;
  ASSERT_EQ(storage.allpass_offsets.size(), 2u);
  EXPECT_EQ(storage.allpass_offsets[0], 0u);
  // Section 0 takes 2 blocks of 64 bands, so section 1 starts at entry 128 and adds 3 * 64 = 192,
  // giving 320.
  EXPECT_EQ(storage.allpass_offsets[1], 128u);
  EXPECT_EQ(storage.allpass_memory.size(), 2u * 320u);  // 320 complex entries
  EXPECT_EQ(engine->room.ring_length, 5u);
  // 5 slots of 4 lines by 64 bands, with two doubles for each complex value.
  EXPECT_EQ(storage.line_memory.size(), 5u * 256u * 2u);
}

}  // namespace
}  // namespace binaural_test
