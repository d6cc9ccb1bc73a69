// Drives the binaural renderer with arbitrary kernel sets, rooms and process calls.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "tavrine_core.h"

namespace {

constexpr uint32_t kMaxEntries = 64;
constexpr uint32_t kMaxTaps = 4;

// Mostly small delays, sometimes anything a uint32 holds.
uint32_t delay(fuzz_input& in) {
  return in.take<uint8_t>() < 245 ? in.below(12) : in.take<uint32_t>();
}

void configure_kernels(tavr_binaural_renderer renderer, fuzz_input& in) {
  std::vector<double> analysis(640), hybrid(2496), synthesis(32768), window(2560);
  in.fill(analysis);
  in.fill(hybrid);
  in.fill(synthesis);
  in.fill(window);
  const uint32_t count = in.below(kMaxEntries + 1);
  std::vector<int16_t> indices(4 * kMaxEntries);
  std::vector<double> weights(kMaxEntries);
  for (uint32_t i = 0; i < 4 * count; ++i) {
    indices[i] = in.take<uint8_t>() < 245 ? static_cast<int16_t>(in.below(77)) : in.take<int16_t>();
  }
  for (double& w : weights) w = in.number();
  tavr_binaural_renderer_configure_kernels(renderer, analysis.data(), hybrid.data(),
                                           indices.data(), weights.data(), count,
                                           synthesis.data(), window.data());
}

void configure_room(tavr_binaural_renderer renderer, fuzz_input& in) {
  const uint32_t allpasses = in.below(4);
  std::vector<uint32_t> allpass_delays(4), line_delays(4), reflection_delays(kMaxTaps);
  std::vector<double> allpass_gains(4), feedback(16), line_gains(512), tap_gains(256), mix(1024);
  for (uint32_t& d : allpass_delays) d = delay(in);
  for (uint32_t& d : line_delays) d = delay(in);
  for (double& g : allpass_gains) g = in.number();
  in.fill(feedback);
  in.fill(line_gains);
  in.fill(tap_gains);
  in.fill(mix);
  const uint32_t taps = in.below(kMaxTaps + 1);
  for (uint32_t& d : reflection_delays) d = delay(in);
  std::vector<double> filters(kMaxTaps * 128), reflection_mix(kMaxTaps * 16);
  in.fill(filters);
  in.fill(reflection_mix);
  const int32_t band_count = in.take<uint8_t>() < 250 ? 64 : in.take<int32_t>();
  tavr_binaural_renderer_configure_room(renderer, band_count, allpasses, allpass_delays.data(),
                                        allpass_gains.data(), line_delays.data(), feedback.data(),
                                        delay(in), line_gains.data(), tap_gains.data(), mix.data(),
                                        taps, reflection_delays.data(), filters.data(),
                                        reflection_mix.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in(data, size);
  tavr_binaural_renderer renderer = tavr_binaural_renderer_create();
  if (renderer == nullptr) return 0;
  std::vector<double> input(8192), filters(4928), sends(16), output(1024);
  configure_kernels(renderer, in);
  configure_room(renderer, in);
  for (int step = 0; step < 4; ++step) {
    switch (in.below(4)) {
      case 0: configure_kernels(renderer, in); break;
      case 1: configure_room(renderer, in); break;
      case 2: tavr_binaural_renderer_reset(renderer); break;
      default:
        in.fill(input);
        in.fill(filters);
        for (double& s : sends) s = in.number();
        tavr_binaural_renderer_process(renderer, input.data(), filters.data(), sends.data(),
                                       in.number(), output.data());
    }
  }
  tavr_binaural_renderer_destroy(renderer);
  return 0;
}
