/*
 * Starts gain ramps per object and slot, and hands blocks of audio to the engine's mix kernel.
 * start_ramps writes the ramp state that the kernel reads and advances by one block per call, so
 * new gains are heard from the next mix_block on.
 */
#include "speaker/gain_ramps.h"

#include <cmath>
#include <cstddef>

#include "speaker/mix_kernels.h"
#include "speaker/speaker_renderer.h"

namespace tavr::speaker {

// Rounds to the nearest block, halves going down: with 32-sample blocks, 16 gives 0, which means a
// jump, and 17 gives 1.
int32_t ramp_blocks_for(uint32_t ramp_duration) {
  return static_cast<int32_t>((static_cast<uint64_t>(ramp_duration) + 15) >> kBlockShift);
}

void start_ramps(ramp_state& ramps, int j, const slot_gains& new_gains, int channel_count,
                 int32_t ramp_blocks) {
  for (int k = 0; k < channel_count; ++k) {
    const double n = new_gains[k];
    const double d = n - ramps.current_gain[j][k];
    ramps.target_gain[j][k] = n;
    // Testing ramp_blocks here also keeps the division below from seeing zero.
    if (std::fabs(d) >= kRampThreshold && ramp_blocks != 0) {
      // The glide starts from the gain in force, which may be part way through an earlier ramp.
      ramps.gain_step[j][k] = d / ramp_blocks;
      ramps.ramp_blocks_left[j][k] = ramp_blocks;
    } else {
      ramps.current_gain[j][k] = n;
      ramps.gain_step[j][k] = 0.0;
      ramps.ramp_blocks_left[j][k] = 0;
    }
    // A glide to 0 is still heard, so its bit stays set until mix_pair clears it.
    const bool audible = ramps.ramp_blocks_left[j][k] != 0 || n != 0.0;
    const uint32_t bit = 1u << j;
    ramps.audible_objects[k] =
        audible ? ramps.audible_objects[k] | bit : ramps.audible_objects[k] & ~bit;
  }
}

void mix_block(speaker_renderer_engine& engine, const float* pcm, double* out, uint32_t block) {
  const speaker_layout& layout = *engine.layout;
  const std::size_t first_frame = static_cast<std::size_t>(block) * kBlock;
  const mix_job job{&engine.ramps,
                    &engine.scratch,
                    pcm + first_frame * kInputChannels,
                    layout.channel_order,
                    layout.channel_count,
                    engine.lfe_pass_through,
                    out + first_frame * layout.channel_count};
  engine.mix_channels(job);
}

}  // namespace tavr::speaker
