// Drives the speaker renderer with arbitrary layouts, frame counts and metadata.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "tavrine_core.h"

namespace {

constexpr int32_t kLayouts[] = {0x1, 0x7, 0xf, 0x1f, 0x40f, 0xa0f, 0x41f, 0xa1f, 0xa9f, 0xe9f};
constexpr uint32_t kMaxFrames = 512;
constexpr int kObjects = 15;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in(data, size);
  const uint8_t pick = in.take<uint8_t>();
  const int32_t layout = pick < 240 ? kLayouts[pick % 10] : in.take<int32_t>();
  tavr_speaker_renderer renderer = tavr_speaker_renderer_create(layout);
  if (renderer == nullptr) return 0;
  const int32_t channels = tavr_speaker_layout_channel_count(layout);
  std::vector<float> pcm(kMaxFrames * 16);
  for (float& v : pcm) v = static_cast<float>(in.number());
  std::vector<double> out(kMaxFrames * static_cast<size_t>(channels));
  for (int call = 0; call < 3; ++call) {
    const uint32_t frames = in.take<uint8_t>() < 230 ? 32 * in.below(kMaxFrames / 32 + 1)
                                                     : in.below(kMaxFrames + 1);
    const uint32_t events = in.below(5);
    std::vector<uint32_t> offsets(events), durations(events);
    std::vector<uint16_t> positions(events * kObjects * 3);
    std::vector<uint8_t> regions(events * kObjects), elevation(events * kObjects);
    std::vector<double> gains(events * kObjects);
    for (uint32_t e = 0; e < events; ++e) {
      offsets[e] = in.take<uint8_t>() < 240 ? in.below(frames + 2) : in.take<uint32_t>();
      durations[e] = in.take<uint8_t>() < 240 ? in.below(2048) : in.take<uint32_t>();
    }
    for (uint16_t& p : positions) p = in.take<uint8_t>() < 250 ? in.below(32768) : in.take<uint16_t>();
    for (uint8_t& r : regions) r = in.take<uint8_t>() < 250 ? in.below(7) : in.take<uint8_t>();
    for (uint8_t& f : elevation) f = in.take<uint8_t>();
    for (double& g : gains) g = in.number();
    const uint8_t optional = in.take<uint8_t>();
    tavr_speaker_renderer_process(renderer, pcm.data(), frames, events, offsets.data(),
                                  durations.data(), positions.data(),
                                  (optional & 1) ? regions.data() : nullptr,
                                  (optional & 2) ? elevation.data() : nullptr,
                                  (optional & 4) ? gains.data() : nullptr, out.data());
    if (in.take<uint8_t>() > 250) tavr_speaker_renderer_reset(renderer);
  }
  tavr_speaker_renderer_destroy(renderer);
  return 0;
}
