// configure_room: every check first, then all storage, then the swap, so that a
// refused call leaves the earlier room, its memories and the flags untouched.
#include <algorithm>
#include <limits>

#include "binaural/binaural_engine.h"
#include "frame/boundary.h"

namespace tavr::binaural {

namespace {

bool arguments_present(const room_arguments& args) {
  if (args.band_count != kRoomBands) return false;
  if (args.line_delays == nullptr || args.feedback_matrix == nullptr || args.line_gains == nullptr ||
      args.output_tap_gains == nullptr || args.output_mix == nullptr) {
    return false;
  }
  if (args.allpass_count > 0 && (args.allpass_delays == nullptr || args.allpass_gains == nullptr)) {
    return false;
  }
  return args.reflection_count == 0 ||
         (args.reflection_delays != nullptr && args.reflection_filters != nullptr &&
          args.reflection_mix != nullptr);
}

// The delay checks in the order the messages are defined; null when all pass.
const char* delay_problem(const room_arguments& args) {
  for (uint32_t i = 0; i < args.allpass_count; ++i) {
    if (args.allpass_delays[i] == 0) return kAllpassDelayError;
  }
  if (*std::max_element(args.line_delays, args.line_delays + kLines) == 0) return kRoomDelayError;
  return nullptr;
}

// Whether count items of item_size bytes can be addressed at all.
bool addressable(uint64_t count, std::size_t item_size) {
  return count <= std::numeric_limits<std::size_t>::max() / item_size;
}

// The sum of up to 2^32 - 1 delays below 2^32 always fits in 64 bits.
uint64_t allpass_blocks(const room_arguments& args) {
  uint64_t blocks = 0;
  for (uint32_t i = 0; i < args.allpass_count; ++i) blocks += args.allpass_delays[i];
  return blocks;
}

bool allocate_storage(room_storage& storage, const room_arguments& args, uint32_t ring_length) {
  const uint64_t blocks = allpass_blocks(args);
  if (blocks > std::numeric_limits<uint64_t>::max() / kBandPlane) return false;
  const uint64_t allpass_doubles = blocks * kBandPlane;
  const uint64_t line_doubles = uint64_t{ring_length} * kLineBlock;
  const uint64_t filter_doubles = uint64_t{args.reflection_count} * kBandPlane;
  const uint64_t mix_doubles = uint64_t{args.reflection_count} * kMixTerms;
  for (const uint64_t count : {allpass_doubles, line_doubles, filter_doubles, mix_doubles}) {
    if (!addressable(count, sizeof(double))) return false;
  }
  return storage.allpass_delays.allocate(args.allpass_count) &&
         storage.allpass_gains.allocate(args.allpass_count) &&
         storage.allpass_offsets.allocate(args.allpass_count) &&
         storage.allpass_positions.allocate(args.allpass_count) &&
         storage.allpass_memory.allocate(allpass_doubles) && storage.line_memory.allocate(line_doubles) &&
         storage.reflection_delays.allocate(args.reflection_count) &&
         storage.reflection_filters.allocate(filter_doubles) && storage.reflection_mix.allocate(mix_doubles);
}

// Caller complex values, band m at 2m, into a [part][band] plane.
void split_parts(const double* interleaved, std::size_t stride, double* plane) {
  for (int m = 0; m < kRoomBands; ++m) {
    plane[m] = interleaved[stride * m];
    plane[kRoomBands + m] = interleaved[stride * m + 1];
  }
}

void fill_storage(room_storage& storage, const room_arguments& args) {
  uint64_t offset = 0;
  for (uint32_t i = 0; i < args.allpass_count; ++i) {
    storage.allpass_delays[i] = args.allpass_delays[i];
    storage.allpass_gains[i] = args.allpass_gains[i];
    storage.allpass_offsets[i] = offset;
    offset += uint64_t{kRoomBands} * args.allpass_delays[i];
  }
  for (uint32_t i = 0; i < args.reflection_count; ++i) {
    storage.reflection_delays[i] = args.reflection_delays[i];
    split_parts(args.reflection_filters + std::size_t{kBandPlane} * i, 2,
                storage.reflection_filters.data() + std::size_t{kBandPlane} * i);
    std::copy(args.reflection_mix + std::size_t{kMixTerms} * i, args.reflection_mix + std::size_t{kMixTerms} * (i + 1),
              storage.reflection_mix.data() + std::size_t{kMixTerms} * i);
  }
}

// Caller tables index band m, line k as 4m + k; the room keeps them line by line.
void copy_fixed_parts(room_description& room, const room_arguments& args, uint32_t ring_length) {
  room.band_count = kRoomBands;
  std::copy(args.line_delays, args.line_delays + kLines, room.line_delays);
  std::copy(args.feedback_matrix, args.feedback_matrix + kMixTerms, room.feedback_matrix);
  room.ring_length = ring_length;
  room.output_tap_delay = args.output_tap_delay;
  constexpr std::size_t kComplexStride = 2 * kLines;
  for (int k = 0; k < kLines; ++k) {
    split_parts(args.line_gains + 2 * k, kComplexStride, room.line_gains[k][0]);
    for (int m = 0; m < kRoomBands; ++m) room.output_tap_gains[k][m] = args.output_tap_gains[kLines * m + k];
    for (int e = 0; e < subband::kEars; ++e) {
      split_parts(args.output_mix + 2 * (std::size_t{kLines} * kRoomBands * e + k), kComplexStride,
                  room.output_mix[e][k][0]);
    }
  }
}

}  // namespace

int32_t configure_room(binaural_engine& engine, const room_arguments& args) noexcept {
  if (!arguments_present(args)) return refuse(engine.error, kRoomConfigurationError);
  if (const char* problem = delay_problem(args)) return refuse(engine.error, problem);
  const uint32_t ring_length = *std::max_element(args.line_delays, args.line_delays + kLines);
  room_storage storage;
  if (!allocate_storage(storage, args, ring_length)) return refuse(engine.error, kStorageError);
  fill_storage(storage, args);
  engine.room.storage = std::move(storage);
  copy_fixed_parts(engine.room, args, ring_length);
  engine.room_configured = true;
  reset_engine(engine);
  return kSuccess;
}

}  // namespace tavr::binaural
