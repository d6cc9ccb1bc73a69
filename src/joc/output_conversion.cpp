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

template <int W>
struct float_lanes_of {
  typedef float type __attribute__((vector_size(W * sizeof(float))));
};

template <class V>
using float_lanes = typename float_lanes_of<V::width>::type;

// output_scale in every lane, spread lane by lane: floats{} + output_scale
// would turn a scale of -0 into +0.
template <class V>
TAVR_LANES float_lanes<V> spread_scale(float output_scale) {
  float_lanes<V> scale{};
  for (int i = 0; i < V::width; ++i) scale[i] = output_scale;
  return scale;
}

// clip() in every lane; the vector selects keep its NaN behaviour.
template <class V>
TAVR_LANES auto clip_lanes(decltype(V::v) v) {
  const auto lower = V::splat(-1.0).v;
  const auto upper = V::splat(1.0).v;
  const auto low = v < lower ? lower : v;
  return upper < low ? upper : low;
}

// The same W samples at a time.
template <class V>
TAVR_LANES void convert_samples_lanes(const double* y, double clip_gain, float output_scale,
                                      float* out) {
  constexpr int W = V::width;
  const auto gain = V::splat(kObjectGain).v;
  const auto clip_gains = V::splat(clip_gain).v;
  const float_lanes<V> scale = spread_scale<V>(output_scale);
  for (int n = 0; n < kFrameSamples; n += W) {
    const auto clipped = clip_lanes<V>(gain * V::load(y + n).v);
    const float_lanes<V> converted =
        __builtin_convertvector(clipped * clip_gains, float_lanes<V>) * scale;
    std::memcpy(out + n, &converted, sizeof converted);
  }
}

// The LFE path's three loops W samples at a time, each finished one by one.
template <class V>
TAVR_LANES void run_lfe_lanes(double* delay, const float* lfe, float output_scale, float* out) {
  constexpr int W = V::width;
  using floats = float_lanes<V>;
  const floats scale = spread_scale<V>(output_scale);
  const auto load_widened = [](const float* p) __attribute__((always_inline)) {
    floats f;
    std::memcpy(&f, p, sizeof f);
    return __builtin_convertvector(f, decltype(V::v));
  };
  int n = 0;
  for (; n + W <= kLfeDelay; n += W) {
    const floats converted =
        __builtin_convertvector(clip_lanes<V>(V::load(delay + n).v), floats) * scale;
    std::memcpy(out + n, &converted, sizeof converted);
  }
  for (; n < kLfeDelay; ++n) out[n] = static_cast<float>(clip(delay[n])) * output_scale;
  for (; n + W <= kFrameSamples; n += W) {
    const floats converted =
        __builtin_convertvector(clip_lanes<V>(load_widened(lfe + n - kLfeDelay)), floats) * scale;
    std::memcpy(out + n, &converted, sizeof converted);
  }
  for (; n < kFrameSamples; ++n) {
    out[n] = static_cast<float>(clip(lfe[n - kLfeDelay])) * output_scale;
  }
  const float* newest = lfe + kFrameSamples - kLfeDelay;
  int k = 0;
  for (; k + W <= kLfeDelay; k += W) {
    const auto widened = load_widened(newest + k);
    std::memcpy(delay + k, &widened, sizeof widened);
  }
  for (; k < kLfeDelay; ++k) delay[k] = newest[k];
}

#if TAVR_HAS_WIDE_LANES
TAVR_AVX2_TARGET void convert_samples_avx2(const double* y, double clip_gain, float output_scale,
                                           float* out) {
  convert_samples_lanes<wide_lanes>(y, clip_gain, output_scale, out);
}
#endif

#if TAVR_HAS_AVX512_LANES
TAVR_AVX512_TARGET void convert_samples_avx512(const double* y, double clip_gain,
                                               float output_scale, float* out) {
  convert_samples_lanes<avx512_lanes>(y, clip_gain, output_scale, out);
}

TAVR_AVX512_TARGET void run_lfe_avx512(double* delay, const float* lfe, float output_scale,
                                       float* out) {
  run_lfe_lanes<avx512_lanes>(delay, lfe, output_scale, out);
}
#endif

#if TAVR_HAS_WIDE_LANES
TAVR_AVX2_TARGET void run_lfe_avx2(double* delay, const float* lfe, float output_scale,
                                   float* out) {
  run_lfe_lanes<wide_lanes>(delay, lfe, output_scale, out);
}
#endif

}  // namespace

void render_object(renderer_engine& engine, int slot) {
  // The object's spectrum lives only within its work item, so one object's
  // worth stays in cache instead of all fifteen.
  alignas(64) frame_spectrum object;
  build_object(engine, slot, object);
  alignas(64) double y[kFrameSamples];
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
  switch (engine.tables.kernels) {
#if TAVR_HAS_AVX512_LANES
    case kernel_form::avx512:
      return convert_samples_avx512(y, clip_gain, frame.output_scale, out);
#endif
#if TAVR_HAS_WIDE_LANES
    case kernel_form::avx2:
      return convert_samples_avx2(y, clip_gain, frame.output_scale, out);
#endif
    default:
      return convert_samples(y, clip_gain, frame.output_scale, out);
  }
}

// Clipped LFE samples are widened floats within plus and minus 1, so they convert back exactly.
void run_lfe_path(renderer_engine& engine, const float* lfe, float output_scale, float* output) {
  if (lfe == nullptr) return;
  double* delay = engine.state.lfe_delay;
  float* out = output + kLfeChannel * kFrameSamples;
  switch (engine.tables.kernels) {
#if TAVR_HAS_AVX512_LANES
    case kernel_form::avx512:
      return run_lfe_avx512(delay, lfe, output_scale, out);
#endif
#if TAVR_HAS_WIDE_LANES
    case kernel_form::avx2:
      return run_lfe_avx2(delay, lfe, output_scale, out);
#endif
    default:
      break;
  }
  for (int n = 0; n < kLfeDelay; ++n) out[n] = static_cast<float>(clip(delay[n])) * output_scale;
  for (int n = kLfeDelay; n < kFrameSamples; ++n) {
    out[n] = static_cast<float>(clip(lfe[n - kLfeDelay])) * output_scale;
  }
  for (int k = 0; k < kLfeDelay; ++k) delay[k] = lfe[kFrameSamples - kLfeDelay + k];
}

}  // namespace tavr::joc
