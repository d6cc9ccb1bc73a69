#include "joc/upmix.h"

#include <array>
#include <cstring>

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

// Step mode as lane masks, all bits set in the slots that take the value:
// d below the first offset, f from the second offset on with two points,
// e elsewhere (f wins where both would apply).
struct step_masks {
  double takes_d[kSlotsPerFrame];
  double takes_f[kSlotsPerFrame];
};

struct object_modes {
  bool two_points;
  bool step;
  step_masks masks;
};

step_masks make_step_masks(bool two_points, int first_offset, int second_offset) {
  constexpr uint64_t kAllBits = ~uint64_t{0};
  constexpr uint64_t kNoBits = 0;
  step_masks m;
  for (int j = 0; j < kSlotsPerFrame; ++j) {
    const bool d = j < first_offset;
    const bool f = two_points && j >= second_offset;
    std::memcpy(&m.takes_d[j], d ? &kAllBits : &kNoBits, sizeof(double));
    std::memcpy(&m.takes_f[j], f ? &kAllBits : &kNoBits, sizeof(double));
  }
  return m;
}

// Previous coefficient d and data points e, f of one input channel in one band.
struct band_points {
  double d;
  double e;
  double f;
};

enum class interpolation { step, smooth_one_point, smooth_two_points };

// Gains of slots first to first + W - 1.
template <interpolation kMode, class V>
TAVR_LANES V slot_gains(const object_modes& m, const band_points& b, int first) {
  constexpr int W = V::width;
  if constexpr (kMode == interpolation::step) {
    const V d_or_e = V::select(V::load(m.masks.takes_d + first), V::splat(b.d), V::splat(b.e));
    return V::select(V::load(m.masks.takes_f + first), V::splat(b.f), d_or_e);
  } else if constexpr (kMode == interpolation::smooth_one_point) {
    return V::load(kOnePoint.one_minus_t.data() + first) * V::splat(b.d) +
           V::load(kOnePoint.t.data() + first) * V::splat(b.e);
  } else {
    // d to e over the first half, e to f over the second; with eight lanes
    // the middle group holds four slots of each.
    const bool first_half = first < kHalfFrameSlots;
    V from = V::splat(first_half ? b.d : b.e);
    V to = V::splat(first_half ? b.e : b.f);
    if constexpr (kHalfFrameSlots % W != 0) {
      static_assert(kHalfFrameSlots % W == W / 2);
      if (first_half && first + W > kHalfFrameSlots) {
        from = V::halves(V::splat(b.d), V::splat(b.e));
        to = V::halves(V::splat(b.e), V::splat(b.f));
      }
    }
    return V::load(kTwoPoints.one_minus_t.data() + first) * from +
           V::load(kTwoPoints.t.data() + first) * to;
  }
}

// One band of one object: the weighted sum of the five input channels, in channel order.
template <interpolation kMode, class V>
TAVR_LANES void mix_band(const object_modes& m, const double* matrix, int slot, int k, int p,
                         signal_state& state, frame_spectrum& object_spectrum) {
  constexpr int W = V::width;
  band_points points[kInputChannels];
  for (int c = 0; c < kInputChannels; ++c) {
    const double* first = matrix + (slot * kDataPoints * kInputChannels + c) * kMaxParameterBands;
    const double* second = first + kInputChannels * kMaxParameterBands;
    const double e = first[p];
    points[c] = {state.previous_coefficients[slot][c][k], e, m.two_points ? second[p] : e};
  }
  band_slots& object = object_spectrum[k];
  for (int first = 0; first < kSlotsPerFrame; first += W) {
    V re = V::splat(0.0);
    V im = V::splat(0.0);
    for (int c = 0; c < kInputChannels; ++c) {
      const band_slots& input = state.input_spectra[c][k];
      const V g = slot_gains<kMode, V>(m, points[c], first);
      re += g * V::load(input.re + first);
      im += g * V::load(input.im + first);
    }
    re.store(object.re + first);
    im.store(object.im + first);
  }
  for (int c = 0; c < kInputChannels; ++c) {
    const V last = slot_gains<kMode, V>(m, points[c], kSlotsPerFrame - W);
    state.previous_coefficients[slot][c][k] = last.lane(W - 1);  // slot 23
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
TAVR_AVX2_TARGET void mix_object_avx2(const object_modes& m, const frame_parameters& frame,
                                      int slot, signal_state& state, frame_spectrum& object) {
  mix_object<wide_lanes>(m, frame, slot, state, object);
}
#endif

#if TAVR_HAS_AVX512_LANES
TAVR_AVX512_TARGET void mix_object_avx512(const object_modes& m, const frame_parameters& frame,
                                          int slot, signal_state& state, frame_spectrum& object) {
  mix_object<avx512_lanes>(m, frame, slot, state, object);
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
  const bool two_points = frame.n_dpoints[slot] == 2;
  const bool step = frame.slope_idx[slot] == 1;
  object_modes modes{two_points, step, {}};
  if (step) {
    modes.masks =
        make_step_masks(two_points, frame.offset_ts[2 * slot], frame.offset_ts[2 * slot + 1]);
  }
  switch (engine.tables.kernels) {
#if TAVR_HAS_AVX512_LANES
    case kernel_form::avx512:
      return mix_object_avx512(modes, frame, slot, engine.state, object);
#endif
#if TAVR_HAS_WIDE_LANES
    case kernel_form::avx2:
      return mix_object_avx2(modes, frame, slot, engine.state, object);
#endif
    default:
      break;
  }
  mix_object<baseline_lanes>(modes, frame, slot, engine.state, object);
}

}  // namespace tavr::joc
