// Caller-side tables for the binaural renderer tests: kernel sets, rooms and
// one call's arrays, each configurable through the C exports.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tavrine_core.h"

namespace binaural_test {

inline constexpr int kFrames = 512;
inline constexpr int kChannels = 16;
inline constexpr int kBands = 77;
inline constexpr int kRoomBands = 64;

inline void fill_uniform(std::vector<double>& values, std::mt19937_64& rng, double scale = 1.0) {
  std::uniform_real_distribution<double> uniform(-scale, scale);
  for (double& v : values) v = uniform(rng);
}

struct kernel_set {
  std::vector<double> analysis_window = std::vector<double>(640, 0.0);
  std::vector<double> hybrid_filter = std::vector<double>(2496, 0.0);
  std::vector<int16_t> band_map_indices;
  std::vector<double> band_map_weights;
  std::vector<double> synthesis_matrix = std::vector<double>(32768, 0.0);
  std::vector<double> synthesis_window = std::vector<double>(2560, 0.0);

  void add_entry(int source_band, int source_part, int target_band, int target_part, double weight) {
    band_map_indices.insert(band_map_indices.end(),
                            {static_cast<int16_t>(source_band), static_cast<int16_t>(source_part),
                             static_cast<int16_t>(target_band), static_cast<int16_t>(target_part)});
    band_map_weights.push_back(weight);
  }

  int32_t configure(tavr_binaural_renderer handle) const {
    return tavr_binaural_renderer_configure_kernels(
        handle, analysis_window.data(), hybrid_filter.data(), band_map_indices.data(),
        band_map_weights.data(), static_cast<uint32_t>(band_map_weights.size()),
        synthesis_matrix.data(), synthesis_window.data());
  }
};

// Random values everywhere, and a band map that reaches every hybrid band.
inline kernel_set dense_kernels(std::mt19937_64& rng) {
  kernel_set k;
  fill_uniform(k.analysis_window, rng, 0.1);
  fill_uniform(k.hybrid_filter, rng, 0.1);
  fill_uniform(k.synthesis_matrix, rng, 0.1);
  fill_uniform(k.synthesis_window, rng, 0.1);
  std::uniform_real_distribution<double> weight(-1.0, 1.0);
  for (int b = 0; b < kBands; ++b) {
    const int target = b < 16 ? b / 6 : b - 13;
    k.add_entry(b, 0, target, 0, weight(rng));
    k.add_entry(b, 1, target, 1, weight(rng));
  }
  return k;
}

// Reads each ear's hybrid band `band` out as samples: frame 64p of a pass gives
// Re, frame 64p + 1 gives Im of the ear's value in that pass.
inline kernel_set probe_kernels(int band, int source_real_part = 0, int source_imag_part = 1) {
  kernel_set k;
  k.add_entry(band, source_real_part, 0, 0, 1.0);
  k.add_entry(band, source_imag_part, 0, 1, 1.0);
  k.synthesis_matrix[128 * 0 + 0] = 1.0;  // row 0 (sample 0, component 0) <- Re Q[0]
  k.synthesis_matrix[128 * 4 + 1] = 1.0;  // row 4 (sample 1, component 0) <- Im Q[0]
  k.synthesis_window[0] = 1.0;
  k.synthesis_window[40] = 1.0;
  return k;
}

struct room_set {
  int32_t band_count = kRoomBands;
  std::vector<uint32_t> allpass_delays;
  std::vector<double> allpass_gains;
  std::vector<uint32_t> line_delays = {1, 1, 1, 1};
  std::vector<double> feedback_matrix = std::vector<double>(16, 0.0);
  uint32_t output_tap_delay = 1;
  std::vector<double> line_gains = std::vector<double>(512, 0.0);
  std::vector<double> output_tap_gains = std::vector<double>(256, 0.0);
  std::vector<double> output_mix = std::vector<double>(1024, 0.0);
  std::vector<uint32_t> reflection_delays;
  std::vector<double> reflection_filters;
  std::vector<double> reflection_mix;

  // Null stands for an empty table, so that tests can pass null pointers.
  template <class T>
  static const T* pointer(const std::vector<T>& v) { return v.empty() ? nullptr : v.data(); }

  int32_t configure(tavr_binaural_renderer handle) const {
    return tavr_binaural_renderer_configure_room(
        handle, band_count, static_cast<uint32_t>(allpass_delays.size()), pointer(allpass_delays),
        pointer(allpass_gains), pointer(line_delays), pointer(feedback_matrix), output_tap_delay,
        pointer(line_gains), pointer(output_tap_gains), pointer(output_mix),
        static_cast<uint32_t>(reflection_delays.size()), pointer(reflection_delays),
        pointer(reflection_filters), pointer(reflection_mix));
  }

  void set_line_gains(double re, double im) {
    for (int e = 0; e < 256; ++e) {
      line_gains[2 * e] = re;
      line_gains[2 * e + 1] = im;
    }
  }
  // O[e][m][k] = 1 for component k only.
  void mix_component_only(int k) {
    for (int e = 0; e < 2; ++e) {
      for (int m = 0; m < kRoomBands; ++m) output_mix[2 * (256 * e + 4 * m + k)] = 1.0;
    }
  }
  // filter: 64 complex values; mix: 16 weights.
  void add_reflection(uint32_t delay, const std::vector<double>& filter, const std::vector<double>& mix) {
    reflection_delays.push_back(delay);
    reflection_filters.insert(reflection_filters.end(), filter.begin(), filter.end());
    reflection_mix.insert(reflection_mix.end(), mix.begin(), mix.end());
  }
};

// The simplest room of the renderer's description: one block of delay from send
// to both ears on component 0 of every band.
inline room_set one_block_room() {
  room_set r;
  r.set_line_gains(1.0, 0.0);
  for (double& p : r.output_tap_gains) p = 1.0;
  r.mix_component_only(0);
  return r;
}

// Three allpass sections, four lines and eight reflection taps with random values.
inline room_set dense_room(std::mt19937_64& rng) {
  room_set r;
  r.allpass_delays = {3, 5, 7};
  r.allpass_gains = {0.5, -0.4, 0.3};
  r.line_delays = {11, 13, 17, 19};
  fill_uniform(r.feedback_matrix, rng, 0.3);
  r.output_tap_delay = 9;
  fill_uniform(r.line_gains, rng, 0.5);
  fill_uniform(r.output_tap_gains, rng, 1.0);
  fill_uniform(r.output_mix, rng, 1.0);
  for (uint32_t tap = 0; tap < 8; ++tap) {
    std::vector<double> filter(2 * kRoomBands);
    std::vector<double> mix(16);
    fill_uniform(filter, rng, 1.0);
    fill_uniform(mix, rng, 0.5);
    r.add_reflection(2 * tap + 1, filter, mix);
  }
  return r;
}

struct call {
  std::vector<double> input = std::vector<double>(kFrames * kChannels, 0.0);
  std::vector<double> ear_filters = std::vector<double>(kChannels * 2 * kBands * 2, 0.0);
  std::vector<double> room_sends = std::vector<double>(kChannels, 0.0);
  double output_gain = 1.0;

  // Sets F(i, e, b) = value for every source, ear and band.
  void set_all_filters(double re, double im) {
    for (std::size_t i = 0; i < ear_filters.size(); i += 2) {
      ear_filters[i] = re;
      ear_filters[i + 1] = im;
    }
  }
  void set_filter(int source, int ear, int band, double re, double im) {
    const std::size_t index = 2 * (154 * static_cast<std::size_t>(source) + 77 * ear + band);
    ear_filters[index] = re;
    ear_filters[index + 1] = im;
  }

  std::vector<double> run(tavr_binaural_renderer handle, int32_t* result = nullptr) const {
    std::vector<double> output(2 * kFrames, 0.0);
    const int32_t r = tavr_binaural_renderer_process(handle, input.data(), ear_filters.data(),
                                                     room_sends.data(), output_gain, output.data());
    if (result != nullptr) *result = r;
    return output;
  }
};

inline call dense_call(std::mt19937_64& rng) {
  call c;
  fill_uniform(c.input, rng, 1.0);
  fill_uniform(c.ear_filters, rng, 1.0);
  fill_uniform(c.room_sends, rng, 0.5);
  return c;
}

// A handle that is destroyed with the test.
class renderer {
 public:
  renderer() : handle_(tavr_binaural_renderer_create()) {}
  ~renderer() { tavr_binaural_renderer_destroy(handle_); }
  renderer(const renderer&) = delete;
  renderer& operator=(const renderer&) = delete;
  tavr_binaural_renderer get() const { return handle_; }
  operator tavr_binaural_renderer() const { return handle_; }
  const char* error() const { return tavr_binaural_renderer_last_error(handle_); }

 private:
  tavr_binaural_renderer handle_;
};

}  // namespace binaural_test
