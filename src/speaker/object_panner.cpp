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

void give_row(const pan_row& row, double weight, member_gains& gains) {
  for (int i = 0; i < row.member_count; ++i) gains[row.members[i]] = weight;
}

double clamp_unit(double value) { return value < 0.0 ? 0.0 : std::min(1.0, value); }

member_gains floor_gains(const layout_region& region, double x, double yf) {
  const std::span<const pan_row> rows(region.floor_rows, region.floor_row_count);
  member_gains floor = row_pan_x(region, rows, x);
  if (region.pan_mode >= 2) {
    const member_gains between_rows = row_pan_y(region, rows, yf);
    for (int i = 0; i < region.speaker_count; ++i) floor[i] = floor[i] * between_rows[i];
  }
  return floor;
}

// The overhead rows take the unstretched depth.
member_gains overhead_gains(const layout_region& region, double x, double y) {
  const std::span<const pan_row> rows(region.overhead_rows, region.overhead_row_count);
  member_gains overhead = row_pan_x(region, rows, x);
  const member_gains between_rows = row_pan_y(region, rows, y);
  for (int i = 0; i < region.speaker_count; ++i) overhead[i] = overhead[i] * between_rows[i];
  return overhead;
}

// The floor and overhead gains cross-faded by z; overhead rows only when elevation is allowed.
// Each plane is computed only when the result uses it.
member_gains plane_gains(const layout_region& region, double x, double y, double yf, double z,
                         bool elevation) {
  if (region.pan_mode != 3 || !elevation) return floor_gains(region, x, yf);
  const double zc = z < 0.0 ? 0.0 : std::min(kTopZ, z);
  if (zc >= kTopZ) return overhead_gains(region, x, y);
  if (!(zc > 0.0)) return floor_gains(region, x, yf);
  const member_gains floor = floor_gains(region, x, yf);
  const member_gains overhead = overhead_gains(region, x, y);
  const double theta = zc * kHalfPi;
  const double up = std::sin(theta);
  const double down = std::cos(theta);
  member_gains blended{};
  for (int i = 0; i < region.speaker_count; ++i) blended[i] = up * overhead[i] + down * floor[i];
  return blended;
}

double position_attenuation(double y, double z, double attenuation_db) {
  const double h = clamp_unit(y / kAttenuationDepthY);
  const double u = clamp_unit((z - kAttenuationStartZ) / kAttenuationDepthZ);
  const double a = clamp_unit(h + u);
  return std::pow(10.0, a * attenuation_db / 20.0);
}

}  // namespace

member_gains row_pan_x(const layout_region& region, std::span<const pan_row> rows, double x) {
  member_gains gains{};
  // Rows of one plane often span the same two x positions; their cosine and sine are equal,
  // so the last pair computed is reused.
  double span_left = -1.0, span_right = -1.0, cos_t = 0.0, sin_t = 0.0;
  for (const pan_row& row : rows) {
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
  return gains;
}

member_gains row_pan_y(const layout_region& region, std::span<const pan_row> rows, double y) {
  member_gains gains{};
  const std::size_t n = rows.size();
  if (n == 0) return gains;
  if (y <= row_y(region, rows[0])) {
    give_row(rows[0], 1.0, gains);
  } else if (y > row_y(region, rows[n - 1])) {
    give_row(rows[n - 1], 1.0, gains);
  } else {
    // A closed interval: y on the last row's y still gives the row before it cos(pi/2).
    for (std::size_t k = 1; k < n; ++k) {
      const double front = row_y(region, rows[k - 1]);
      const double back = row_y(region, rows[k]);
      if (front <= y && y <= back) {
        const double t = (y - front) / (back - front) * kHalfPi;
        give_row(rows[k - 1], std::cos(t), gains);
        give_row(rows[k], std::sin(t), gains);
        break;
      }
    }
  }
  return gains;
}

slot_gains object_pan_gains(const speaker_renderer_engine& engine, uint16_t x, uint16_t y,
                            uint16_t z, uint8_t region_index, bool elevation, double gain) {
  const double px = q15(x);
  const double py = q15(y);
  const double pz = q15(z);
  const layout_region& region = engine.layout->regions[region_index];
  const double yf = clamp_unit(std::ldexp(py, engine.floor_y_exponent));
  const member_gains g = plane_gains(region, px, py, yf, pz, elevation);
  const double scale = position_attenuation(py, pz, engine.position_attenuation_db) * gain;
  slot_gains out{};
  for (int i = 0; i < region.speaker_count; ++i) out[region.speakers[i].slot] = scale * g[i];
  return out;
}

}  // namespace tavr::speaker
