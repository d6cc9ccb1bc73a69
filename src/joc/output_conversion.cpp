// Object output conversion and the LFE path.
#include "joc/output_conversion.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "joc/filter_bank.h"
#include "joc/frame_stages.h"
#include "joc/upmix.h"

namespace tavr::joc {
namespace {

constexpr double kObjectGain = 16.0;
constexpr int kLfeChannel = 0;

constexpr double kLargestSingle = std::numeric_limits<float>::max();
// Halfway between the largest float and 2^128: from here on, rounding gives infinity.
constexpr double kSingleOverflow = 0x1.ffffffp127;

}  // namespace

float to_single(double v) {
  const double magnitude = std::fabs(v);
  if (magnitude >= kSingleOverflow) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return std::signbit(v) ? -kInfinity : kInfinity;
  }
  if (magnitude > kLargestSingle) return static_cast<float>(std::copysign(kLargestSingle, v));
  return static_cast<float>(v);
}

void render_object(renderer_engine& engine, int slot) {
  build_object(engine, slot);
  double y[kFrameSamples];
  synthesise_frame(engine.state.object_spectra[slot], engine.state.synthesis_history[slot],
                   engine.tables, y);
  const frame_parameters& frame = engine.frame;
  float* out = frame.output + (1 + slot) * kFrameSamples;
  for (int n = 0; n < kFrameSamples; ++n) {
    out[n] = to_single(clip(kObjectGain * y[n]) * frame.clip_gain) * frame.output_scale;
  }
}

void run_lfe_path(renderer_engine& engine, const float* lfe, float output_scale, float* output) {
  if (lfe == nullptr) return;
  double* delay = engine.state.lfe_delay;
  float* out = output + kLfeChannel * kFrameSamples;
  for (int n = 0; n < kLfeDelay; ++n) out[n] = to_single(clip(delay[n])) * output_scale;
  for (int n = kLfeDelay; n < kFrameSamples; ++n) {
    out[n] = to_single(clip(lfe[n - kLfeDelay])) * output_scale;
  }
  for (int k = 0; k < kLfeDelay; ++k) delay[k] = lfe[kFrameSamples - kLfeDelay + k];
}

}  // namespace tavr::joc
