#include "speaker/object_panner.h"

#include <algorithm>
#include <cmath>

#include "speaker/speaker_renderer.h"

namespace tavr::speaker {
namespace {

constexpr double kQ15Scale = 1.0 / 32768.0;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kTopZ = 0.999969482421875;  // 32767 / 32768
constexpr double kAttenuationDepthY = 0.6;
constexpr double kAttenuationStartZ = 0.2;
constexpr double kAttenuationDepthZ = 0.8;

double q15(uint16_t value) { return value * kQ15Scale; }

double member_x(const layout_region& region, uint8_t member) {
  return q15(region.speakers[member].x);
}

double row_y(const layout_region& region, const pan_row& row) {
  return q15(region.speakers[row.members[0]].y);
}

double clamp_unit(double value) { return value < 0.0 ? 0.0 : std::min(1.0, value); }

std::span<const pan_row> floor_rows(const layout_region& region) {
  return {region.floor_rows, region.floor_row_count};
}

std::span<const pan_row> overhead_rows(const layout_region& region) {
  return {region.overhead_rows, region.overhead_row_count};
}

// Each member of the rows times its row's weight.
void weigh_rows(std::span<const pan_row> rows, const row_weights& weights, member_gains& gains) {
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (int i = 0; i < rows[r].member_count; ++i) {
      const uint8_t m = rows[r].members[i];
      gains[m] = gains[m] * weights[r];
    }
  }
}

void scale_rows(std::span<const pan_row> rows, double factor, member_gains& gains) {
  for (const pan_row& row : rows) {
    for (int i = 0; i < row.member_count; ++i) {
      const uint8_t m = row.members[i];
      gains[m] = factor * gains[m];
    }
  }
}

void silence_rows(std::span<const pan_row> rows, member_gains& gains) {
  for (const pan_row& row : rows) {
    for (int i = 0; i < row.member_count; ++i) gains[row.members[i]] = 0.0;
  }
}

void floor_gains(const layout_region& region, double x, double yf, member_gains& gains) {
  row_pan_x(region, floor_rows(region), x, gains);
  if (region.pan_mode >= 2)
    weigh_rows(floor_rows(region), row_pan_y(region, floor_rows(region), yf), gains);
}

// The overhead rows take the unstretched depth.
void overhead_gains(const layout_region& region, double x, double y, member_gains& gains) {
  row_pan_x(region, overhead_rows(region), x, gains);
  weigh_rows(overhead_rows(region), row_pan_y(region, overhead_rows(region), y), gains);
}

// The floor and overhead gains cross-faded by z; overhead rows only when elevation is allowed.
// Every speaker stands in exactly one plane, so the planes fill disjoint members and each
// plane is computed only when the result uses it.
void plane_gains(const layout_region& region, double x, double y, double yf, double z,
                 bool elevation, member_gains& gains) {
  const double zc = z < 0.0 ? 0.0 : std::min(kTopZ, z);
  if (region.pan_mode != 3 || !elevation || !(zc > 0.0)) {
    floor_gains(region, x, yf, gains);
    silence_rows(overhead_rows(region), gains);
  } else if (zc >= kTopZ) {
    silence_rows(floor_rows(region), gains);
    overhead_gains(region, x, y, gains);
  } else {
    floor_gains(region, x, yf, gains);
    overhead_gains(region, x, y, gains);
    // The blend up * overhead + down * floor: each member's gain in the other plane is 0,
    // and adding that zero product leaves these nonnegative gains exactly as they are.
    const double theta = zc * kHalfPi;
    const double up = std::sin(theta);
    const double down = std::cos(theta);
    scale_rows(overhead_rows(region), up, gains);
    scale_rows(floor_rows(region), down, gains);
  }
}

double position_attenuation(double y, double z, double attenuation_db) {
  // 10^0 is exactly 1: layouts without attenuation need no power.
  if (attenuation_db == 0.0) return 1.0;
  const double h = clamp_unit(y / kAttenuationDepthY);
  const double u = clamp_unit((z - kAttenuationStartZ) / kAttenuationDepthZ);
  const double a = clamp_unit(h + u);
  return std::pow(10.0, a * attenuation_db / 20.0);
}

// Each member's gain in its slot; every slot is written once, 0 outside the region.
template <class member_gain>
slot_gains to_slots(const layout_region& region, member_gain gain_of) {
  slot_gains out;
  for (int k = 0; k < kSlots; ++k) {
    const uint8_t member = region.slot_member[k];
    out[k] = member != kNoMember ? gain_of(member) : 0.0;
  }
  return out;
}

}  // namespace

void row_pan_x(const layout_region& region, std::span<const pan_row> rows, double x,
               member_gains& gains) {
  // Rows of one plane often span the same two x positions; their cosine and sine are equal,
  // so the last pair computed is reused.
  double span_left = -1.0, span_right = -1.0, cos_t = 0.0, sin_t = 0.0;
  for (const pan_row& row : rows) {
    for (int i = 0; i < row.member_count; ++i) gains[row.members[i]] = 0.0;
    const uint8_t first = row.members[0];
    const uint8_t last = row.members[row.member_count - 1];
    if (x <= member_x(region, first)) {
      gains[first] = 1.0;
    } else if (x >= member_x(region, last)) {
      gains[last] = 1.0;
    } else {
      for (int k = 0; k + 1 < row.member_count; ++k) {
        const double left = member_x(region, row.members[k]);
        const double right = member_x(region, row.members[k + 1]);
        if (left < x && x <= right) {
          if (left != span_left || right != span_right) {
            const double t = (x - left) / (right - left) * kHalfPi;
            span_left = left;
            span_right = right;
            cos_t = std::cos(t);
            sin_t = std::sin(t);
          }
          gains[row.members[k]] = cos_t;
          gains[row.members[k + 1]] = sin_t;
          break;
        }
      }
    }
  }
}

row_weights row_pan_y(const layout_region& region, std::span<const pan_row> rows, double y) {
  row_weights weights{};
  const std::size_t n = rows.size();
  if (n == 0) return weights;
  if (y <= row_y(region, rows[0])) {
    weights[0] = 1.0;
  } else if (y > row_y(region, rows[n - 1])) {
    weights[n - 1] = 1.0;
  } else {
    // A closed interval: y on the last row's y still gives the row before it cos(pi/2).
    for (std::size_t k = 1; k < n; ++k) {
      const double front = row_y(region, rows[k - 1]);
      const double back = row_y(region, rows[k]);
      if (front <= y && y <= back) {
        const double t = (y - front) / (back - front) * kHalfPi;
        weights[k - 1] = std::cos(t);
        weights[k] = std::sin(t);
        break;
      }
    }
  }
  return weights;
}

slot_gains object_pan_gains(const speaker_renderer_engine& engine, uint16_t x, uint16_t y,
                            uint16_t z, uint8_t region_index, bool elevation, double gain) {
  const layout_region& region = engine.layout->regions[region_index];
  if (gain == 0.0) {
    // A silent object needs no panning: its zero gain times the positive attenuation and any
    // plane gain (finite, nonnegative) is that same zero.
    return to_slots(region, [gain](int) { return gain; });
  }
  const double px = q15(x);
  const double py = q15(y);
  const double pz = q15(z);
  // The exponent is 0 or 1: an exact scaling by 1 or 2.
  const double yf = clamp_unit(py * static_cast<double>(1 << engine.floor_y_exponent));
  member_gains g;  // every member is written by its plane
  plane_gains(region, px, py, yf, pz, elevation, g);
  const double scale = position_attenuation(py, pz, engine.position_attenuation_db) * gain;
  return to_slots(region, [&](int member) { return scale * g[member]; });
}

}  // namespace tavr::speaker
