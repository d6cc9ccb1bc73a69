// Object output conversion and the LFE path.
#include "joc/output_conversion.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "joc/filter_bank.h"
#include "joc/frame_stages.h"
#include "joc/lane_vector.h"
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

namespace {

// clip(16 y) x clip_gain, rounded to single, x output_scale.
void convert_samples(const double* y, double clip_gain, float output_scale, float* out) {
  for (int n = 0; n < kFrameSamples; ++n) {
    out[n] = static_cast<float>(clip(kObjectGain * y[n]) * clip_gain) * output_scale;
  }
}

#if TAVR_HAS_WIDE_LANES
// The same four samples at a time; vector selects keep the NaN behaviour of clip().
TAVR_AVX2_TARGET void convert_samples_wide(const double* y, double clip_gain, float output_scale,
                                           float* out) {
  using float4 = float __attribute__((vector_size(4 * sizeof(float))));
  const vector4 gain = wide_lanes::splat(kObjectGain).v;
  const vector4 lower = wide_lanes::splat(-1.0).v;
  const vector4 upper = wide_lanes::splat(1.0).v;
  const vector4 clip_gains = wide_lanes::splat(clip_gain).v;
  const float4 scale = {output_scale, output_scale, output_scale, output_scale};
  for (int n = 0; n < kFrameSamples; n += kLanes) {
    const vector4 v = gain * wide_lanes::load(y + n).v;
    const vector4 low = v < lower ? lower : v;
    const vector4 clipped = upper < low ? upper : low;
    const float4 converted = __builtin_convertvector(clipped * clip_gains, float4) * scale;
    std::memcpy(out + n, &converted, sizeof converted);
  }
}
#endif

}  // namespace

void render_object(renderer_engine& engine, int slot) {
  // The object's spectrum lives only within its work item, so one object's
  // worth stays in cache instead of all fifteen.
  frame_spectrum object;
  build_object(engine, slot, object);
  double y[kFrameSamples];
  synthesise_frame(object, engine.state.synthesis_history[slot], engine.tables, y);
  const frame_parameters& frame = engine.frame;
  float* out = frame.output + (1 + slot) * kFrameSamples;
  const double clip_gain = frame.clip_gain;
  // A clipped sample is at most 1 in magnitude, so only a clip gain beyond the
  // float range can take the product out of it.
  if (std::fabs(clip_gain) > kLargestSingle) {
    for (int n = 0; n < kFrameSamples; ++n) {
      out[n] = to_single(clip(kObjectGain * y[n]) * clip_gain) * frame.output_scale;
    }
    return;
  }
#if TAVR_HAS_WIDE_LANES
  if (engine.tables.wide_vectors)
    return convert_samples_wide(y, clip_gain, frame.output_scale, out);
#endif
  convert_samples(y, clip_gain, frame.output_scale, out);
}

// Clipped LFE samples are widened floats within plus and minus 1, so they convert back exactly.
void run_lfe_path(renderer_engine& engine, const float* lfe, float output_scale, float* output) {
  if (lfe == nullptr) return;
  double* delay = engine.state.lfe_delay;
  float* out = output + kLfeChannel * kFrameSamples;
  for (int n = 0; n < kLfeDelay; ++n) out[n] = static_cast<float>(clip(delay[n])) * output_scale;
  for (int n = kLfeDelay; n < kFrameSamples; ++n) {
    out[n] = static_cast<float>(clip(lfe[n - kLfeDelay])) * output_scale;
  }
  for (int k = 0; k < kLfeDelay; ++k) delay[k] = lfe[kFrameSamples - kLfeDelay + k];
}

}  // namespace tavr::joc
