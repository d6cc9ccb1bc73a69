/*
 * Expands a short written list of speaker layouts into complete panning tables at compile time,
 * then serves them by id. Each source row is turned into slot positions by walking the id's bits,
 * and every region's slot mask then picks speakers from those positions and sorts them into floor
 * and overhead rows. Checks along the way stop the build when a row contradicts itself. At run
 * time the tables are only read, so no set-up call is needed; the derived constants come from the
 * id's bits alone and do not consult the table.
 */
#include "speaker/layout_table.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace tavr::speaker {
namespace {

constexpr bool bit(uint32_t layout_id, int k) { return ((layout_id >> k) & 1u) != 0; }

// Speaker-group bits: which stand for a pair and which for a single speaker.
constexpr uint32_t kPairBits = (1u << 0) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7) |
                               (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12) |
                               (1u << 13) | (1u << 14) | (1u << 15) | (1u << 16) | (1u << 18);
constexpr uint32_t kSingleBits =
    (1u << 1) | (1u << 2) | (1u << 5) | (1u << 17) | (1u << 19) | (1u << 20) | (1u << 21);
// Bits 0 to 21 each belong to exactly one of the two masks above; the slot walks ignore higher
// bits.
constexpr int kGroupBits = 22;
constexpr int kLfeBit = 2;

struct room_point {
  uint16_t x, y, z;
};

// Where a group's speakers stand, first slot of a pair first.
struct speaker_group {
  int speakers;  // 0 for a bit whose speakers are not part of any compiled-in layout
  bool lfe;
  room_point first, second;
};

// The depth y comes first among the parameters because both speakers share it, while room_point
// itself is ordered x, y, z.
constexpr speaker_group pair_at(uint16_t y, uint16_t left_x, uint16_t right_x, uint16_t z) {
  return {2, false, {left_x, y, z}, {right_x, y, z}};
}

constexpr speaker_group front_pair = pair_at(0, 0, kQ15Max, kFloorZ);
constexpr speaker_group centre = {1, false, {16384, 0, kFloorZ}, {}};
// The zero position is only a filler: build_region refuses the LFE slot, so no panning ever uses
// it.
constexpr speaker_group lfe_slot = {1, true, {}, {}};
constexpr speaker_group wide_pair = pair_at(5285, 0, kQ15Max, kFloorZ);
constexpr speaker_group side_pair = pair_at(16384, 0, kQ15Max, kFloorZ);
constexpr speaker_group back_pair = pair_at(kQ15Max, 0, kQ15Max, kFloorZ);
constexpr speaker_group top_front_pair = pair_at(7928, 7928, 24840, kCeilingZ);
constexpr speaker_group top_middle_pair = pair_at(16384, 7928, 24840, kCeilingZ);
constexpr speaker_group top_back_pair = pair_at(24840, 7928, 24840, kCeilingZ);
constexpr speaker_group unplaced = {0, false, {}, {}};

// clang-format off
constexpr speaker_group group_of(uint32_t layout_id, int k) {
  switch (k) {
    case 0: return front_pair;
    case 1: return centre;
    case 2: return lfe_slot;
    // For example, 0xf has bit 3 alone and puts slots 4 and 5 at the back wall, while 0x1f has
    // bits 3 and 4 and puts slots 4 and 5 at the sides and 6 and 7 at the back.
    case 3: return bit(layout_id, 4) ? side_pair : back_pair;  // a side pair only beside a back pair
    case 4: return back_pair;
    case 7: return wide_pair;
    case 9: return top_front_pair;
    case 10: return top_middle_pair;
    case 11: return top_back_pair;
    // These bits still count as one or two slots in group_slots, so a source row that uses one
    // fails the comparison in walk_slots until its position is added here.
    default: return unplaced;
  }
}
// clang-format on

constexpr int group_slots(int k) {
  if (bit(kPairBits, k)) return 2;
  return bit(kSingleBits, k) ? 1 : 0;
}

// Example: 0xa1f has bits 0 to 4, 9 and 11, which gives 2+1+1+2+2+2+2 = 12 slots.
constexpr int walk_slot_count(uint32_t layout_id) {
  int count = 0;
  for (int k = 0; k < kGroupBits; ++k) {
    if (bit(layout_id, k)) count += group_slots(k);
  }
  return count;
}

struct slot_place {
  bool lfe;
  room_point position;
};

// Fails constant evaluation, so a table that breaks the layout rules does not compile.
constexpr void require(bool holds) {
  if (!holds) throw "speaker layout table is inconsistent";
}

constexpr std::array<slot_place, kSlots> walk_slots(uint32_t layout_id) {
  std::array<slot_place, kSlots> places{};
  int slot = 0;
  for (int k = 0; k < kGroupBits; ++k) {
    if (!bit(layout_id, k)) continue;
    const speaker_group group = group_of(layout_id, k);
    require(group.speakers == group_slots(k));
    // Slots are numbered in ascending bit order, so 0xf yields front pair 0 and 1, centre 2, LFE 3
    // and back pair 4 and 5. The region masks and channel_order in kSources rely on this
    // numbering.
    places[slot++] = {group.lfe, group.first};
    if (group.speakers == 2) places[slot++] = {false, group.second};
  }
  return places;
}

// The rows of one plane: speakers grouped by y (ascending), each row in ascending x.
constexpr uint8_t build_rows(const layout_region& region, uint16_t plane_z, pan_row* rows) {
  // Finds the next larger y, then the next larger x within it, by repeated minimum searches. For
  // region 0 of 0x1f the floor rows hold members {0, 2, 1}, {3, 4} and {5, 6}: the centre, member
  // 2, sits between left and right.
  uint8_t row_count = 0;
  // Starting below every unsigned coordinate lets a row at y = 0 be found.
  int previous_y = -1;
  for (;;) {
    int row_y = -1;
    for (int m = 0; m < region.speaker_count; ++m) {
      const region_speaker& s = region.speakers[m];
      if (s.z == plane_z && s.y > previous_y && (row_y < 0 || s.y < row_y)) row_y = s.y;
    }
    if (row_y < 0) return row_count;
    require(row_count < kMaxRows);
    pan_row& row = rows[row_count++];
    int previous_x = -1;
    for (;;) {
      int member = -1;
      for (int m = 0; m < region.speaker_count; ++m) {
        const region_speaker& s = region.speakers[m];
        // The strict comparison makes x rise strictly within a row, so row_pan_x never divides by
        // a zero distance between neighbours.
        if (s.z != plane_z || s.y != row_y || s.x <= previous_x) continue;
        if (member < 0 || s.x < region.speakers[member].x) member = m;
      }
      if (member < 0) break;
      require(row.member_count < kMaxRowMembers);
      row.members[row.member_count++] = static_cast<uint8_t>(member);
      previous_x = region.speakers[member].x;
    }
    previous_y = row_y;
  }
}

constexpr layout_region build_region(const std::array<slot_place, kSlots>& places,
                                     int channel_count, uint16_t slot_mask) {
  layout_region region{};
  for (int slot = 0; slot < kSlots; ++slot) {
    region.slot_member[slot] = kNoMember;
    if (!bit(slot_mask, slot)) continue;
    // Slots from channel_count on have no position. The LFE slot is barred because the mix copies
    // the LFE straight to its output and expects no object there.
    require(slot < channel_count && !places[slot].lfe);
    const room_point p = places[slot].position;
    // A speaker between the planes would land in no row, and the panner would never write its
    // gain.
    require(p.z == kFloorZ || p.z == kCeilingZ);
    // The member index is the count before this speaker is added, so this line must precede the
    // increment below. In a region of slots {2, 4, 5}, slot 4 is member 1.
    region.slot_member[slot] = region.speaker_count;
    region.speakers[region.speaker_count++] = {p.x, p.y, p.z, static_cast<uint8_t>(slot), 0};
  }
  region.floor_row_count = build_rows(region, kFloorZ, region.floor_rows);
  region.overhead_row_count = build_rows(region, kCeilingZ, region.overhead_rows);
  // The panner falls back to the floor rows when elevation is off or z is 0, so a region cannot do
  // without them.
  require(region.floor_row_count >= 1);
  if (region.overhead_row_count > 0) {
    // Mode 3 also covers a single floor row, as in the last region of 0xa0f; row_pan_y then gives
    // that row weight 1 for any y.
    region.pan_mode = 3;
  } else {
    region.pan_mode = region.floor_row_count >= 2 ? 2 : 1;
  }
  return region;
}

// A layout as written down: its id, output order and the slots of each region.
struct layout_source {
  uint32_t layout_id;
  uint8_t channel_count;
  // Entry i is the slot heard on output i, not the reverse. In 0x1f, outputs 4 and 5 take the back
  // pair from slots 6 and 7. The used entries must name each slot once, or a speaker's signal is
  // lost.
  std::array<uint8_t, kSlots> channel_order;
  std::array<uint16_t, kRegions> region_slots;
};

constexpr uint16_t slots(std::initializer_list<int> list) {
  uint16_t mask = 0;
  for (int slot : list) mask = static_cast<uint16_t>(mask | (1u << slot));
  return mask;
}

constexpr speaker_layout build_layout(const layout_source& source) {
  // Ties the id to the written channel count, so a bit added to one without the other stops the
  // build.
  require(walk_slot_count(source.layout_id) == source.channel_count);
  const std::array<slot_place, kSlots> places = walk_slots(source.layout_id);
  speaker_layout layout{};
  layout.layout_id = source.layout_id;
  layout.channel_count = source.channel_count;
  // Entries past channel_count are 0 and are not read, since the mix stops at channel_count.
  for (int i = 0; i < kSlots; ++i) layout.channel_order[i] = source.channel_order[i];
  for (int r = 0; r < kRegions; ++r) {
    layout.regions[r] = build_region(places, source.channel_count, source.region_slots[r]);
  }
  return layout;
}

constexpr uint16_t kStereo = slots({0, 1});
constexpr uint16_t kFrontThree = slots({0, 1, 2});

// clang-format off
constexpr std::array<layout_source, 10> kSources = {{
    {0x1, 2, {0, 1}, {kStereo, kStereo, kStereo, kStereo, kStereo, kStereo, kStereo}},
    {0x7, 4, {0, 1, 2, 3},
     {kFrontThree, kFrontThree, kFrontThree, slots({2}), kFrontThree, kFrontThree, kFrontThree}},
    {0xf, 6, {0, 1, 2, 3, 4, 5},
     {slots({0, 1, 2, 4, 5}), slots({0, 1, 2, 4, 5}), slots({0, 1, 2, 4, 5}), slots({2, 4, 5}),
      kFrontThree, slots({4, 5}), kFrontThree}},
    {0x1f, 8, {0, 1, 2, 3, 6, 7, 4, 5},
     {slots({0, 1, 2, 4, 5, 6, 7}), slots({0, 1, 2, 4, 5}), slots({0, 1, 2, 6, 7}),
      slots({2, 6, 7}), kFrontThree, slots({4, 5, 6, 7}), kFrontThree}},
    {0x40f, 8, {0, 1, 2, 3, 4, 5, 6, 7},
     {slots({0, 1, 2, 4, 5, 6, 7}), slots({0, 1, 2, 4, 5, 6, 7}), slots({0, 1, 2, 4, 5, 6, 7}),
      slots({2, 4, 5, 6, 7}), slots({0, 1, 2, 6, 7}), slots({4, 5, 6, 7}), kFrontThree}},
    {0xa0f, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {slots({0, 1, 2, 4, 5, 6, 7, 8, 9}), slots({0, 1, 2, 4, 5, 6, 7, 8, 9}),
      slots({0, 1, 2, 4, 5, 6, 7, 8, 9}), slots({2, 4, 5, 6, 7, 8, 9}),
      slots({0, 1, 2, 6, 7, 8, 9}), slots({4, 5, 6, 7, 8, 9}), slots({0, 1, 2, 6, 7})}},
    {0x41f, 10, {0, 1, 2, 3, 6, 7, 4, 5, 8, 9},
     {slots({0, 1, 2, 4, 5, 6, 7, 8, 9}), slots({0, 1, 2, 4, 5, 8, 9}),
      slots({0, 1, 2, 6, 7, 8, 9}), slots({2, 6, 7, 8, 9}), slots({0, 1, 2, 8, 9}),
      slots({4, 5, 6, 7, 8, 9}), kFrontThree}},
    {0xa1f, 12, {0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11},
     {slots({0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}), slots({0, 1, 2, 4, 5, 8, 9, 10, 11}),
      slots({0, 1, 2, 6, 7, 8, 9, 10, 11}), slots({2, 6, 7, 8, 9, 10, 11}),
      slots({0, 1, 2, 8, 9, 10, 11}), slots({4, 5, 6, 7, 8, 9, 10, 11}),
      slots({0, 1, 2, 8, 9})}},
    {0xa9f, 14, {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 12, 13, 8, 9},
     {slots({0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
      slots({0, 1, 2, 4, 5, 8, 9, 10, 11, 12, 13}), slots({0, 1, 2, 6, 7, 10, 11, 12, 13}),
      slots({2, 6, 7, 10, 11, 12, 13}), slots({0, 1, 2, 10, 11, 12, 13}),
      slots({4, 5, 6, 7, 10, 11, 12, 13}), slots({0, 1, 2, 8, 9, 10, 11})}},
    {0xe9f, 16, {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 14, 15, 12, 13, 8, 9},
     {slots({0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
      slots({0, 1, 2, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15}),
      slots({0, 1, 2, 6, 7, 10, 11, 12, 13, 14, 15}), slots({2, 6, 7, 10, 11, 12, 13, 14, 15}),
      slots({0, 1, 2, 10, 11, 12, 13, 14, 15}), slots({4, 5, 6, 7, 10, 11, 12, 13, 14, 15}),
      slots({0, 1, 2, 8, 9, 10, 11})}},
}};
// clang-format on

constexpr std::array<speaker_layout, kSources.size()> build_table() {
  std::array<speaker_layout, kSources.size()> table{};
  for (std::size_t i = 0; i < kSources.size(); ++i) table[i] = build_layout(kSources[i]);
  return table;
}

// Being constexpr forces the whole build into compilation, which is what turns a failed require
// into a build error. Its static storage also keeps the pointers and spans handed out below valid
// for the whole run.
constexpr std::array<speaker_layout, kSources.size()> kLayouts = build_table();

int bit_value(uint32_t layout_id, int k) { return bit(layout_id, k) ? 1 : 0; }

}  // namespace

std::span<const speaker_layout> layout_table() { return kLayouts; }

const speaker_layout* find_layout(uint32_t layout_id) {
  // Ids must match exactly: 0x3 has valid bits but no row, so it gives null.
  for (const speaker_layout& layout : kLayouts) {
    if (layout.layout_id == layout_id) return &layout;
  }
  return nullptr;
}

int slot_count_of(uint32_t layout_id) { return walk_slot_count(layout_id); }

// Overhead and surround speakers each reduce a 4.5 dB cut, with full relief at four speakers. 0x1
// gives -4.5; 0xf has b = 2 and gives -3; 0x40f has a = 2 and b = 2 and gives -2.25.
double position_attenuation_db_of(uint32_t id) {
  const int a = 2 * (bit_value(id, 8) + bit_value(id, 9) + bit_value(id, 10) + bit_value(id, 11) +
                     bit_value(id, 12));
  const int b = bit_value(id, 5) +
                2 * (bit_value(id, 3) + bit_value(id, 4) + bit_value(id, 7) + bit_value(id, 14) +
                     bit_value(id, 15) + bit_value(id, 16) + bit_value(id, 17) + bit_value(id, 18));
  const double overhead_relief = 1.5 * std::min(1.0, a * 0.25);
  const double surround_relief = 3.0 * std::min(1.0, b * 0.25);
  // With full relief, as for 0xa1f, the result is negative zero, which still equals 0.0 in
  // position_attenuation's shortcut.
  return -std::max(0.0, 4.5 - overhead_relief - surround_relief);
}

int32_t floor_y_exponent_of(uint32_t id) {
  // Rear floor speakers only from bits 3 or 5 stand at the back wall: stretch y so that the
  // middle of the room already reaches them.
  const bool has_rear_group = bit(id, 3) || bit(id, 5);
  const bool has_back_or_wide = bit(id, 4) || bit(id, 7);
  // The result is used as a shift count that scales y by 1 or 2: 0xf gives 1, so y = 0.5 pans as
  // 1.0, while 0x1f gives 0.
  return has_rear_group && !has_back_or_wide ? 1 : 0;
}

bool has_lfe_pass_through(uint32_t id) { return bit(id, kLfeBit); }

}  // namespace tavr::speaker
