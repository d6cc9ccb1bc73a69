/*
 * Turns a direction into 36 real spherical-harmonic weights, degrees 0 to 5. sh_weight_scales
 * builds the normalisation factors, which do not depend on direction, so one table can serve many
 * calls. sh_weights takes the azimuth from x and y and uses z directly as the cosine of the polar
 * angle, so the vector must have unit length. For each order legendre_column fills one column, and
 * its values times scale and cosine or sine land at index l * l + l plus or minus the order.
 */
#include <cmath>
#include <numbers>

#include "sofa/source_update.h"

namespace tavr::sofa {
namespace {

double factorial(int n) {
  double value = 1.0;
  for (int i = 2; i <= n; ++i) value *= i;
  return value;
}

// For order 0 the argument is -1: the loop is skipped and the result is 1, the right start for the
// recurrence.
double double_factorial(int n) {
  double value = 1.0;
  for (int i = n; i > 1; i -= 2) value *= i;
  return value;
}

// Associated Legendre values P_l^a(t) for l = a..kShDegree, by the upward recurrence.
void legendre_column(int a, double t, double (&p)[kShDegree + 1]) {
  const double sign = (a % 2 == 0) ? 1.0 : -1.0;
  // The zeroth power is 1 whatever its base.
  const double power = a == 0 ? 1.0 : std::pow(std::fmax(0.0, 1.0 - t * t), a / 2.0);
  p[a] = sign * double_factorial(2 * a - 1) * power;
  if (a + 1 <= kShDegree) p[a + 1] = (2 * a + 1) * t * p[a];
  // The divisor l - a is at least 2 here. For a = 0, l = 2 this gives (3 * t * t - 1) / 2.
  for (int l = a + 2; l <= kShDegree; ++l) {
    p[l] = ((2 * l - 1) * t * p[l - 1] - (l + a - 1) * p[l - 2]) / (l - a);
  }
}

}  // namespace

sh_scales sh_weight_scales() {
  sh_scales scales{};
  for (int a = 0; a <= kShDegree; ++a) {
    for (int l = a; l <= kShDegree; ++l) {
      const double n = std::sqrt((2 * l + 1) / (4.0 * std::numbers::pi) * factorial(l - a) /
                                 factorial(l + a));
      // Degree l fills l * l to l * l + 2 * l; degree 5 has centre 30 and fills 25 to 35.
      const int centre = l * l + l;
      if (a == 0) {
        scales.term[centre] = n;
      } else {
        scales.term[centre + a] = std::numbers::sqrt2 * n;
        scales.term[centre - a] = std::numbers::sqrt2 * n;
      }
    }
  }
  return scales;
}

std::array<double, kShTerms> sh_weights(const vector3& v, const sh_scales& scales) {
  const double azimuth = std::atan2(v.y, v.x);
  const double t = std::fmin(1.0, std::fmax(-1.0, v.z));
  std::array<double, kShTerms> weights{};
  double p[kShDegree + 1];
  legendre_column(0, t, p);
  for (int l = 0; l <= kShDegree; ++l) weights[l * l + l] = scales.term[l * l + l] * p[l];
  for (int a = 1; a <= kShDegree; ++a) {
    legendre_column(a, t, p);
    const double cosine = std::cos(a * azimuth);
    const double sine = std::sin(a * azimuth);
    // Entries of p below a are left over from the previous order, so the loop must start at a.
    for (int l = a; l <= kShDegree; ++l) {
      const int centre = l * l + l;
      weights[centre + a] = scales.term[centre + a] * p[l] * cosine;
      weights[centre - a] = scales.term[centre - a] * p[l] * sine;
    }
  }
  return weights;
}

std::array<double, kShTerms> sh_weights(const vector3& v) { return sh_weights(v, sh_weight_scales()); }

}  // namespace tavr::sofa
