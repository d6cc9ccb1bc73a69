#include "joc/upmix.h"

#include <array>

#include "joc/lane_vector.h"

namespace tavr::joc {
namespace {

struct band_layout {
  int parameter_bands;
  std::array<uint8_t, kMaxParameterBands> first_band;  // first filter-bank band of each
};

constexpr std::array<band_layout, 8> kBandLayouts = {{
    {1, {0}},
    {3, {0, 3, 15}},
    {5, {0, 1, 3, 9, 35}},
    {7, {0, 1, 2, 4, 8, 14, 23}},
    {9, {0, 1, 2, 3, 6, 7, 9, 12, 14}},
    {12, {0, 1, 2, 3, 4, 6, 8, 11, 14, 18, 23, 35}},
    {15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 20, 26}},
    {23, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 23, 26, 30, 35, 41, 48}},
}};

using band_map_table = std::array<uint8_t, kBands>;

constexpr band_map_table expand(const band_layout& layout) {
  band_map_table map{};
  int p = 0;
  for (int k = 0; k < kBands; ++k) {
    if (p + 1 < layout.parameter_bands && k >= layout.first_band[p + 1]) ++p;
    map[k] = static_cast<uint8_t>(p);
  }
  return map;
}

constexpr std::array<band_map_table, kBandLayouts.size()> expand_all() {
  std::array<band_map_table, kBandLayouts.size()> maps{};
  for (std::size_t i = 0; i < kBandLayouts.size(); ++i) maps[i] = expand(kBandLayouts[i]);
  return maps;
}

constexpr std::array<band_map_table, kBandLayouts.size()> kBandMaps = expand_all();

constexpr int kHalfFrameSlots = kSlotsPerFrame / 2;
constexpr double kFrameSpan = kSlotsPerFrame;       // 24.0: one point is reached at slot 23
constexpr double kHalfFrameSpan = kHalfFrameSlots;  // 12.0: two points at slots 11 and 23

// Interpolation positions t of the smooth modes, and 1 - t, per slot.
struct smooth_weights {
  std::array<double, kSlotsPerFrame> t;
  std::array<double, kSlotsPerFrame> one_minus_t;
};

constexpr smooth_weights one_point_weights() {
  smooth_weights w{};
  for (int j = 0; j < kSlotsPerFrame; ++j) {
    w.t[j] = (j + 1) / kFrameSpan;
    w.one_minus_t[j] = 1 - w.t[j];
  }
  return w;
}

constexpr smooth_weights two_point_weights() {
  smooth_weights w{};
  for (int j = 0; j < kSlotsPerFrame; ++j) {
    w.t[j] = j < kHalfFrameSlots ? (j + 1) / kHalfFrameSpan : (j - 11) / kHalfFrameSpan;
    w.one_minus_t[j] = 1 - w.t[j];
  }
  return w;
}

constexpr smooth_weights kOnePoint = one_point_weights();
constexpr smooth_weights kTwoPoints = two_point_weights();

struct object_modes {
  bool two_points;
  bool step;
  int first_offset;
  int second_offset;
};

constexpr int kSlotGroups = kSlotsPerFrame / kLanes;
constexpr int kFirstSecondHalfGroup = kHalfFrameSlots / kLanes;  // 12 is a lane multiple

// Previous coefficient d and data points e, f of one input channel in one band.
struct band_points {
  double d;
  double e;
  double f;
};

enum class interpolation { step, smooth_one_point, smooth_two_points };

// Gains of slots 4q to 4q + 3.
template <interpolation kMode, class V>
TAVR_LANES V slot_gains(const object_modes& m, const band_points& b, int q) {
  if constexpr (kMode == interpolation::step) {
    double g[kLanes];
    for (int lane = 0; lane < kLanes; ++lane) {
      const int j = kLanes * q + lane;
      g[lane] = j < m.first_offset ? b.d : b.e;
      if (m.two_points && j >= m.second_offset) g[lane] = b.f;
    }
    return V::load(g);
  } else if constexpr (kMode == interpolation::smooth_one_point) {
    return V::load(kOnePoint.one_minus_t.data() + kLanes * q) * V::splat(b.d) +
           V::load(kOnePoint.t.data() + kLanes * q) * V::splat(b.e);
  } else {
    // d to e over the first half, e to f over the second.
    const bool first_half = q < kFirstSecondHalfGroup;
    return V::load(kTwoPoints.one_minus_t.data() + kLanes * q) * V::splat(first_half ? b.d : b.e) +
           V::load(kTwoPoints.t.data() + kLanes * q) * V::splat(first_half ? b.e : b.f);
  }
}

// One band of one object: the weighted sum of the five input channels, in channel order.
template <interpolation kMode, class V>
TAVR_LANES void mix_band(const object_modes& m, const double* matrix, int slot, int k, int p,
                         signal_state& state, frame_spectrum& object_spectrum) {
  band_points points[kInputChannels];
  for (int c = 0; c < kInputChannels; ++c) {
    const double* first = matrix + (slot * kDataPoints * kInputChannels + c) * kMaxParameterBands;
    const double* second = first + kInputChannels * kMaxParameterBands;
    const double e = first[p];
    points[c] = {state.previous_coefficients[slot][c][k], e, m.two_points ? second[p] : e};
  }
  band_slots& object = object_spectrum[k];
  for (int q = 0; q < kSlotGroups; ++q) {
    V re = V::splat(0.0);
    V im = V::splat(0.0);
    for (int c = 0; c < kInputChannels; ++c) {
      const band_slots& input = state.input_spectra[c][k];
      const V g = slot_gains<kMode, V>(m, points[c], q);
      re += g * V::load(input.re + kLanes * q);
      im += g * V::load(input.im + kLanes * q);
    }
    re.store(object.re + kLanes * q);
    im.store(object.im + kLanes * q);
  }
  for (int c = 0; c < kInputChannels; ++c) {
    const V last = slot_gains<kMode, V>(m, points[c], kSlotGroups - 1);
    state.previous_coefficients[slot][c][k] = last.lane(kLanes - 1);  // slot 23
  }
}

template <interpolation kMode, class V>
TAVR_LANES void mix_bands(const object_modes& m, const frame_parameters& frame, int slot,
                          signal_state& state, frame_spectrum& object) {
  const uint8_t* map = band_map(frame.num_bands[slot]);
  for (int k = 0; k < kBands; ++k)
    mix_band<kMode, V>(m, frame.matrix, slot, k, map[k], state, object);
}

template <class V>
TAVR_LANES void mix_object(const object_modes& m, const frame_parameters& frame, int slot,
                           signal_state& state, frame_spectrum& object) {
  if (m.step) {
    mix_bands<interpolation::step, V>(m, frame, slot, state, object);
  } else if (m.two_points) {
    mix_bands<interpolation::smooth_two_points, V>(m, frame, slot, state, object);
  } else {
    mix_bands<interpolation::smooth_one_point, V>(m, frame, slot, state, object);
  }
}

#if TAVR_HAS_WIDE_LANES
TAVR_AVX2_TARGET void mix_object_wide(const object_modes& m, const frame_parameters& frame,
                                      int slot, signal_state& state, frame_spectrum& object) {
  mix_object<wide_lanes>(m, frame, slot, state, object);
}
#endif

}  // namespace

const uint8_t* band_map(int parameter_bands) {
  for (std::size_t i = 0; i < kBandLayouts.size(); ++i) {
    if (kBandLayouts[i].parameter_bands == parameter_bands) return kBandMaps[i].data();
  }
  return nullptr;
}

void build_object(renderer_engine& engine, int slot, frame_spectrum& object) {
  const frame_parameters& frame = engine.frame;
  const object_modes modes{frame.n_dpoints[slot] == 2, frame.slope_idx[slot] == 1,
                           frame.offset_ts[2 * slot], frame.offset_ts[2 * slot + 1]};
#if TAVR_HAS_WIDE_LANES
  if (engine.tables.wide_vectors) return mix_object_wide(modes, frame, slot, engine.state, object);
#endif
  mix_object<baseline_lanes>(modes, frame, slot, engine.state, object);
}

}  // namespace tavr::joc
