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

// Weights indexed by row (position in a plane's row list).
using row_weights = std::array<double, kMaxRows>;

// Constant-power panning along x inside every row, written to every member of the rows (and
// to no other member); each row carries unit power.
void row_pan_x(const layout_region& region, std::span<const pan_row> rows, double x,
               member_gains& gains);
// Constant-power weights between the rows along y; every member of a row takes its row's weight.
row_weights row_pan_y(const layout_region& region, std::span<const pan_row> rows, double y);

// The 16 slot gains of one object; slots outside the region (and the LFE slot) are 0.
slot_gains object_pan_gains(const speaker_renderer_engine& engine, uint16_t x, uint16_t y,
                            uint16_t z, uint8_t region, bool elevation, double gain);

}  // namespace tavr::speaker
