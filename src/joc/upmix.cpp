#include "joc/upmix.h"

#include <array>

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

// Interpolation positions t of the smooth modes, and 1 - t, per slot.
struct smooth_weights {
  std::array<double, kSlotsPerFrame> t;
  std::array<double, kSlotsPerFrame> one_minus_t;
};

constexpr smooth_weights one_point_weights() {
  smooth_weights w{};
  for (int j = 0; j < kSlotsPerFrame; ++j) {
    w.t[j] = (j + 1) / 24.0;
    w.one_minus_t[j] = 1 - w.t[j];
  }
  return w;
}

constexpr smooth_weights two_point_weights() {
  smooth_weights w{};
  for (int j = 0; j < kSlotsPerFrame; ++j) {
    w.t[j] = j < kHalfFrameSlots ? (j + 1) / 12.0 : (j - 11) / 12.0;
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

// Gains g(0..23) of one band from the previous coefficient d and the data points e, f.
void slot_gains(const object_modes& m, double d, double e, double f,
                double gains[kSlotsPerFrame]) {
  if (m.step) {
    for (int j = 0; j < kSlotsPerFrame; ++j) {
      double g = j < m.first_offset ? d : e;
      if (m.two_points && j >= m.second_offset) g = f;
      gains[j] = g;
    }
  } else if (!m.two_points) {
    for (int j = 0; j < kSlotsPerFrame; ++j) {
      gains[j] = kOnePoint.one_minus_t[j] * d + kOnePoint.t[j] * e;
    }
  } else {
    for (int j = 0; j < kSlotsPerFrame; ++j) {
      const double from = j < kHalfFrameSlots ? d : e;
      const double to = j < kHalfFrameSlots ? e : f;
      gains[j] = kTwoPoints.one_minus_t[j] * from + kTwoPoints.t[j] * to;
    }
  }
}

void accumulate(const double gains[kSlotsPerFrame], const complex_value* input,
                complex_value* object) {
  for (int j = 0; j < kSlotsPerFrame; ++j) {
    object[j].re += gains[j] * input[j].re;
    object[j].im += gains[j] * input[j].im;
  }
}

}  // namespace

const uint8_t* band_map(int parameter_bands) {
  for (std::size_t i = 0; i < kBandLayouts.size(); ++i) {
    if (kBandLayouts[i].parameter_bands == parameter_bands) return kBandMaps[i].data();
  }
  return nullptr;
}

void build_object(renderer_engine& engine, int slot) {
  const frame_parameters& frame = engine.frame;
  signal_state& state = engine.state;
  complex_value (&object)[kBands][kSlotsPerFrame] = state.object_spectra[slot];
  for (auto& band : object) {
    for (complex_value& value : band) value = {0.0, 0.0};
  }
  const object_modes modes{frame.n_dpoints[slot] == 2, frame.slope_idx[slot] == 1,
                           frame.offset_ts[2 * slot], frame.offset_ts[2 * slot + 1]};
  const uint8_t* map = band_map(frame.num_bands[slot]);
  for (int c = 0; c < kInputChannels; ++c) {
    const double* first_point = frame.matrix + ((slot * kDataPoints + 0) * kInputChannels + c) * kMaxParameterBands;
    const double* second_point = frame.matrix + ((slot * kDataPoints + 1) * kInputChannels + c) * kMaxParameterBands;
    for (int k = 0; k < kBands; ++k) {
      const int p = map[k];
      double& previous = state.previous_coefficients[slot][c][k];
      const double e = first_point[p];
      const double f = modes.two_points ? second_point[p] : e;
      double gains[kSlotsPerFrame];
      slot_gains(modes, previous, e, f, gains);
      accumulate(gains, state.input_spectra[c][k], object[k]);
      previous = gains[kSlotsPerFrame - 1];
    }
  }
}

}  // namespace tavr::joc
