#include "host/design/band_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "host/design/fidelity.h"
#include "host/design/kernel_design.h"
#include "host/host_error.h"

namespace tavr::host {
namespace {

using cplx = std::complex<double>;

TEST(BandShapes, AreWhatTheRendererPlays) {
  // A field with random gains on every band and no delay, the same in every
  // direction: the renderer's impulse response averaged over the 64
  // positions of a block (its time-invariant part) must be the sum of the
  // shapes weighted by the gains, at every frequency.
  const kernel_set kernels = design_kernel_set();
  constexpr int kSize = 4096;
  const band_shapes shapes = band_shapes_of(kernels, kSize);
  std::mt19937 random(3);
  std::normal_distribution<double> normal;
  hrtf_field field;
  field.band_frequencies = kernels.band_frequencies;
  field.hrtf_coefficients.assign(kHrtfCoefficientsSize, 0.0);
  field.delay_coefficients.assign(kDelayCoefficientsSize, 0.0);
  std::vector<cplx> gains(kHybridBands);
  const double constant = std::sqrt(4 * std::numbers::pi);  // 1 / Y_00
  for (int k = 0; k < kHybridBands; ++k) {
    gains[k] = cplx(normal(random), normal(random));
    field.hrtf_coefficients[2 * k] = gains[k].real() * constant;
    field.hrtf_coefficients[2 * k + 1] = gains[k].imag() * constant;
  }
  constexpr int kStart = 1024;  // the response reaches about 1000 samples before its input
  std::vector<double> average(kSize, 0.0);
  for (int p = 0; p < kBlock; ++p) {
    std::vector<double> impulse(kStart + kBlock, 0.0);
    impulse[kStart + p] = 1.0;
    const std::vector<double> ears = render_direction(kernels, field, {0, 1, 0}, impulse);
    for (std::size_t n = 0; n < ears.size() / 2; ++n) {
      const long tau = static_cast<long>(n) - kStart - p;
      if (tau > -kSize / 2 && tau < kSize / 2) average[(tau + kSize) % kSize] += ears[2 * n] / kBlock;
    }
  }
  // Its DFT, by a rotating phasor per bin.
  std::vector<cplx> played(shapes.bins());
  for (int i = 0; i < shapes.bins(); ++i) {
    const cplx step = std::polar(1.0, -2 * std::numbers::pi * i / kSize);
    cplx turn = 1.0;
    for (int n = 0; n < kSize; ++n, turn *= step) played[i] += average[n] * turn;
  }
  double error = 0.0, energy = 0.0;
  for (int i = 0; i < shapes.bins(); ++i) {
    cplx model = 0.0;
    for (int k = 0; k < kHybridBands; ++k) {
      model += gains[k].real() * shapes.spectrum(k, 0)[i] + gains[k].imag() * shapes.spectrum(k, 1)[i];
    }
    error += std::norm(model - played[i]);
    energy += std::norm(played[i]);
  }
  EXPECT_LT(error / energy, 1e-16);
  // Outside its support a band stays below the stated level.
  for (int column = 0; column < 2 * kHybridBands; ++column) {
    const auto [first, last] = shapes.support[column];
    ASSERT_LT(first, last) << column;
    double peak = 0.0, outside = 0.0;
    for (int i = 0; i < shapes.bins(); ++i) {
      const double v = std::abs(shapes.spectrum(column / 2, column % 2)[i]);
      peak = std::max(peak, v);
      if (i < first || i >= last) outside = std::max(outside, v);
    }
    EXPECT_LT(outside, kNegligibleShape * peak) << column;
  }
  EXPECT_THROW(band_shapes_of(kernels, 3000), host_error);
}

}  // namespace
}  // namespace tavr::host
