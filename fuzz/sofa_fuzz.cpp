// Drives the SOFA binaural renderer with arbitrary fields, rooms, source updates
// and process and finish calls.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "tavrine_core.h"

namespace {

constexpr uint32_t kMaxFrames = 512;

// Sizes stay below what a test machine can hold; the refusals of huge and
// non-finite values are covered by the unit tests.
constexpr uint32_t kLongestLine = 1u << 20;
constexpr double kLongestDelay = 1e5;

uint32_t length(fuzz_input& in) {
  return in.take<uint8_t>() < 245 ? in.below(3000) : in.below(kLongestLine);
}

double delay_limit(fuzz_input& in) {
  const double v = in.take<uint8_t>() < 200 ? in.below(400) : in.number();
  return std::isfinite(v) && std::fabs(v) > kLongestDelay ? std::fmod(v, kLongestDelay) : v;
}

void configure(tavr_sofa_binaural renderer, fuzz_input& in) {
  std::vector<double> analysis(640), hybrid(2496), synthesis(32768), window(2560);
  in.fill(analysis);
  in.fill(hybrid);
  in.fill(synthesis);
  in.fill(window);
  const uint32_t count = 1 + in.below(32);
  std::vector<int16_t> indices(4 * count);
  std::vector<double> weights(count);
  for (int16_t& i : indices) i = in.take<uint8_t>() < 245 ? static_cast<int16_t>(in.below(64)) : in.take<int16_t>();
  for (double& w : weights) w = in.number();
  tavr_sofa_binaural_configure_kernels(renderer, analysis.data(), hybrid.data(), indices.data(),
                                       weights.data(), count, synthesis.data(), window.data());

  std::vector<double> hrtf(36 * 2 * 77 * 2), delays(72), limits(4), frequencies(77);
  in.fill(hrtf);
  in.fill(delays);
  for (double& l : limits) l = delay_limit(in);
  for (double& f : frequencies) f = in.below(24000);
  tavr_sofa_binaural_configure_field(renderer, hrtf.data(), delays.data(), limits.data(),
                                     frequencies.data(), in.take<uint8_t>() < 240 ? 1.0 : in.number());

  double room[3], listener[3], reflectance[6], fdn_gains[4], diffuser_gains[2];
  uint32_t fdn_delays[4], diffuser_delays[2];
  for (double& v : room) v = in.take<uint8_t>() < 240 ? 1.0 + in.below(20) : in.number();
  for (double& v : listener) v = in.number();
  for (double& v : reflectance) v = in.number();
  for (double& v : fdn_gains) v = in.number();
  for (double& v : diffuser_gains) v = in.number();
  for (uint32_t& d : fdn_delays) d = length(in);
  for (uint32_t& d : diffuser_delays) d = length(in);
  const double speed = in.take<uint8_t>() < 240 ? 343.0 : in.number();
  tavr_sofa_binaural_configure_room(renderer, room, listener, reflectance, speed, fdn_delays,
                                    fdn_gains, in.number(), in.number(), diffuser_delays,
                                    diffuser_gains, in.take<uint8_t>() & 1, in.take<uint8_t>() & 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in(data, size);
  tavr_sofa_binaural renderer = tavr_sofa_binaural_create();
  if (renderer == nullptr) return 0;
  configure(renderer, in);
  std::vector<double> input(kMaxFrames * 16), output(kMaxFrames * 2);
  for (int step = 0; step < 8; ++step) {
    const uint32_t frames = in.take<uint8_t>() < 240 ? 64 * (1 + in.below(8)) : in.take<uint32_t>();
    switch (in.below(5)) {
      case 0: {
        double position[3] = {in.number(), in.number(), in.number()};
        tavr_sofa_binaural_set_source(renderer, static_cast<int32_t>(in.below(18)) - 1, position,
                                      in.below(4), in.number(), in.take<uint8_t>() & 1,
                                      in.take<uint8_t>() < 30, in.take<uint8_t>() & 1);
        break;
      }
      case 1:
        tavr_sofa_binaural_finish(renderer, frames, output.data(), kMaxFrames);
        break;
      case 2:
        tavr_sofa_binaural_reset(renderer);
        break;
      default:
        in.fill(input);
        tavr_sofa_binaural_process(renderer, (in.take<uint8_t>() & 1) ? input.data() : nullptr,
                                   frames > kMaxFrames ? kMaxFrames : frames, in.number(),
                                   output.data());
    }
  }
  tavr_sofa_binaural_destroy(renderer);
  return 0;
}
