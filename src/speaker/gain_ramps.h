// Per object and slot gains that jump or glide to the panner's targets, and the block mix.
#pragma once

#include <cstdint>

#include "speaker/object_panner.h"
#include "speaker/speaker_constants.h"

namespace tavr::speaker {

struct speaker_renderer_engine;

inline constexpr double kRampThreshold = 0.0001;

struct ramp_state {
  double current_gain[kObjects][kSlots];  // gain at the first sample of the next block
  double target_gain[kObjects][kSlots];
  double gain_step[kObjects][kSlots];  // change per block while a ramp runs
  int32_t ramp_blocks_left[kObjects][kSlots];
  // Derived from the four above, kept so that the mix need not scan them: bit j of entry k is
  // set while object j is heard through slot k (a ramp runs or the target is nonzero).
  uint32_t audible_objects[kSlots];
};

// One block, de-interleaved, so that the mix runs over contiguous frames.
struct mix_scratch {
  alignas(64) double input_frames[kInputChannels][kBlock];  // row 0 the LFE, 1 + j object j
  alignas(64) double channel_sums[kSlots][kBlock];          // indexed by output channel
};

// Blocks of a ramp of this many samples; 64-bit, so a duration near 2^32 cannot wrap to a jump.
int32_t ramp_blocks_for(uint32_t ramp_duration);

// Object j heads for new_gains on every slot below channel_count, gliding over ramp_blocks.
void start_ramps(ramp_state& ramps, int object, const slot_gains& new_gains, int channel_count,
                 int32_t ramp_blocks);

// Mixes block `block` of pcm (16 interleaved channels) into out (channel_count interleaved),
// writing every value of the block's output frames.
void mix_block(speaker_renderer_engine& engine, const float* pcm, double* out, uint32_t block);

}  // namespace tavr::speaker
