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

double double_factorial(int n) {
  double value = 1.0;
  for (int i = n; i > 1; i -= 2) value *= i;
  return value;
}

// Associated Legendre values P_l^a(t) for l = a..kShDegree, by the upward recurrence.
void legendre_column(int a, double t, double (&p)[kShDegree + 1]) {
  const double sign = (a % 2 == 0) ? 1.0 : -1.0;
  p[a] = sign * double_factorial(2 * a - 1) * std::pow(std::fmax(0.0, 1.0 - t * t), a / 2.0);
  if (a + 1 <= kShDegree) p[a + 1] = (2 * a + 1) * t * p[a];
  for (int l = a + 2; l <= kShDegree; ++l) {
    p[l] = ((2 * l - 1) * t * p[l - 1] - (l + a - 1) * p[l - 2]) / (l - a);
  }
}

}  // namespace

std::array<double, kShTerms> sh_weights(const vector3& v) {
  const double azimuth = std::atan2(v.y, v.x);
  const double t = std::fmin(1.0, std::fmax(-1.0, v.z));
  std::array<double, kShTerms> weights{};
  for (int a = 0; a <= kShDegree; ++a) {
    double p[kShDegree + 1];
    legendre_column(a, t, p);
    const double cosine = std::cos(a * azimuth);
    const double sine = std::sin(a * azimuth);
    for (int l = a; l <= kShDegree; ++l) {
      const double n = std::sqrt((2 * l + 1) / (4.0 * std::numbers::pi) * factorial(l - a) /
                                 factorial(l + a));
      const int centre = l * l + l;
      if (a == 0) {
        weights[centre] = n * p[l];
      } else {
        weights[centre + a] = std::numbers::sqrt2 * n * p[l] * cosine;
        weights[centre - a] = std::numbers::sqrt2 * n * p[l] * sine;
      }
    }
  }
  return weights;
}

}  // namespace tavr::sofa
