// Object metadata to one gain per speaker slot: row-wise constant-power panning.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "speaker/layout_table.h"

namespace tavr::speaker {

struct speaker_renderer_engine;

using slot_gains = std::array<double, kSlots>;
// Indexed by a region's member index (position in its speaker list).
using member_gains = std::array<double, kMaxRegionSpeakers>;

// Constant-power panning along x inside every row; each row carries unit power.
member_gains row_pan_x(const layout_region& region, std::span<const pan_row> rows, double x);
// Constant-power weights between the rows along y; every member of a row gets its row's weight.
member_gains row_pan_y(const layout_region& region, std::span<const pan_row> rows, double y);

// The 16 slot gains of one object; slots outside the region (and the LFE slot) are 0.
slot_gains object_pan_gains(const speaker_renderer_engine& engine, uint16_t x, uint16_t y,
                            uint16_t z, uint8_t region, bool elevation, double gain);

}  // namespace tavr::speaker
