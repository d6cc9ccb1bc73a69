// The per-band room: description, memories and the step that runs once per block.
#pragma once

#include <cstdint>

#include "binaural/owned_array.h"
#include "binaural/subband_filterbank.h"

namespace tavr::binaural {

using subband::complex_value;

inline constexpr int32_t kRoomBands = 64;
inline constexpr int kLines = 4;
inline constexpr int kMixTerms = kLines * kLines;
inline constexpr int kLineEntries = kRoomBands * kLines;  // complex entries per line-memory block

// The parts of a room that grow with the caller's counts and delays.
struct room_storage {
  owned_array<uint32_t> allpass_delays;
  owned_array<double> allpass_gains;
  owned_array<uint64_t> allpass_offsets;    // complex entries into allpass_memory
  owned_array<uint32_t> allpass_positions;  // block of each section used next
  owned_array<complex_value> allpass_memory;
  owned_array<complex_value> line_memory;  // block s, band m, line k at 256s + 4m + k
  owned_array<uint32_t> reflection_delays;
  owned_array<complex_value> reflection_filters;  // tap i, band m at 64i + m
  owned_array<double> reflection_mix;             // tap i at 16i + 4k + l
};

struct room_description {
  uint32_t band_count = 0;
  uint32_t line_delays[kLines];
  double feedback_matrix[kMixTerms];  // 4k + l feeds line l into line k
  uint32_t ring_length = 0;
  uint32_t output_tap_delay = 0;
  complex_value line_gains[kLineEntries];         // 4m + k
  double output_tap_gains[kLineEntries];          // 4m + k
  complex_value output_mix[subband::kEars][kLineEntries];  // [e][4m + k]
  uint32_t write_slot = 0;
  room_storage storage;
};

// Silences the memories; the description stays.
void reset_room_memories(room_description& room) noexcept;

// One block: the send's first 64 bands through the room onto both ears; bands
// 64..76 of the output are 0.
void room_step(room_description& room, const complex_value* send, subband::ear_hybrid& out) noexcept;

}  // namespace tavr::binaural
