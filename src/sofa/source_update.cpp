#include "sofa/source_update.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "frame/boundary.h"
#include "frame/finite.h"
#include "frame/processor_features.h"
#include "subband/lanes.h"

namespace tavr::sofa {
namespace {

constexpr double kDistanceScale[kDistanceModes] = {1.00000465, 2.19327927, 6.40177584};
constexpr double kSendScale[kDistanceModes] = {0.06, 0.16, 0.28};
constexpr double kRollOff = 0.01318359375;
constexpr double kMinimumDistance = 0.1;
constexpr double kDirectionEpsilon = 1e-15;
constexpr double kReflectionGain = 1.4;
constexpr double kAirAbsorption = 0.002;
constexpr double kSendBoost = 1.4;
constexpr double kSendFactorMin = 0.25;
constexpr double kSendFactorMax = 1.5;
constexpr double kInverseBlock = 0.015625;
constexpr double kLfeFull = 120.0;
constexpr double kLfeStop = 180.0;
constexpr vector3 kStraightAhead{0.0, 1.0, 0.0};

double length_of(const vector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Whole blocks and the fraction below one block, with the block count held
// inside the ring so that rendering never addresses outside it.
struct delay_split {
  int32_t blocks;
  double fraction;
};

delay_split split_delay(double samples, uint32_t ring_slots) {
  if (!is_finite(samples)) samples = 0.0;
  const double blocks = std::floor(samples * kInverseBlock);
  const double fraction = samples - kBlock * blocks;
  const double newest = 0.0;
  const double oldest = static_cast<double>(ring_slots - 1);
  const double held = std::min(std::max(blocks, newest), oldest);
  return {static_cast<int32_t>(held), fraction};
}

// tau clamped to the ear's limits, first from below, then from above.
double clamp_delay(double tau, double minimum, double maximum) {
  const double raised = std::max(tau, minimum);
  return std::min(raised, maximum);
}

vector3 component_replaced(vector3 v, int axis, double value) {
  if (axis == 0) v.x = value;
  if (axis == 1) v.y = value;
  if (axis == 2) v.z = value;
  return v;
}

// Where a path arrives from, its extra delay in samples and its gain.
struct path_geometry {
  vector3 direction;
  double extra_delay;
  double gain;
};

double component(const vector3& v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

path_geometry reflection_geometry(const sofa_engine& engine, const vector3& source, int axis, int side,
                                  double distance, double reflection_gain) {
  const room_config& room = engine.room;
  const double s = component(source, axis);
  const double mirrored = side == 0 ? -s : 2.0 * room.room_size[axis] - s;
  const vector3 image = component_replaced(source, axis, mirrored);
  const vector3 listener{room.listener_position[0], room.listener_position[1],
                         room.listener_position[2]};
  const vector3 v{image.x - listener.x, image.y - listener.y, image.z - listener.z};
  double d = length_of(v);
  vector3 direction = kStraightAhead;
  if (d > kDirectionEpsilon) {
    direction = {v.x / d, v.y / d, v.z / d};
  } else {
    // An image on the listener: heard from straight ahead, like a direct path at no distance.
    d = kMinimumDistance;
  }
  const double extra = std::max(0.0, (d - distance) * kSampleRate / room.speed_of_sound);
  const double reflectance = room.wall_reflectance[2 * axis + side];
  const double gain = std::exp(-kAirAbsorption * std::max(0.0, d - distance)) *
                      (reflection_gain * reflectance) *
                      (engine.field.reference_distance / d);
  return {direction, extra, gain};
}

double send_gain_for(const sofa_engine& engine, const source_arguments& a, double gain, double r) {
  if (a.lfe != 0 || a.active == 0 || !engine.room.late_reverb) return 0.0;
  const double factor = std::min(kSendFactorMax, std::max(kSendFactorMin, std::sqrt(r)));
  return gain * kSendBoost * kSendScale[a.distance_mode] * factor;
}

bool is_valid_update(const source_arguments& a) {
  if (static_cast<uint32_t>(a.source_index) >= kSources || a.position == nullptr ||
      a.distance_mode >= kDistanceModes) {
    return false;
  }
  const vector3 p{a.position[0], a.position[1], a.position[2]};
  // Non-finite coordinates or a length that overflows would make the delays undefined.
  return is_finite(p.x) && is_finite(p.y) && is_finite(p.z) && is_finite(length_of(p));
}

void update_send(sofa_engine& engine, sofa_source& source, bool smooth, double target) {
  if (smooth && engine.samples_processed > 0) {
    source.send_gain_start = source.send_gain;
    source.send_ramp_length = kSendRampSamples;
  } else {
    source.send_gain = target;
    source.send_gain_start = target;
    source.send_ramp_length = 0;
  }
  source.send_gain_target = target;
  source.send_ramp_position = 0;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same_key(const path_key& a, const path_key& b) {
  return same_bits(a.position[0], b.position[0]) && same_bits(a.position[1], b.position[1]) &&
         same_bits(a.position[2], b.position[2]) && a.distance_mode == b.distance_mode &&
         same_bits(a.gain, b.gain) && a.lfe == b.lfe;
}

// The new list of an update, built into `paths`.
void build_list(const sofa_engine& engine, const path_key& key, path_list& paths) {
  paths.clear();
  if (key.lfe != 0) {
    paths.push_back(build_lfe_path(engine, key.gain));
    return;
  }
  const vector3 p{key.position[0], key.position[1], key.position[2]};
  const double r = length_of(p);
  const vector3 direction = r > kDirectionEpsilon ? vector3{p.x / r, p.y / r, p.z / r} : kStraightAhead;
  const double distance = std::max(r * kDistanceScale[key.distance_mode], kMinimumDistance);
  build_source_paths(engine, direction, distance, key.distance_mode, key.gain, paths);
}

// The list goes straight into the record's list it lands in; a list built
// from the same key as the newest one is copied from it instead.
void update_paths(sofa_engine& engine, sofa_source& source, bool smooth, const path_key& key) {
  if (!source.pending_paths.empty()) {
    source.current_paths.assign(source.pending_paths);
    source.pending_paths.clear();
  }
  // The newest list is now current_paths.
  const bool unchanged = source.has_built_key && same_key(source.built_key, key);
  if (smooth && engine.blocks_processed > 0) {
    if (unchanged) {
      source.pending_paths.assign(source.current_paths);
    } else {
      build_list(engine, key, source.pending_paths);
    }
    source.crossfade_blocks = kCrossfadeBlocks;
  } else {
    if (!unchanged) build_list(engine, key, source.current_paths);
    source.crossfade_blocks = 0;
  }
  source.crossfade_position = 0;
  source.built_key = key;
  source.has_built_key = true;
}

// Bands are independent, so each band's sum runs in ascending term order while
// a chunk of bands stays in registers across the terms. A term's row holds
// ear 0's bands and then ear 1's, real and imaginary parts side by side; all
// take the term's weight, so both ears are summed as one row of doubles.
[[gnu::always_inline]] inline void reconstruct_body(const field_config& field,
                                                    const std::array<double, kShTerms>& w,
                                                    complex_value (&h)[kEars][kHybridBands]) {
  constexpr int kChunk = 28;  // fourteen bands: seven groups of four lanes
  constexpr int kRow = kEars * 2 * kHybridBands;
  static_assert(kRow % kChunk == 0 && sizeof(complex_value) == 2 * sizeof(double));
  static_assert(sizeof field.hrtf_coefficients[0] == kRow * sizeof(double));
  double* out = &h[0][0].re;
  for (int i0 = 0; i0 < kRow; i0 += kChunk) {
    double sum[kChunk] = {};
    for (int k = 0; k < kShTerms; ++k) {
      const double* coefficients = &field.hrtf_coefficients[k][0][0].re + i0;
      for (int j = 0; j < kChunk; ++j) sum[j] = sum[j] + w[k] * coefficients[j];
    }
    for (int j = 0; j < kChunk; ++j) out[i0 + j] = sum[j];
  }
}

}  // namespace

void reconstruct_response_portable(const field_config& field, const std::array<double, kShTerms>& w,
                                   complex_value (&h)[kEars][kHybridBands]) {
  reconstruct_body(field, w, h);
}

TAVR_AVX2_TARGET void reconstruct_response_avx2(const field_config& field,
                                                const std::array<double, kShTerms>& w,
                                                complex_value (&h)[kEars][kHybridBands]) {
  reconstruct_body(field, w, h);
}

#if TAVR_HAS_WIDE_LANE_KERNELS
TAVR_WIDE_LANE_KERNEL void reconstruct_response_avx512(const field_config& field,
                                                       const std::array<double, kShTerms>& w,
                                                       complex_value (&h)[kEars][kHybridBands]) {
  reconstruct_body(field, w, h);
}
#else
void reconstruct_response_avx512(const field_config& field, const std::array<double, kShTerms>& w,
                                 complex_value (&h)[kEars][kHybridBands]) {
  reconstruct_response_avx2(field, w, h);
}
#endif

// All seven paths of a source at once: each coefficient is loaded once for
// the seven sums it enters, instead of the whole field passing through the
// caches once per path. Every band's sum still runs in ascending term order.
// C vectors of W doubles per chunk of the row, starting at i0.
template <int W, int C>
[[gnu::always_inline]] inline void reconstruct_paths_chunk(const field_config& field,
                                                           const path_weights& w,
                                                           path_responses& h, int i0) {
  subband::lanes<W> sum[kMaxPaths][C] = {};
  for (int k = 0; k < kShTerms; ++k) {
    const double* row = &field.hrtf_coefficients[k][0][0].re + i0;
    subband::lanes<W> coefficients[C];
    for (int j = 0; j < C; ++j) coefficients[j] = subband::load_lanes<W>(row + W * j);
    for (int p = 0; p < kMaxPaths; ++p) {
      const subband::lanes<W> weight = subband::broadcast_lanes<W>(&w[p][k]);
      for (int j = 0; j < C; ++j) sum[p][j] = sum[p][j] + weight * coefficients[j];
    }
  }
  for (int p = 0; p < kMaxPaths; ++p) {
    double* out = &h[p][0][0].re + i0;
    for (int j = 0; j < C; ++j) subband::store_lanes<W>(out + W * j, sum[p][j]);
  }
}

#if TAVR_HAS_WIDE_LANE_KERNELS
TAVR_WIDE_LANE_KERNEL void reconstruct_paths_avx512(const field_config& field, const path_weights& w,
                                                    path_responses& h) {
  constexpr int kRow = kEars * 2 * kHybridBands;  // 308
  constexpr int kChunk = 2 * subband::kWideLanes;
  constexpr int kWhole = kRow / kChunk * kChunk;
  static_assert((kRow - kWhole) % subband::kNarrowLanes == 0);
  for (int i0 = 0; i0 < kWhole; i0 += kChunk) reconstruct_paths_chunk<subband::kWideLanes, 2>(field, w, h, i0);
  for (int i0 = kWhole; i0 < kRow; i0 += subband::kNarrowLanes) {
    reconstruct_paths_chunk<subband::kNarrowLanes, 1>(field, w, h, i0);
  }
}
#else
void reconstruct_paths_avx512(const field_config& field, const path_weights& w, path_responses& h) {
  for (int p = 0; p < kMaxPaths; ++p) reconstruct_response_avx2(field, w[p], h[p]);
}
#endif

// The same forms as the render pass: AVX-512 where the filterbank runs its
// eight-lane forms.
void reconstruct_response(const sofa_engine& engine, const std::array<double, kShTerms>& w,
                          complex_value (&h)[kEars][kHybridBands]) {
  switch (engine.kernel_form()) {
    case lane_form::avx512:
      return reconstruct_response_avx512(engine.field, w, h);
    case lane_form::avx2:
      return reconstruct_response_avx2(engine.field, w, h);
    case lane_form::portable:
      return reconstruct_response_portable(engine.field, w, h);
  }
}

double distance_scale(uint32_t distance_mode) { return kDistanceScale[distance_mode]; }
double send_scale(uint32_t distance_mode) { return kSendScale[distance_mode]; }

namespace {

// Lane j of the delay sums is path j / 2, ear j % 2.
constexpr int kPathEars = kMaxPaths * kEars;

// Delays and filters of `count` paths from their weights and reconstructed H:
// every delay sum, clamp, split, phase, sine, cosine and product is the one a
// path on its own gets. The delay sums of all paths and ears run side by side
// (each in ascending term order), the phases and products run across bands,
// and all the sine and cosine calls come back to back between them.
[[gnu::always_inline]] inline void finish_paths_body(const field_config& field, uint32_t ring_slots,
                                                     int count, const path_weights& w,
                                                     const path_responses& h,
                                                     const path_geometry* geometry,
                                                     sofa_path* paths) {
  const int path_ears = count * kEars;
  double tau[kPathEars] = {};
  for (int k = 0; k < kShTerms; ++k) {
    for (int j = 0; j < path_ears; ++j) {
      tau[j] = tau[j] + w[j / kEars][k] * field.delay_coefficients[k][j % kEars];
    }
  }
  double fraction[kPathEars];
  for (int j = 0; j < path_ears; ++j) {
    const int ear = j % kEars;
    const double held = clamp_delay(tau[j], field.delay_limits[2 * ear], field.delay_limits[2 * ear + 1]);
    const delay_split split = split_delay(geometry[j / kEars].extra_delay + held, ring_slots);
    paths[j / kEars].delay_blocks[ear] = split.blocks;
    fraction[j] = split.fraction;
  }
  // Rows padded to whole cache lines, as the filters are.
  alignas(kCacheLine) double phase[kPathEars][kPaddedBands];
  for (int j = 0; j < path_ears; ++j) {
    for (int b = 0; b < kHybridBands; ++b) {
      phase[j][b] = field.band_frequencies[b] * (-2.0 * std::numbers::pi) * fraction[j] / kSampleRate;
    }
  }
  alignas(kCacheLine) double c[kPathEars][kPaddedBands];
  alignas(kCacheLine) double s[kPathEars][kPaddedBands];
  for (int j = 0; j < path_ears; ++j) {
    for (int b = 0; b < kHybridBands; ++b) {
      c[j][b] = std::cos(phase[j][b]);
      s[j][b] = std::sin(phase[j][b]);
    }
  }
  // H turned by the phase of the delay's fraction, times the gain.
  for (int j = 0; j < path_ears; ++j) {
    const complex_value* response = h[j / kEars][j % kEars];
    const double gain = geometry[j / kEars].gain;
    band_values& filters = paths[j / kEars].filters[j % kEars];
    for (int b = 0; b < kHybridBands; ++b) {
      filters.re[b] = (c[j][b] * response[b].re - s[j][b] * response[b].im) * gain;
      filters.im[b] = (c[j][b] * response[b].im + s[j][b] * response[b].re) * gain;
    }
    for (int b = kHybridBands; b < kPaddedBands; ++b) {
      filters.re[b] = 0.0;
      filters.im[b] = 0.0;
    }
  }
}

void finish_paths_portable(const field_config& field, uint32_t ring_slots, int count,
                           const path_weights& w, const path_responses& h,
                           const path_geometry* geometry, sofa_path* paths) {
  finish_paths_body(field, ring_slots, count, w, h, geometry, paths);
}

TAVR_AVX2_TARGET void finish_paths_avx2(const field_config& field, uint32_t ring_slots, int count,
                                        const path_weights& w, const path_responses& h,
                                        const path_geometry* geometry, sofa_path* paths) {
  finish_paths_body(field, ring_slots, count, w, h, geometry, paths);
}

#if TAVR_HAS_WIDE_LANE_KERNELS
TAVR_WIDE_LANE_KERNEL void finish_paths_avx512(const field_config& field, uint32_t ring_slots,
                                               int count, const path_weights& w,
                                               const path_responses& h,
                                               const path_geometry* geometry, sofa_path* paths) {
  finish_paths_body(field, ring_slots, count, w, h, geometry, paths);
}
#else
void finish_paths_avx512(const field_config& field, uint32_t ring_slots, int count,
                         const path_weights& w, const path_responses& h,
                         const path_geometry* geometry, sofa_path* paths) {
  finish_paths_avx2(field, ring_slots, count, w, h, geometry, paths);
}
#endif

// In the form the reconstruction ran in.
void finish_paths(const sofa_engine& engine, int count, const path_weights& w,
                  const path_responses& h, const path_geometry* geometry, sofa_path* paths) {
  switch (engine.kernel_form()) {
    case lane_form::avx512:
      return finish_paths_avx512(engine.field, engine.ring_slots, count, w, h, geometry, paths);
    case lane_form::avx2:
      return finish_paths_avx2(engine.field, engine.ring_slots, count, w, h, geometry, paths);
    case lane_form::portable:
      return finish_paths_portable(engine.field, engine.ring_slots, count, w, h, geometry, paths);
  }
}

}  // namespace

std::array<double, kShTerms> weights_for(const sofa_engine& engine, const vector3& direction) {
  return sh_weights({direction.y, -direction.x, direction.z}, engine.weight_scales);
}

void build_path_into(const sofa_engine& engine, const vector3& direction, double extra_delay,
                     double gain, sofa_path& path) {
  path_weights w;
  w[0] = weights_for(engine, direction);
  path_responses h;
  reconstruct_response(engine, w[0], h[0]);
  const path_geometry geometry{direction, extra_delay, gain};
  finish_paths(engine, 1, w, h, &geometry, &path);
}

void reconstruct_paths(const sofa_engine& engine, const path_weights& w, path_responses& h) {
  if (engine.kernel_form() == lane_form::avx512) {
    reconstruct_paths_avx512(engine.field, w, h);
  } else {
    for (int p = 0; p < kMaxPaths; ++p) reconstruct_response(engine, w[p], h[p]);
  }
}

sofa_path build_path(const sofa_engine& engine, const vector3& direction, double extra_delay,
                     double gain) {
  sofa_path path;
  build_path_into(engine, direction, extra_delay, gain, path);
  return path;
}

sofa_path build_lfe_path(const sofa_engine& engine, double gain) {
  sofa_path path{};
  path.delay_blocks[0] = 0;
  path.delay_blocks[1] = 0;
  for (int b = 0; b < kHybridBands; ++b) {
    const double f = engine.field.band_frequencies[b];
    double v = 0.0;
    if (f <= kLfeFull) {
      v = 1.0;
    } else if (f < kLfeStop) {
      const double c = std::cos((f - kLfeFull) / (kLfeStop - kLfeFull) * (std::numbers::pi / 2.0));
      v = c * c;
    }
    for (int ear = 0; ear < kEars; ++ear) {
      path.filters[ear].re[b] = v * gain / std::numbers::sqrt2;
      path.filters[ear].im[b] = 0.0;
    }
  }
  return path;
}

void build_source_paths(const sofa_engine& engine, const vector3& direction, double distance,
                        uint32_t distance_mode, double gain, path_list& paths) {
  const double direct_gain =
      distance_mode != 0 ? (1.0 / std::sqrt((distance * kRollOff) * distance + 1.0)) * gain : gain;
  paths.clear();
  if (!engine.room.image_sources) {
    build_path_into(engine, direction, 0.0, direct_gain, paths.paths[paths.count++]);
    return;
  }
  path_geometry geometry[kMaxPaths];
  geometry[0] = {direction, 0.0, direct_gain};
  const double* listener = engine.room.listener_position;
  const vector3 source{listener[0] + distance * direction.x, listener[1] + distance * direction.y,
                       listener[2] + distance * direction.z};
  const double reflection_gain = gain * kReflectionGain;
  int count = 1;
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      geometry[count++] = reflection_geometry(engine, source, axis, side, distance, reflection_gain);
    }
  }
  path_weights w;
  for (int p = 0; p < kMaxPaths; ++p) w[p] = weights_for(engine, geometry[p].direction);
  alignas(kCacheLine) path_responses h;
  reconstruct_paths(engine, w, h);
  finish_paths(engine, kMaxPaths, w, h, geometry, paths.paths.data());
  paths.count = kMaxPaths;
}

int32_t set_source(sofa_engine& engine, const source_arguments& a) {
  if (!engine.configured()) return refuse(engine.error, kNotConfiguredError);
  if (!is_valid_update(a)) return refuse(engine.error, kSourceUpdateError);
  sofa_source& source = engine.sources[a.source_index];
  source.position[0] = a.position[0];
  source.position[1] = a.position[1];
  source.position[2] = a.position[2];
  source.distance_mode = static_cast<int32_t>(a.distance_mode);
  source.gain = a.gain;
  source.active = a.active != 0 ? 1 : 0;
  source.lfe = a.lfe != 0 ? 1 : 0;

  const double gain = a.active != 0 ? a.gain : 0.0;
  const path_key key{{a.position[0], a.position[1], a.position[2]}, a.distance_mode, gain, source.lfe};
  const double r = length_of({a.position[0], a.position[1], a.position[2]});
  const bool smooth = a.smooth != 0;
  update_send(engine, source, smooth, send_gain_for(engine, a, gain, r));
  update_paths(engine, source, smooth, key);
  return kSuccess;
}

}  // namespace tavr::sofa
