// The channel mix of one block, in a portable and an AVX2 build of the same code.
#pragma once

#include <cstdint>

namespace tavr::speaker {

struct ramp_state;
struct mix_scratch;

struct mix_job {
  ramp_state* ramps;
  mix_scratch* scratch;
  const float* frames;  // the block's 32 interleaved input frames
  const uint8_t* channel_order;
  int channel_count;
  bool lfe_pass_through;
  double* out_frames;  // the block's 32 interleaved output frames
};

using mix_kernel = void (*)(const mix_job& job);

void mix_channels_portable(const mix_job& job);
void mix_channels_avx2(const mix_job& job);  // only where the processor has AVX2

// The AVX2 build where the processor has it: both give the same bits.
mix_kernel fastest_mix_kernel();

}  // namespace tavr::speaker
