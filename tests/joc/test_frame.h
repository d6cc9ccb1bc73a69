// One process call's arguments with owned buffers, for the JOC renderer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "joc/joc_constants.h"
#include "joc/renderer_engine.h"
#include "tavrine_core.h"

namespace tavr::joc::testing {

inline constexpr int kMatrixSize = kObjectSlots * kDataPoints * kInputChannels * kMaxParameterBands;

struct test_frame {
  std::vector<float> pcm = std::vector<float>(kInputChannels * kFrameSamples, 0.0f);
  std::vector<float> lfe = std::vector<float>(kFrameSamples, 0.0f);
  bool with_lfe = true;
  uint32_t object_mask = 0;
  uint8_t num_bands[kObjectSlots] = {};
  uint8_t n_dpoints[kObjectSlots] = {};
  uint8_t slope_idx[kObjectSlots] = {};
  uint8_t offset_ts[2 * kObjectSlots] = {};
  std::vector<double> matrix = std::vector<double>(kMatrixSize, 0.0);
  double clipgain = 1.0;
  float phase_new = kDefaultGain;
  float output_scale = 1.0f;
  std::vector<float> output = std::vector<float>(kOutputChannels * kFrameSamples, 0.0f);

  // Activates a slot with valid modes: one point, smooth, all 23 bands.
  void activate(int slot, uint8_t bands = 23, uint8_t points = 1, uint8_t slope = 0) {
    object_mask |= 1u << slot;
    num_bands[slot] = bands;
    n_dpoints[slot] = points;
    slope_idx[slot] = slope;
  }
  double& gain(int slot, int point, int channel, int band) {
    return matrix[((slot * kDataPoints + point) * kInputChannels + channel) * kMaxParameterBands +
                  band];
  }
  // The same gain in every parameter band of both data points.
  void set_gain(int slot, int channel, double value) {
    for (int p = 0; p < kDataPoints; ++p) {
      for (int b = 0; b < kMaxParameterBands; ++b) gain(slot, p, channel, b) = value;
    }
  }
  float* channel(int c) { return pcm.data() + c * kFrameSamples; }
  const float* out(int c) const { return output.data() + c * kFrameSamples; }

  int32_t process(tavr_renderer handle) {
    return tavr_renderer_process(handle, pcm.data(), with_lfe ? lfe.data() : nullptr, object_mask,
                                 num_bands, n_dpoints, slope_idx, offset_ts, matrix.data(),
                                 clipgain, phase_new, output_scale, output.data());
  }
};

inline void fill_noise(float* samples, int count, unsigned seed, float amplitude) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  for (int n = 0; n < count; ++n) samples[n] = uniform(generator);
}

inline renderer_engine& engine_of(tavr_renderer handle) {
  return *reinterpret_cast<renderer_engine*>(handle);
}

// Owns a renderer for the length of a test.
struct renderer_handle {
  tavr_renderer handle = tavr_renderer_create();
  ~renderer_handle() { tavr_renderer_destroy(handle); }
  renderer_handle() = default;
  renderer_handle(const renderer_handle&) = delete;
  renderer_handle& operator=(const renderer_handle&) = delete;
  operator tavr_renderer() const { return handle; }
  renderer_engine& engine() const { return engine_of(handle); }
};

inline bool same_bits(const void* a, const void* b, std::size_t size) {
  return std::memcmp(a, b, size) == 0;
}

}  // namespace tavr::joc::testing
