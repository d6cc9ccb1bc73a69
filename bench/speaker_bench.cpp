// Speaker renderer throughput: 15 moving objects, an event every 768 samples gliding over 512.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tavrine_core.h"

namespace {

constexpr int kObjects = 15;
constexpr int kInputChannels = 16;
constexpr uint32_t kFrameSamples = 1536;
constexpr uint32_t kEventSpacing = 768;
constexpr uint32_t kRampDuration = 512;
constexpr uint32_t kEventsPerFrame = kFrameSamples / kEventSpacing;
constexpr int kFrames = 64;  // metadata cycles after this many frames
constexpr double kSampleRate = 48000.0;

// Metadata of kFrames frames: every object circles the room at its own speed and height.
struct moving_scene {
  std::vector<uint32_t> offsets, durations;
  std::vector<uint16_t> positions;
  std::vector<uint8_t> regions, flags;
  std::vector<double> gains;

  moving_scene() {
    for (int frame = 0; frame < kFrames; ++frame) {
      for (uint32_t e = 0; e < kEventsPerFrame; ++e) {
        offsets.push_back(e * kEventSpacing);
        durations.push_back(kRampDuration);
        const double time = (frame * kEventsPerFrame + e) * 0.016;
        for (int j = 0; j < kObjects; ++j) {
          const double angle = time * (0.3 + 0.05 * j) + j;
          positions.push_back(q15(0.5 + 0.5 * std::sin(angle)));
          positions.push_back(q15(0.5 + 0.5 * std::cos(angle)));
          positions.push_back(q15((j % 3) * 0.45 + 0.05 * std::sin(angle * 2.0)));
          regions.push_back(0);
          flags.push_back(1);
          gains.push_back(0.8);
        }
      }
    }
  }

  static uint16_t q15(double unit) {
    return static_cast<uint16_t>(std::lround(std::fmin(std::fmax(unit, 0.0), 1.0) * 32767.0));
  }
};

void render_moving_objects(benchmark::State& state, int32_t layout_id) {
  const moving_scene scene;
  std::vector<float> pcm(static_cast<std::size_t>(kFrameSamples) * kInputChannels);
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (float& value : pcm) value = uniform(random);
  const int channels = tavr_speaker_layout_channel_count(layout_id);
  std::vector<double> out(static_cast<std::size_t>(kFrameSamples) * channels);
  tavr_speaker_renderer handle = tavr_speaker_renderer_create(layout_id);

  int frame = 0;
  for (auto _ : state) {
    const std::size_t event = static_cast<std::size_t>(frame) * kEventsPerFrame;
    const std::size_t entry = event * kObjects;
    const int32_t result = tavr_speaker_renderer_process(
        handle, pcm.data(), kFrameSamples, kEventsPerFrame, &scene.offsets[event],
        &scene.durations[event], &scene.positions[entry * 3], &scene.regions[entry],
        &scene.flags[entry], &scene.gains[entry], out.data());
    if (result != 0) state.SkipWithError(tavr_speaker_renderer_last_error(handle));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    frame = (frame + 1) % kFrames;
  }
  tavr_speaker_renderer_destroy(handle);

  const double audio_seconds =
      static_cast<double>(state.iterations()) * kFrameSamples / kSampleRate;
  // A rate counter divides by CPU time: audio seconds rendered per CPU second.
  state.counters["realtime_factor"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}

void BM_SpeakerRender_9_1_6(benchmark::State& state) { render_moving_objects(state, 0xe9f); }
void BM_SpeakerRender_2_0(benchmark::State& state) { render_moving_objects(state, 0x1); }

BENCHMARK(BM_SpeakerRender_9_1_6);
BENCHMARK(BM_SpeakerRender_2_0);

}  // namespace
