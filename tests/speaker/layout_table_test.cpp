// The compiled-in layouts: lookup, slot walk, output order, regions, rows and derived constants.
#include "speaker/layout_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "tavrine_core.h"

namespace {

using tavr::speaker::find_layout;
using tavr::speaker::kCeilingZ;
using tavr::speaker::kFloorZ;
using tavr::speaker::layout_region;
using tavr::speaker::layout_table;
using tavr::speaker::pan_row;
using tavr::speaker::speaker_layout;

// Checks the compiled-in speaker layouts against expected values and structural rules. Some tests
// compare ids, channel counts and derived constants with a table of ten rows. Others walk the
// layouts and their seven regions to check that speakers are sorted by slot, that the rows split
// them by plane and depth, and that the slot lookup agrees with the members. The rest pin exact
// rows and coordinates for a few layouts. The tests only read the layout table and share no
// changing state, so they can run in any order.
struct layout_expectation {
  uint32_t layout_id;
  int channel_count;
  double position_attenuation_db;
  int floor_y_exponent;
  bool lfe;
};

// Row order matters, because row i is compared with row i of layout_table(). In these ids the bits
// 0x2 and 0x4 add one slot each and every other set bit adds two: 0x40f gives 2 + 1 + 1 + 2 + 2 =
// 8.
constexpr layout_expectation kExpected[] = {
    {0x1, 2, -4.5, 0, false},    {0x7, 4, -4.5, 0, true},    {0xf, 6, -3.0, 1, true},
    {0x1f, 8, -1.5, 0, true},    {0x40f, 8, -2.25, 1, true}, {0xa0f, 10, -1.5, 1, true},
    {0x41f, 10, -0.75, 0, true}, {0xa1f, 12, 0.0, 0, true},  {0xa9f, 14, 0.0, 0, true},
    {0xe9f, 16, 0.0, 0, true},
};

// Copies only the used entries. Unused ones are 0, which is also a valid member index, so the
// count is the only way to tell them apart.
std::vector<int> row_members(const pan_row& row) {
  return std::vector<int>(row.members, row.members + row.member_count);
}

TEST(LayoutTable, ChannelCountExportKnowsExactlyTheTenIds) {
  for (const layout_expectation& e : kExpected) {
    EXPECT_EQ(tavr_speaker_layout_channel_count(static_cast<int32_t>(e.layout_id)),
              e.channel_count);
  }
  // These are near misses: 0x40e is 0x40f without its lowest bit, and 0x10000001 is 0x1 with a
  // high bit set, which a lookup that masked the id would accept.
  for (int32_t other : {0, 3, 0xff, -1, 0x40e, 0x10000001}) {
    EXPECT_EQ(tavr_speaker_layout_channel_count(other), 0) << other;
  }
}

TEST(LayoutTable, RowsAreInLookupOrderWithTheSlotWalkGivingTheChannelCount) {
  // Fatal, because the loop indexes the layout table by the size of the expected one.
  ASSERT_EQ(layout_table().size(), std::size(kExpected));
  for (std::size_t i = 0; i < std::size(kExpected); ++i) {
    const speaker_layout& layout = layout_table()[i];
    EXPECT_EQ(layout.layout_id, kExpected[i].layout_id);
    EXPECT_EQ(layout.channel_count, kExpected[i].channel_count);
    EXPECT_EQ(tavr::speaker::slot_count_of(layout.layout_id), layout.channel_count);
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    EXPECT_EQ(find_layout(layout.layout_id), &layout);
  }
}

TEST(LayoutTable, DerivedConstantsMatchEveryLayout) {
  for (const layout_expectation& e : kExpected) {
    SCOPED_TRACE(e.layout_id);
    // Exact comparison works here because every expected value is a multiple of 0.75, which a
    // double holds without rounding.
    EXPECT_EQ(tavr::speaker::position_attenuation_db_of(e.layout_id), e.position_attenuation_db);
    EXPECT_EQ(tavr::speaker::floor_y_exponent_of(e.layout_id), e.floor_y_exponent);
    EXPECT_EQ(tavr::speaker::has_lfe_pass_through(e.layout_id), e.lfe);
  }
}

TEST(LayoutTable, ChannelOrderIsAPermutationWithTheLfeOnOutputChannelThree) {
  for (const speaker_layout& layout : layout_table()) {
    SCOPED_TRACE(layout.layout_id);
    // A set drops duplicates, so a full size means distinct slots. With the largest equal to count
    // - 1, they must then be exactly 0 to count - 1.
    std::set<int> slots(layout.channel_order, layout.channel_order + layout.channel_count);
    EXPECT_EQ(slots.size(), layout.channel_count);
    EXPECT_EQ(*slots.rbegin(), layout.channel_count - 1);
    for (int i = layout.channel_count; i < 16; ++i) EXPECT_EQ(layout.channel_order[i], 0);
    if ((layout.layout_id & 0x4) != 0) {
      EXPECT_EQ(layout.channel_order[3], 3);
    }
  }
}

// Everything the row rule promises, checked for every region of every layout.
void expect_region_follows_the_row_rule(const speaker_layout& layout, const layout_region& r) {
  ASSERT_GE(r.speaker_count, 1);
  ASSERT_LE(r.speaker_count, 15);
  const bool has_lfe = (layout.layout_id & 0x4) != 0;
  for (int m = 0; m < r.speaker_count; ++m) {
    EXPECT_LT(r.speakers[m].slot, layout.channel_count);
    if (has_lfe) {
      EXPECT_NE(r.speakers[m].slot, 3);
    }
    if (m > 0) {
      // Strictly ascending slots also rule out the same slot appearing twice.
      EXPECT_LT(r.speakers[m - 1].slot, r.speakers[m].slot);
    }
  }
  for (int m = r.speaker_count; m < 15; ++m) {
    const auto& s = r.speakers[m];
    EXPECT_EQ(s.x + s.y + s.z + s.slot + s.reserved, 0);
  }
  // Counts how often each speaker appears in a row. Both planes add to the same counts, so a
  // speaker that is missing, repeated or in two planes ends with a value other than 1.
  std::vector<int> seen(r.speaker_count, 0);
  // Checks one plane. Rows hold indices into r.speakers, not slots, and each row is a line of
  // equal depth and height.
  auto check_plane = [&](const pan_row* rows, int count, uint16_t z) {
    ASSERT_LE(count, 4);
    for (int i = 0; i < count; ++i) {
      const pan_row& row = rows[i];
      ASSERT_GE(row.member_count, 1);
      ASSERT_LE(row.member_count, 3);
      const auto& first = r.speakers[row.members[0]];
      if (i > 0) {
        // Comparing first members is enough, since all members of a row must share its y. The
        // strict order also means that speakers of equal depth in a plane cannot be split over two
        // rows.
        EXPECT_LT(r.speakers[rows[i - 1].members[0]].y, first.y);
      }
      for (int k = 0; k < row.member_count; ++k) {
        const auto& s = r.speakers[row.members[k]];
        ++seen[row.members[k]];
        EXPECT_EQ(s.z, z);
        EXPECT_EQ(s.y, first.y);
        if (k > 0) {
          EXPECT_LT(r.speakers[row.members[k - 1]].x, s.x);
        }
      }
      for (int k = row.member_count; k < 3; ++k) EXPECT_EQ(row.members[k], 0);
    }
  };
  check_plane(r.floor_rows, r.floor_row_count, kFloorZ);
  check_plane(r.overhead_rows, r.overhead_row_count, kCeilingZ);
  for (int m = 0; m < r.speaker_count; ++m) EXPECT_EQ(seen[m], 1) << "member " << m;
  EXPECT_GE(r.floor_row_count, 1);
  // Overhead rows decide first, then the number of floor rows. 9.1.4 region 0 has overhead rows
  // and gets 3; stereo has a single floor row and gets 1.
  const int mode = r.overhead_row_count > 0 ? 3 : (r.floor_row_count >= 2 ? 2 : 1);
  EXPECT_EQ(r.pan_mode, mode);
}

TEST(LayoutTable, EveryRegionFollowsTheRowRule) {
  for (const speaker_layout& layout : layout_table()) {
    for (int r = 0; r < 7; ++r) {
      SCOPED_TRACE(::testing::Message() << "layout " << layout.layout_id << " region " << r);
      expect_region_follows_the_row_rule(layout, layout.regions[r]);
    }
  }
}

// The slot lookup is the inverse of the members' slots, so every slot has at most one member.
TEST(LayoutTable, SlotMemberInvertsTheMembersSlots) {
  for (const speaker_layout& layout : layout_table()) {
    for (const layout_region& r : layout.regions) {
      int members_found = 0;
      for (int slot = 0; slot < 16; ++slot) {
        const uint8_t m = r.slot_member[slot];
        if (m == tavr::speaker::kNoMember) continue;
        ++members_found;
        // Fatal, because m indexes the speakers in the next check.
        ASSERT_LT(m, r.speaker_count) << layout.layout_id << " slot " << slot;
        EXPECT_EQ(r.speakers[m].slot, slot) << layout.layout_id;
      }
      // Each hit was matched to its member's own slot, so two slots cannot share a member, and an
      // equal count means that no member was left out.
      EXPECT_EQ(members_found, r.speaker_count) << layout.layout_id;
    }
  }
}

TEST(LayoutTable, RegionZeroHoldsEveryPannedSlot) {
  for (const speaker_layout& layout : layout_table()) {
    // The LFE slot counts as a channel but is not panned: 0xe9f has 16 channels and 15 speakers
    // here, while 0x1 has 2 of both.
    const int lfe = (layout.layout_id & 0x4) != 0 ? 1 : 0;
    EXPECT_EQ(layout.regions[0].speaker_count, layout.channel_count - lfe) << layout.layout_id;
  }
}

TEST(LayoutTable, NineOneFourRegionZeroHasTheWorkedRows) {
  const layout_region& r = find_layout(0xa9f)->regions[0];
  // Slot 3 is the LFE and is left out, so from member 3 on the slot is one higher than the member
  // index.
  const std::vector<int> slots = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  ASSERT_EQ(r.speaker_count, slots.size());
  for (std::size_t m = 0; m < slots.size(); ++m) EXPECT_EQ(r.speakers[m].slot, slots[m]);
  ASSERT_EQ(r.floor_row_count, 4);
  // Members run from left to right, so the centre, member 2, stands between 0 and 1.
  EXPECT_EQ(row_members(r.floor_rows[0]), (std::vector<int>{0, 2, 1}));
  // Members 7 and 8 are slots 8 and 9. Their row comes second because it lies in front of slots 4
  // and 5, whatever their numbers.
  EXPECT_EQ(row_members(r.floor_rows[1]), (std::vector<int>{7, 8}));
  EXPECT_EQ(row_members(r.floor_rows[2]), (std::vector<int>{3, 4}));
  EXPECT_EQ(row_members(r.floor_rows[3]), (std::vector<int>{5, 6}));
  ASSERT_EQ(r.overhead_row_count, 2);
  EXPECT_EQ(row_members(r.overhead_rows[0]), (std::vector<int>{9, 10}));
  EXPECT_EQ(row_members(r.overhead_rows[1]), (std::vector<int>{11, 12}));
  EXPECT_EQ(r.pan_mode, 3);
}

TEST(LayoutTable, SmallestRegions) {
  const speaker_layout& stereo = *find_layout(0x1);
  // Every stereo region keeps both speakers, so the region choice cannot leave this layout without
  // an output.
  for (const layout_region& r : stereo.regions) {
    ASSERT_EQ(r.speaker_count, 2);
    EXPECT_EQ(r.floor_row_count, 1);
    EXPECT_EQ(r.overhead_row_count, 0);
    EXPECT_EQ(row_members(r.floor_rows[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(r.pan_mode, 1);
  }
  const layout_region& centre_only = find_layout(0x7)->regions[3];
  ASSERT_EQ(centre_only.speaker_count, 1);
  // The only speaker is slot 2 but member 0, which is why the row below holds 0.
  EXPECT_EQ(centre_only.speakers[0].slot, 2);
  EXPECT_EQ(centre_only.floor_row_count, 1);
  EXPECT_EQ(row_members(centre_only.floor_rows[0]), (std::vector<int>{0}));
  EXPECT_EQ(centre_only.pan_mode, 1);
}

TEST(LayoutTable, LargestRegionPlacesEverySpeakerOfNineOneSix) {
  const layout_region& r = find_layout(0xe9f)->regions[0];
  ASSERT_EQ(r.speaker_count, 15);
  EXPECT_EQ(r.floor_row_count, 4);
  EXPECT_EQ(r.overhead_row_count, 3);
  struct placed {
    int slot, x, y, z;
  };
  // Coordinates are fractions of 32768: 16384 is the middle and 32767 the far wall or the ceiling.
  // The overhead columns 7928 and 24840 add up to 32768, so they mirror each other about the
  // middle.
  const placed expected[] = {
      {0, 0, 0, 0},
      {1, 32767, 0, 0},
      {2, 16384, 0, 0},
      {4, 0, 16384, 0},
      {5, 32767, 16384, 0},
      {6, 0, 32767, 0},
      {7, 32767, 32767, 0},
      {8, 0, 5285, 0},
      {9, 32767, 5285, 0},
      {10, 7928, 7928, 32767},
      {11, 24840, 7928, 32767},
      {12, 7928, 16384, 32767},
      {13, 24840, 16384, 32767},
      {14, 7928, 24840, 32767},
      {15, 24840, 24840, 32767},
  };
  for (int m = 0; m < 15; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(r.speakers[m].slot, expected[m].slot);
    EXPECT_EQ(r.speakers[m].x, expected[m].x);
    EXPECT_EQ(r.speakers[m].y, expected[m].y);
    EXPECT_EQ(r.speakers[m].z, expected[m].z);
  }
}

TEST(LayoutTable, BitThreeIsTheBackPairWithoutBitFour) {
  const layout_region& five_one = find_layout(0xf)->regions[0];
  // Index 3 is slot 4 because the LFE slot is not a member. Slots 4 and 5 stand at the back here,
  // but move to the side once bit 0x10 adds slots 6 and 7.
  EXPECT_EQ(five_one.speakers[3].y, 32767);  // slot 4
  const layout_region& seven_one = find_layout(0x1f)->regions[0];
  EXPECT_EQ(seven_one.speakers[3].y, 16384);  // slot 4, the side pair
  EXPECT_EQ(seven_one.speakers[5].y, 32767);  // slot 6, the back pair
}

}  // namespace
