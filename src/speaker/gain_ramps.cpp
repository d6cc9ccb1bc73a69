#include "speaker/gain_ramps.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "speaker/speaker_renderer.h"

namespace tavr::speaker {
namespace {

constexpr double kFrameFraction = 0.03125;  // 1 / kBlock

struct frame_fractions {
  double value[kBlock];
  constexpr frame_fractions() : value{} {
    for (int t = 0; t < kBlock; ++t) value[t] = t * kFrameFraction;
  }
};
constexpr frame_fractions kFractions;

void load_objects(const float* __restrict frames, mix_scratch& scratch) {
  for (int t = 0; t < kBlock; ++t) {
    const float* frame = frames + static_cast<std::size_t>(t) * kInputChannels;
    for (int j = 0; j < kObjects; ++j) scratch.object_frames[j][t] = frame[1 + j];
  }
}

// Each kernel adds one object into one channel, frame by frame: the additions into one
// output sample stay in object order, only independent frames run side by side.
void add_steady(const double* __restrict input, double gain, double* __restrict channel) {
  for (int t = 0; t < kBlock; ++t) channel[t] = channel[t] + input[t] * gain;
}

void add_ramping(const double* __restrict input, double start, double step,
                 double* __restrict channel) {
  for (int t = 0; t < kBlock; ++t) {
    channel[t] = channel[t] + input[t] * (start + kFractions.value[t] * step);
  }
}

void mix_pair(ramp_state& ramps, int j, int k, const double* input, double* channel) {
  double& current = ramps.current_gain[j][k];
  const double target = ramps.target_gain[j][k];
  int32_t& blocks_left = ramps.ramp_blocks_left[j][k];
  if (blocks_left == 0) {
    add_steady(input, target, channel);
    current = target;
    return;
  }
  add_ramping(input, current, ramps.gain_step[j][k], channel);
  current += ramps.gain_step[j][k];
  blocks_left -= 1;
  if (blocks_left == 0) current = target;  // the ramp ends exactly on its target
}

void write_frames(const mix_scratch& scratch, int channel_count, double* __restrict out) {
  for (int t = 0; t < kBlock; ++t) {
    double* frame = out + static_cast<std::size_t>(t) * channel_count;
    for (int c = 0; c < channel_count; ++c) frame[c] = scratch.channel_frames[c][t];
  }
}

// The LFE starts its channel's sum; objects never feed the LFE slot, so it is a copy.
void pass_lfe(const float* __restrict frames, mix_scratch& scratch) {
  double* channel = scratch.channel_frames[kLfeOutputChannel];
  for (int t = 0; t < kBlock; ++t) {
    channel[t] = frames[static_cast<std::size_t>(t) * kInputChannels + kLfeInputChannel];
  }
}

}  // namespace

int32_t ramp_blocks_for(uint32_t ramp_duration) {
  return static_cast<int32_t>((static_cast<uint64_t>(ramp_duration) + 15) >> kBlockShift);
}

void start_ramps(ramp_state& ramps, int j, const slot_gains& new_gains, int channel_count,
                 int32_t ramp_blocks) {
  for (int k = 0; k < channel_count; ++k) {
    const double n = new_gains[k];
    const double d = n - ramps.current_gain[j][k];
    ramps.target_gain[j][k] = n;
    if (std::fabs(d) >= kRampThreshold && ramp_blocks != 0) {
      // The glide starts from the gain in force, which may be part way through an earlier ramp.
      ramps.gain_step[j][k] = d / ramp_blocks;
      ramps.ramp_blocks_left[j][k] = ramp_blocks;
    } else {
      ramps.current_gain[j][k] = n;
      ramps.gain_step[j][k] = 0.0;
      ramps.ramp_blocks_left[j][k] = 0;
    }
  }
}

void mix_block(speaker_renderer_engine& engine, const float* pcm, double* out, uint32_t block) {
  const int channel_count = engine.layout->channel_count;
  const std::size_t first_frame = static_cast<std::size_t>(block) * kBlock;
  const float* frames = pcm + first_frame * kInputChannels;
  double* out_frames = out + first_frame * channel_count;
  mix_scratch& scratch = engine.scratch;
  ramp_state& ramps = engine.ramps;

  std::memset(scratch.channel_frames, 0, sizeof scratch.channel_frames);
  if (engine.lfe_pass_through) pass_lfe(frames, scratch);
  load_objects(frames, scratch);
  for (int j = 0; j < kObjects; ++j) {
    for (int k = 0; k < channel_count; ++k) {
      if (ramps.ramp_blocks_left[j][k] == 0 && ramps.target_gain[j][k] == 0.0) continue;
      double* channel = scratch.channel_frames[engine.slot_to_channel[k]];
      mix_pair(ramps, j, k, scratch.object_frames[j], channel);
    }
  }
  write_frames(scratch, channel_count, out_frames);
}

}  // namespace tavr::speaker
