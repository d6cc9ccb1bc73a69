// The stages of one JOC frame, in the order the process call runs them.
#pragma once

#include <cstdint>

#include "joc/renderer_engine.h"

namespace tavr::joc {

// The input stage splits channels 0 to 2 into slot ranges: the analysis of a
// slot depends only on input samples, so the ranges of a channel are
// independent work items. Eight slots are two lane groups.
inline constexpr int kInputSlotRanges = 3;
inline constexpr int kSlotsPerInputRange = kSlotsPerFrame / kInputSlotRanges;

// Input stage work item: gain ramp, pre-analysis delay and analysis of slots
// range x 8 to range x 8 + 7 of one channel. The last range also writes the
// channel's history for the next frame, into the set this frame does not read.
void analyse_input_range(renderer_engine& engine, int channel, int range);
// All ranges of one channel, in order.
void analyse_input_channel(renderer_engine& engine, int channel);
// Phase shift of the spectrum of input channel 3 or 4, advancing that channel's filter state.
void shift_input_channel(renderer_engine& engine, int channel);
// Phase shift of the spectra of input channels 3 and 4.
void apply_phase_shift_filter(renderer_engine& engine);
// LFE delay line into output channel 0; lfe may be null (calling thread).
void run_lfe_path(renderer_engine& engine, const float* lfe, float output_scale, float* output);
// Object stage work item: upmix, synthesis and output conversion of one slot.
void render_object(renderer_engine& engine, int slot);

}  // namespace tavr::joc
