// The block mix against the per-frame formula it must reproduce bit for bit.
#include "speaker/gain_ramps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "speaker/mix_kernels.h"
#include "speaker/speaker_renderer.h"
#include "speaker_test_support.h"

namespace {

using tavr::speaker::ramp_state;
using tavr::speaker::slot_gains;

// The mix written frame by frame in its stated order: objects, then slots, then frames.
void mix_block_per_frame(ramp_state& r, const uint8_t* slot_to_channel, int channels, bool lfe,
                         const float* pcm, double* out, int block) {
  // A block is 32 frames: block 2 covers frames 64 to 95.
  const int f0 = 32 * block;
  for (int f = f0; f < f0 + 32; ++f) {
    for (int c = 0; c < channels; ++c) out[f * channels + c] = 0.0;
    // Input frames hold 16 interleaved channels. Channel 0 is copied unscaled to output 3, and
    // object j is read from channel j + 1.
    if (lfe) out[f * channels + 3] = pcm[f * 16];
  }
  for (int j = 0; j < 15; ++j) {
    for (int k = 0; k < channels; ++k) {
      // An idle slot with a zero target is passed over entirely, so its ramp state stays untouched
      // as well as the output.
      if (r.ramp_blocks_left[j][k] == 0 && r.target_gain[j][k] == 0.0) continue;
      const int c = slot_to_channel[k];
      for (int t = 0; t < 32; ++t) {
        // The gain is computed afresh from t and not accumulated. gain_step is the change per
        // block and 0.03125 is exactly 1/32, so frame 0 uses current_gain and frame 31 adds
        // 0.96875 of a step.
        const double gain = r.ramp_blocks_left[j][k] != 0
                                ? r.current_gain[j][k] + (t * 0.03125) * r.gain_step[j][k]
                                : r.target_gain[j][k];
        double& o = out[(f0 + t) * channels + c];
        // Floating-point sums depend on their order, so swapping the object and slot loops, or
        // summing in float, could change the last bits.
        o = o + static_cast<double>(pcm[(f0 + t) * 16 + j + 1]) * gain;
      }
      if (r.ramp_blocks_left[j][k] != 0) {
        r.current_gain[j][k] += r.gain_step[j][k];
        // Repeated additions of the step can drift by rounding; the last block therefore ends on
        // the target itself.
        if (--r.ramp_blocks_left[j][k] == 0) r.current_gain[j][k] = r.target_gain[j][k];
      } else {
        r.current_gain[j][k] = r.target_gain[j][k];
      }
    }
  }
}

void start_random_ramps(ramp_state& ramps, int channels, std::mt19937& random) {
  std::uniform_real_distribution<double> gain(-1.0, 1.0);
  const int32_t lengths[] = {0, 1, 3, 16};
  for (int j = 0; j < 15; ++j) {
    slot_gains targets{};
    // About a third of the targets are exactly zero, which brings the skipped-slot branch into
    // play; the others may be negative.
    for (int k = 0; k < channels; ++k) targets[k] = (random() % 3 == 0) ? 0.0 : gain(random);
    tavr::speaker::start_ramps(ramps, j, targets, channels, lengths[random() % 4]);
  }
}

void expect_block_mix_matches_the_formula(tavr::speaker::mix_kernel kernel, uint32_t layout_id) {
  auto* engine = tavr::speaker::create_speaker_renderer(layout_id);
  ASSERT_NE(engine, nullptr);
  // Replaces the kernel before the first block, so every block of this run goes through the one
  // under test.
  engine->mix_channels = kernel;
  const int channels = engine->layout->channel_count;
  const int blocks = 40;
  const auto pcm = speaker_test::noise_pcm(32 * blocks, layout_id);
  // Both buffers start with the same filler, so a sample written by only one of the mixes shows up
  // as a difference.
  std::vector<double> out(32 * blocks * channels, -7.0), expected(out.size(), -7.0);
  std::mt19937 random(layout_id);
  ramp_state reference{};
  for (int b = 0; b < blocks; ++b) {
    if (b % 7 == 0) {
      start_random_ramps(engine->ramps, channels, random);
      // Copied after the ramps start, since a second call would draw other random values. Block 0
      // also passes this test, so the reference is set before its first use.
      reference = engine->ramps;
    }
    tavr::speaker::mix_block(*engine, pcm.data(), out.data(), b);
    mix_block_per_frame(reference, engine->slot_to_channel, channels, layout_id != 0x1, pcm.data(),
                        expected.data(), b);
    const ramp_state& mixed = engine->ramps;
    // Comparing bytes tells +0 from -0 and also covers slots beyond the channel count. Checking
    // after each block stops at the first one whose state differs.
    ASSERT_EQ(std::memcmp(reference.current_gain, mixed.current_gain, sizeof mixed.current_gain),
              0);
    ASSERT_EQ(std::memcmp(reference.target_gain, mixed.target_gain, sizeof mixed.target_gain), 0);
    ASSERT_EQ(std::memcmp(reference.gain_step, mixed.gain_step, sizeof mixed.gain_step), 0);
    ASSERT_EQ(std::memcmp(reference.ramp_blocks_left, mixed.ramp_blocks_left,
                          sizeof mixed.ramp_blocks_left),
              0)
        << "block " << b;
  }
  EXPECT_EQ(out, expected);
  tavr::speaker::destroy_speaker_renderer(engine);
}

// Both builds of the kernel, on layouts with 2, 8, 14 and 16 channels.
TEST(GainRamps, BlockMixEqualsThePerFrameFormulaExactly) {
  struct kernel_case {
    const char* name;
    tavr::speaker::mix_kernel kernel;
  };
  std::vector<kernel_case> kernels = {{"portable", tavr::speaker::mix_channels_portable}};
  // Added only where the processor has the instructions; running this kernel elsewhere would stop
  // the program.
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", tavr::speaker::mix_channels_avx2});
  for (const kernel_case& k : kernels) {
    for (uint32_t layout_id : {0xe9fu, 0x1u, 0x1fu, 0xa9fu}) {
      SCOPED_TRACE(::testing::Message() << k.name << " layout " << layout_id);
      expect_block_mix_matches_the_formula(k.kernel, layout_id);
    }
  }
}

}  // namespace
