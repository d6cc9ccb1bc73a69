// The plain JOC renderer of the benchmarks against the library, frame by frame,
// bit for bit: the speed ratio compares two implementations of one behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "plain_joc.h"
#include "tavrine_core.h"

namespace {

using tavr_plain::plain_joc_renderer;

// The plain renderer's constants also size the buffers given to the library, so both sides must
// agree on the layout.
constexpr int kFrame = plain_joc_renderer::kFrameSamples;
constexpr int kObjects = plain_joc_renderer::kObjects;
constexpr int kChannels = plain_joc_renderer::kInputChannels;
// Room for two sets of gains per object, even when n_dpoints is 1. Bands are the innermost index:
// the first kMaxParameterBands entries take object 0 from channel 0, which the pass-through test
// relies on.
constexpr int kMatrixSize = kObjects * 2 * kChannels * plain_joc_renderer::kMaxParameterBands;
// One block of kFrame samples per object and one more in front: object 0 starts at output[kFrame],
// not at output[0].
constexpr int kOutputSize = (kObjects + 1) * kFrame;

// Arguments of one process call, handed unchanged to both renderers. The tests reuse one instance
// across frames, so a field that a frame maker does not write keeps its last value;
// benchmark_frame leaves the offsets, gains and phase at these defaults.
struct frame_args {
  std::vector<float> pcm = std::vector<float>(kChannels * kFrame);
  std::vector<float> lfe = std::vector<float>(kFrame);
  bool with_lfe = true;
  uint32_t object_mask = 0;
  uint8_t num_bands[kObjects] = {};
  uint8_t n_dpoints[kObjects] = {};
  uint8_t slope_idx[kObjects] = {};
  uint8_t offset_ts[2 * kObjects] = {};
  std::vector<double> matrix = std::vector<double>(kMatrixSize);
  double clipgain = 1.0;
  float phase_new = 0.0625f;
  float output_scale = 1.0f;
};

// A failed ASSERT leaves only this helper, not the calling test. Without an LFE the pointer is
// null, although a.lfe still holds samples.
void render_library(tavr_renderer handle, const frame_args& a, float* output) {
  ASSERT_EQ(tavr_renderer_process(handle, a.pcm.data(), a.with_lfe ? a.lfe.data() : nullptr,
                                  a.object_mask, a.num_bands, a.n_dpoints, a.slope_idx,
                                  a.offset_ts, a.matrix.data(), a.clipgain, a.phase_new,
                                  a.output_scale, output),
            0)
      << tavr_renderer_last_error(handle);
}

void render_plain(plain_joc_renderer& plain, const frame_args& a, float* output) {
  plain.process(a.pcm.data(), a.with_lfe ? a.lfe.data() : nullptr, a.object_mask, a.num_bands,
                a.n_dpoints, a.slope_idx, a.offset_ts, a.matrix.data(), a.clipgain, a.phase_new,
                a.output_scale, output);
}

void fill_uniform(std::mt19937& generator, std::vector<float>& v, float amplitude) {
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  for (float& x : v) x = d(generator);
}

// The benchmark's frame: every object with 23 bands and two smooth data points.
void benchmark_frame(std::mt19937& generator, int, frame_args& a) {
  fill_uniform(generator, a.pcm, 0.5f);
  fill_uniform(generator, a.lfe, 0.5f);
  std::uniform_real_distribution<double> gain(0.0, 0.4);
  for (double& g : a.matrix) g = gain(generator);
  // Bits 0 to 14, one for each of the 15 objects.
  a.object_mask = 0x7FFF;
  for (int i = 0; i < kObjects; ++i) {
    a.num_bands[i] = 23;
    a.n_dpoints[i] = 2;
    a.slope_idx[i] = 0;
  }
}

// Every band count, both modes, both point counts, objects switching on and
// off, a missing LFE, input gain ramps, clipping and the output gains.
void varied_frame(std::mt19937& generator, int frame, frame_args& a) {
  static constexpr uint8_t kBandCounts[] = {1, 3, 5, 7, 9, 12, 15, 23};
  static constexpr float kPhases[] = {0.0625f, 0.1f, 0.1f, 0.03f, 0.0f};
  fill_uniform(generator, a.pcm, 3.0f);
  fill_uniform(generator, a.lfe, 2.0f);
  std::uniform_real_distribution<double> gain(-0.6, 0.9);
  for (double& g : a.matrix) g = gain(generator);
  std::uniform_int_distribution<int> offset(0, 30);
  // 0x5A3C keeps objects 2, 3, 4, 5, 9, 11, 12 and 14, so the other seven drop out on odd frames
  // and return on even ones.
  a.object_mask = frame % 2 == 0 ? 0x7FFF : 0x5A3C;
  for (int i = 0; i < kObjects; ++i) {
    // Adding the frame number gives each object a new band count every frame: object 0 goes
    // through 1, 3, 5, 7, 9 and 12 in six frames.
    a.num_bands[i] = kBandCounts[(i + frame) % 8];
    a.n_dpoints[i] = static_cast<uint8_t>(1 + (i + frame) % 2);
    // Halving i makes the mode change at half the rate of the point count, so all four pairs
    // occur. In frame 0, objects 0 to 3 get points 1, 2, 1, 2 and modes 0, 0, 1, 1.
    a.slope_idx[i] = static_cast<uint8_t>((i / 2 + frame) % 2);
    a.offset_ts[2 * i] = static_cast<uint8_t>(offset(generator));
    a.offset_ts[2 * i + 1] = static_cast<uint8_t>(offset(generator));
  }
  // The LFE samples are drawn even for frame 2, so leaving them out does not shift the random
  // sequence.
  a.with_lfe = frame != 2;
  // The repeated 0.1 gives a frame without a change between the rise and the fall to 0; frame 5
  // wraps round to 0.0625.
  a.phase_new = kPhases[frame % 5];
  a.clipgain = 0.7;
  a.output_scale = 1.5f;
}

struct joc_case {
  const char* name;
  std::function<void(std::mt19937&, int, frame_args&)> make_frame;
  int frames;
};

TEST(PlainJocRenderer, GivesTheLibrarysBits) {
  const joc_case cases[] = {
      {"15 objects, 23 bands, 2 smooth points", benchmark_frame, 4},
      {"varied modes, band counts and gains", varied_frame, 6},
  };
  for (const joc_case& c : cases) {
    SCOPED_TRACE(c.name);
    tavr_renderer library = tavr_renderer_create();
    ASSERT_NE(library, nullptr);
    // Both renderers live through all frames of a case, so state carried from one frame to the
    // next is compared too.
    plain_joc_renderer plain;
    std::mt19937 generator(11);
    frame_args args;
    std::vector<float> expected(kOutputSize);
    // Starts at 1 where expected starts at 0, so a sample that neither side writes shows up as a
    // mismatch.
    std::vector<float> actual(kOutputSize, 1.0f);
    for (int frame = 0; frame < c.frames; ++frame) {
      c.make_frame(generator, frame, args);
      render_library(library, args, expected.data());
      render_plain(plain, args, actual.data());
      for (int n = 0; n < kOutputSize; ++n) {
        // Comparing bytes tells 0.0 from -0.0 and accepts identical NaNs; == would do neither.
        if (std::memcmp(&expected[n], &actual[n], sizeof(float)) != 0) {
          FAIL() << "frame " << frame << ", channel " << n / kFrame << ", sample " << n % kFrame
                 << ": library " << expected[n] << ", plain " << actual[n];
        }
      }
    }
    tavr_renderer_destroy(library);
  }
}

// On its own: unity gain from channel 0 reproduces that channel 1217 samples
// later, so the two implementations cannot share a misread stage unnoticed.
TEST(PlainJocRenderer, PassesChannelZeroThroughWithItsLatency) {
  constexpr int kLatency = 1217;
  plain_joc_renderer plain;
  std::mt19937 generator(3);
  frame_args args;
  args.object_mask = 1;
  args.num_bands[0] = 23;
  args.n_dpoints[0] = 1;
  for (int b = 0; b < plain_joc_renderer::kMaxParameterBands; ++b) args.matrix[b] = 1.0;
  std::vector<float> stream;
  std::vector<float> out(kOutputSize);
  double worst = 0.0;
  for (int frame = 0; frame < 4; ++frame) {
    fill_uniform(generator, args.pcm, 0.5f);
    stream.insert(stream.end(), args.pcm.begin(), args.pcm.begin() + kFrame);
    render_plain(plain, args, out.data());
    // The first frames are still rendered to build up the history, but not judged. Skipping them
    // also keeps t from reaching back before the stream: sample 0 of frame 2 is held against
    // stream[2 * kFrame - 1217].
    if (frame < 2) continue;
    for (int n = 0; n < kFrame; ++n) {
      const int t = frame * kFrame + n - kLatency;
      worst = std::fmax(worst, std::fabs(out[kFrame + n] - stream[t]));
    }
  }
  // A tolerance, not equality, because the signal passes through filtering; the input reaches up
  // to 0.5.
  EXPECT_LT(worst, 1e-3);
}

}  // namespace
