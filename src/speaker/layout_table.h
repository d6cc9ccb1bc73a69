// The ten compiled-in speaker layouts: slots, output order, positions and regions.
#pragma once

#include <cstdint>
#include <span>

#include "speaker/speaker_constants.h"

namespace tavr::speaker {

inline constexpr int kMaxRegionSpeakers = 15;
inline constexpr int kMaxRows = 4;
inline constexpr int kMaxRowMembers = 3;
inline constexpr uint16_t kFloorZ = 0;
inline constexpr uint16_t kCeilingZ = kQ15Max;
inline constexpr uint8_t kNoMember = 0xff;

struct region_speaker {
  uint16_t x;
  uint16_t y;
  uint16_t z;
  uint8_t slot;
  uint8_t reserved;
};

// Members are indices into the region's speaker list, in ascending x; all share one y.
struct pan_row {
  uint8_t member_count;
  uint8_t members[kMaxRowMembers];
};

struct layout_region {
  uint8_t speaker_count;
  uint8_t pan_mode;
  uint8_t floor_row_count;
  uint8_t overhead_row_count;
  region_speaker speakers[kMaxRegionSpeakers];  // ascending slot order
  pan_row floor_rows[kMaxRows];                 // ascending y
  pan_row overhead_rows[kMaxRows];
  uint8_t slot_member[kSlots];  // the member standing on each slot, kNoMember outside the region
};

struct speaker_layout {
  uint32_t layout_id;
  uint8_t channel_count;
  uint8_t channel_order[kSlots];  // entry i: the slot that feeds output channel i
  layout_region regions[kRegions];
};

// Every row in lookup order.
std::span<const speaker_layout> layout_table();
// The row with this id, or null.
const speaker_layout* find_layout(uint32_t layout_id);

// Slots that the walk over the id's speaker-group bits gives (one per single, two per pair).
int slot_count_of(uint32_t layout_id);

// Constants derived from the id's speaker-group bits.
double position_attenuation_db_of(uint32_t layout_id);
int32_t floor_y_exponent_of(uint32_t layout_id);
bool has_lfe_pass_through(uint32_t layout_id);

}  // namespace tavr::speaker
