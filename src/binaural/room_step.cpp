// The room step: allpass chain, four feedback lines, output tap and reflection
// taps, mixed per band onto both ears.
#include <algorithm>

#include "binaural/room.h"

namespace tavr::binaural {

namespace {

// The double nearest to the decimal 0.70710677, deliberately not 1/sqrt(2).
constexpr double kSendScale = 0.70710677;

complex_value operator*(complex_value a, complex_value b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
complex_value operator*(double g, complex_value a) { return {g * a.re, g * a.im}; }
complex_value operator+(complex_value a, complex_value b) { return {a.re + b.re, a.im + b.im}; }

// Slot arithmetic in 64 bits: with the delays bounded by ring_length it gives the
// unsigned 32-bit results, and it cannot wrap for a ring that large.
uint32_t slot_back(uint32_t ring, uint32_t back, uint32_t from) {
  return static_cast<uint32_t>((uint64_t{ring} - back + from) % ring);
}

void allpass_chain(room_storage& storage, complex_value* r) {
  for (std::size_t i = 0; i < storage.allpass_delays.size(); ++i) {
    const double g = storage.allpass_gains[i];
    uint32_t& position = storage.allpass_positions[i];
    complex_value* memory =
        storage.allpass_memory.data() + storage.allpass_offsets[i] + uint64_t{kRoomBands} * position;
    for (int m = 0; m < kRoomBands; ++m) {
      const complex_value b = memory[m];
      const complex_value v = (-g) * b + r[m];
      r[m] = g * v + b;
      memory[m] = v;
    }
    position = (position + 1) % storage.allpass_delays[i];
  }
}

void feed_lines(room_description& room, const complex_value* r) {
  const uint32_t a = room.ring_length;
  const complex_value* lines = room.storage.line_memory.data();
  const complex_value* delayed[kLines];
  for (int k = 0; k < kLines; ++k) {
    delayed[k] = lines + uint64_t{kLineEntries} * slot_back(a, room.line_delays[k], room.write_slot);
  }
  complex_value fed[kLineEntries];
  const double* matrix = room.feedback_matrix;
  for (int m = 0; m < kRoomBands; ++m) {
    for (int k = 0; k < kLines; ++k) {
      complex_value f = matrix[4 * k] * delayed[0][4 * m + 0] + r[m];
      f = f + matrix[4 * k + 1] * delayed[1][4 * m + 1];
      f = f + matrix[4 * k + 2] * delayed[2][4 * m + 2];
      f = f + matrix[4 * k + 3] * delayed[3][4 * m + 3];
      fed[4 * m + k] = f;
    }
  }
  complex_value* written = room.storage.line_memory.data() + uint64_t{kLineEntries} * room.write_slot;
  for (int e = 0; e < kLineEntries; ++e) written[e] = room.line_gains[e] * fed[e];
}

void reflection_taps(const room_description& room, uint32_t next_slot, complex_value* z) {
  const uint32_t a = room.ring_length;
  const room_storage& storage = room.storage;
  std::fill(z, z + kLineEntries, complex_value{0.0, 0.0});
  for (std::size_t i = 0; i < storage.reflection_delays.size(); ++i) {
    const uint32_t back = (storage.reflection_delays[i] + 1u) % a;
    const complex_value* v = storage.line_memory.data() + uint64_t{kLineEntries} * slot_back(a, back, next_slot);
    const complex_value* filter = storage.reflection_filters.data() + uint64_t{kRoomBands} * i;
    const double* y = storage.reflection_mix.data() + uint64_t{kMixTerms} * i;
    for (int m = 0; m < kRoomBands; ++m) {
      const complex_value* band = v + 4 * m;
      for (int k = 0; k < kLines; ++k) {
        const complex_value mixed = ((y[4 * k] * band[0] + y[4 * k + 1] * band[1]) + y[4 * k + 2] * band[2]) +
                                    y[4 * k + 3] * band[3];
        z[4 * m + k] = z[4 * m + k] + filter[m] * mixed;
      }
    }
  }
}

void mix_ears(const room_description& room, const complex_value* tap, const complex_value* z,
              subband::ear_hybrid& out) {
  for (int e = 0; e < subband::kEars; ++e) {
    for (int m = 0; m < kRoomBands; ++m) {
      complex_value sum{0.0, 0.0};
      for (int k = 0; k < kLines; ++k) {
        const int entry = 4 * m + k;
        sum = sum + room.output_mix[e][entry] * (room.output_tap_gains[entry] * tap[entry] + z[entry]);
      }
      out.band[e][m] = sum;
    }
    for (int b = kRoomBands; b < subband::kHybridBands; ++b) out.band[e][b] = complex_value{0.0, 0.0};
  }
}

}  // namespace

void reset_room_memories(room_description& room) noexcept {
  room_storage& storage = room.storage;
  std::fill(storage.allpass_memory.data(), storage.allpass_memory.data() + storage.allpass_memory.size(),
            complex_value{0.0, 0.0});
  std::fill(storage.allpass_positions.data(),
            storage.allpass_positions.data() + storage.allpass_positions.size(), 0u);
  std::fill(storage.line_memory.data(), storage.line_memory.data() + storage.line_memory.size(),
            complex_value{0.0, 0.0});
  room.write_slot = 0;
}

void room_step(room_description& room, const complex_value* send, subband::ear_hybrid& out) noexcept {
  complex_value r[kRoomBands];
  for (int m = 0; m < kRoomBands; ++m) r[m] = kSendScale * send[m];
  allpass_chain(room.storage, r);

  // The output tap is read before this step writes the lines.
  const uint32_t a = room.ring_length;
  const complex_value* tap_block =
      room.storage.line_memory.data() + uint64_t{kLineEntries} * slot_back(a, room.output_tap_delay % a, room.write_slot);
  complex_value tap[kLineEntries];
  std::copy(tap_block, tap_block + kLineEntries, tap);

  feed_lines(room, r);
  room.write_slot = (room.write_slot + 1) % a;

  complex_value z[kLineEntries];
  reflection_taps(room, room.write_slot, z);
  mix_ears(room, tap, z, out);
}

}  // namespace tavr::binaural
