// Shared helpers of the speaker renderer tests: metadata events and a handle that renders them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tavrine_core.h"

namespace speaker_test {

// Turns readable lists of events into the flat arrays of the C interface and owns a renderer
// handle for the length of a test. A test builds events, usually with object_event, and passes
// them with PCM to speaker_handle, which flattens them through event_arrays for each call.
// Renderer state stays in the handle between calls, so the order of calls matters.
inline constexpr int kObjects = 15;
// One more than the objects: channel 0 carries the LFE and object 0 is fed by channel 1.
inline constexpr int kInputChannels = 16;

struct object_meta {
  uint16_t x = 0, y = 0, z = 0;
  uint8_t region = 0;
  // On by default, which is also what a null flags array means to the renderer.
  uint8_t elevation = 1;
  double gain = 0.0;  // silent unless a test sets it
};

struct event {
  uint32_t offset = 0;
  uint32_t ramp_duration = 0;
  std::array<object_meta, kObjects> objects{};
};

// One object placed, the other fourteen silent.
inline event object_event(uint32_t offset, uint32_t ramp_duration, int object, object_meta meta) {
  event e;
  e.offset = offset;
  e.ramp_duration = ramp_duration;
  e.objects[object] = meta;
  return e;
}

// The caller arrays of a list of events, in the layout the process call reads.
struct event_arrays {
  std::vector<uint32_t> offsets, durations;
  std::vector<uint16_t> positions;
  std::vector<uint8_t> regions, flags;
  std::vector<double> gains;

  // Events are the outer order and objects the inner one, so each event adds 45 positions and 15
  // regions, flags and gains.
  explicit event_arrays(const std::vector<event>& events) {
    for (const event& e : events) {
      offsets.push_back(e.offset);
      durations.push_back(e.ramp_duration);
      for (const object_meta& m : e.objects) {
        positions.insert(positions.end(), {m.x, m.y, m.z});
        regions.push_back(m.region);
        flags.push_back(m.elevation);
        gains.push_back(m.gain);
      }
    }
  }
  uint32_t count() const { return static_cast<uint32_t>(offsets.size()); }
};

inline std::vector<float> constant_pcm(uint32_t samples, int channel, float value) {
  // Widened before the multiplication so that the size is not computed in 32 bits.
  std::vector<float> pcm(static_cast<std::size_t>(samples) * kInputChannels, 0.0f);
  for (uint32_t f = 0; f < samples; ++f) pcm[f * kInputChannels + channel] = value;
  return pcm;
}

inline std::vector<float> noise_pcm(uint32_t samples, uint32_t seed) {
  // The same seed gives the same samples, so two handles can be fed alike.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> pcm(static_cast<std::size_t>(samples) * kInputChannels);
  for (float& value : pcm) value = uniform(random);
  return pcm;
}

class speaker_handle {
 public:
  // A failed creation is not reported here; get() then returns null.
  explicit speaker_handle(int32_t layout_id)
      : handle_(tavr_speaker_renderer_create(layout_id)),
        channels_(tavr_speaker_layout_channel_count(layout_id)) {}
  ~speaker_handle() { tavr_speaker_renderer_destroy(handle_); }
  // A copy would destroy the same handle twice.
  speaker_handle(const speaker_handle&) = delete;
  speaker_handle& operator=(const speaker_handle&) = delete;

  tavr_speaker_renderer get() const { return handle_; }
  int channels() const { return channels_; }

  int32_t process(const float* pcm, uint32_t samples, const std::vector<event>& events,
                  double* out) {
    const event_arrays a(events);
    return tavr_speaker_renderer_process(handle_, pcm, samples, a.count(), a.offsets.data(),
                                         a.durations.data(), a.positions.data(), a.regions.data(),
                                         a.flags.data(), a.gains.data(), out);
  }

  // Renders one call that must succeed; the frames are interleaved by output channel.
  std::vector<double> render(const std::vector<float>& pcm, uint32_t samples,
                             const std::vector<event>& events = {}) {
    // Filled with the tests' sentinel, so an unwritten frame does not pass for silence.
    std::vector<double> out(static_cast<std::size_t>(samples) * channels_, -7.0);
    const int32_t result = process(pcm.data(), samples, events, out.data());
    // Not fatal: the buffer is returned even after a failure.
    EXPECT_EQ(result, 0) << tavr_speaker_renderer_last_error(handle_);
    return out;
  }

 private:
  tavr_speaker_renderer handle_;
  int channels_;
};

}  // namespace speaker_test
