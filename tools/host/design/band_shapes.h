// What one hybrid band of the SOFA renderer turns into at its output: the
// linear, time-invariant part of the path from a source's input through the
// QMF analysis, the hybrid split, a complex gain on that band alone, the band
// map and the QMF synthesis, with the renderer's latency taken off. The field
// fit matches these shapes, not the band centres alone, to a measurement: the
// low hybrid bands overlap by more than their spacing, so a band's gain
// sampled at its centre is not what the renderer then plays there.
#pragma once

#include <complex>
#include <vector>

#include "host/formats/tables.h"

namespace tavr::host {

struct band_shapes {
  int size = 0;  // DFT points at 48 kHz; spectra hold bins 0..size/2
  // Frequency response of band k with the gain 1 (part 0) or j (part 1) and
  // every other band 0, at bin i: index ((2k + part) * (size/2 + 1)) + i.
  std::vector<std::complex<double>> spectra;
  // Per band and part (2k + part): the bins [first, last) outside which the
  // response stays below kNegligibleShape of its peak.
  std::vector<std::pair<int, int>> support;

  int bins() const { return size / 2 + 1; }
  const std::complex<double>* spectrum(int band, int part) const {
    return spectra.data() + static_cast<std::size_t>(2 * band + part) * bins();
  }
};

// Relative level below which a band's response counts as outside its support (-80 dB).
inline constexpr double kNegligibleShape = 1e-4;

// The fewest DFT points of the shapes: a band's whole response (about 2100
// samples) fits without wrapping.
inline constexpr int kMinShapePoints = 4096;

// Shapes of `kernels`' 77 bands on a DFT of `size` points (a power of two, at
// least kMinShapePoints).
band_shapes band_shapes_of(const kernel_set& kernels, int size);

}  // namespace tavr::host
