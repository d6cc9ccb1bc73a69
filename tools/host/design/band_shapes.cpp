// The renderer's filter bank is periodically time-varying (period one block):
// its time-invariant part is the response to an impulse averaged over the 64
// positions in a block. With one band's gain alone, each position's path is
// the closed-form analysis of an impulse, the hybrid split, the band map and
// a block-shift-invariant synthesis, so the average is a sum of convolutions
// with the synthesis response of each QMF value, taken here by DFT.
#include "host/design/band_shapes.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <unsupported/Eigen/FFT>

#include "host/host_error.h"
#include "host/rendering/engine_setup.h"

namespace tavr::host {
namespace {

using cplx = std::complex<double>;

constexpr double kPi = std::numbers::pi;
constexpr int kAges = 10;              // blocks of the analysis window and of the synthesis history
constexpr int kHybridTaps = 13;
constexpr int kHybridSubbands = 16;
constexpr int kSplitBands = 3;         // QMF bands the hybrid split divides
constexpr int kHybridDelay = 6;        // blocks the upper bands wait for the split's centre tap
constexpr int kBandBlocks = kAges + kHybridTaps - 1;  // blocks in which a band of an impulse can be non-zero
constexpr int kQmfValues = 2 * kQmfBands;  // the synthesis input: (re, im) of each QMF band

// QMF values of an impulse at position `p` of a block, in that block and the
// 9 after it (index age * 64 + band): only tap p of each age's fold is set.
std::vector<cplx> impulse_analysis(const std::vector<double>& window, int p) {
  std::vector<cplx> x(static_cast<std::size_t>(kAges) * kQmfBands);
  for (int age = 0; age < kAges; ++age) {
    for (int q = 0; q < kQmfBands; ++q) {
      const cplx value = std::polar(window[kAges * p + age], -kPi * (q + 0.5) * (2 * p + 3) / 128.0);
      // Even ages form the fold that the analysis turns by j(-1)^q.
      x[age * kQmfBands + q] = age % 2 == 0 ? cplx(0.0, q % 2 == 0 ? 1.0 : -1.0) * value : value;
    }
  }
  return x;
}

// Hybrid band values (index block * 77 + band) of the QMF values of one impulse.
std::vector<cplx> impulse_hybrid(const std::vector<double>& hybrid_filter, const std::vector<cplx>& x) {
  std::vector<cplx> e(static_cast<std::size_t>(kBandBlocks) * kHybridBands);
  for (int t = 0; t < kBandBlocks; ++t) {
    for (int tap = 0; tap < kHybridTaps; ++tap) {
      const int age = t - tap;
      if (age < 0 || age >= kAges) continue;
      for (int part = 0; part < 2 * kSplitBands; ++part) {
        const cplx v = x[age * kQmfBands + part / 2];
        const double s = part % 2 == 0 ? v.real() : v.imag();
        for (int j = 0; j < kHybridSubbands; ++j) {
          const std::size_t h = static_cast<std::size_t>(416 * part + 32 * tap + 2 * j);
          e[t * kHybridBands + j] += cplx(s * hybrid_filter[h], s * hybrid_filter[h + 1]);
        }
      }
    }
    const int age = t - kHybridDelay;
    if (age < 0 || age >= kAges) continue;
    for (int q = kSplitBands; q < kQmfBands; ++q) e[t * kHybridBands + kHybridSubbands + q - kSplitBands] = x[age * kQmfBands + q];
  }
  return e;
}

// Output of the synthesis for a single QMF input value c (re of band c/2 for
// even c, im for odd) of 1 in one block: 10 blocks of samples.
std::vector<double> synthesis_response(const kernel_set& k, int c) {
  std::vector<double> s(static_cast<std::size_t>(kAges) * kBlock, 0.0);
  for (int age = 0; age < kAges; ++age) {
    for (int n = 0; n < kBlock; ++n) {
      double sum = 0.0;
      for (int q = 0; q < 4; ++q) {
        sum += k.synthesis_window[40 * n + 4 * age + q] * k.synthesis_matrix[static_cast<std::size_t>(kQmfValues) * (4 * n + q) + c];
      }
      s[age * kBlock + n] = sum;
    }
  }
  return s;
}

std::vector<cplx> dft(std::vector<double> x, int size) {
  x.resize(static_cast<std::size_t>(size), 0.0);
  Eigen::FFT<double> fft;
  fft.SetFlag(Eigen::FFT<double>::HalfSpectrum);
  std::vector<cplx> out;
  fft.fwd(out, x);
  return out;
}

}  // namespace

band_shapes band_shapes_of(const kernel_set& kernels, int size) {
  if (size < kMinShapePoints || (size & (size - 1)) != 0) {
    fail("", "band shapes",
         std::to_string(size) + " points (a power of two of at least " + std::to_string(kMinShapePoints) +
             " expected)");
  }
  band_shapes shapes;
  shapes.size = size;
  const int bins = shapes.bins();
  // Per band, part and QMF value: the values that the impulses at the 64
  // positions leave there, at their time relative to the impulse (block * 64 - p,
  // stored 63 later so that the index starts at 0).
  const int span = kBandBlocks * kBlock + kBlock;
  std::vector<std::vector<double>> placed(static_cast<std::size_t>(2 * kHybridBands) * kQmfValues);
  for (int p = 0; p < kBlock; ++p) {
    const std::vector<cplx> e = impulse_hybrid(kernels.hybrid_filter, impulse_analysis(kernels.analysis_window, p));
    for (std::size_t entry = 0; entry < kernels.band_map_weights.size(); ++entry) {
      const int16_t* index = kernels.band_map_indices.data() + 4 * entry;
      // Entries the engines never apply: outside the 77 or the 64 bands.
      if (index[0] < 0 || index[0] >= kHybridBands || index[2] < 0 || index[2] >= kQmfBands) continue;
      const int band = index[0], c = 2 * index[2] + (index[3] != 0 ? 1 : 0);
      for (int part = 0; part < 2; ++part) {
        std::vector<double>& out = placed[static_cast<std::size_t>(2 * band + part) * kQmfValues + c];
        if (out.empty()) out.assign(span, 0.0);
        for (int t = 0; t < kBandBlocks; ++t) {
          // The band's gain is 1 (part 0) or j (part 1).
          const cplx a = part == 0 ? e[t * kHybridBands + band] : cplx(0.0, 1.0) * e[t * kHybridBands + band];
          out[t * kBlock - p + kBlock - 1] += kernels.band_map_weights[entry] * (index[1] == 0 ? a.real() : a.imag());
        }
      }
    }
  }
  std::vector<std::vector<cplx>> synthesis(kQmfValues);
  // The response r(tau) at input time tau is the average over positions of
  // the output kSofaLatency + tau after the impulse; the placement above adds 63.
  std::vector<cplx> align(bins);
  for (int i = 0; i < bins; ++i) align[i] = std::polar(1.0 / kBlock, 2.0 * kPi * i * (static_cast<double>(kSofaLatency) + kBlock - 1) / size);
  shapes.spectra.assign(static_cast<std::size_t>(2 * kHybridBands) * bins, 0.0);
  shapes.support.assign(2 * kHybridBands, {0, 0});
  for (int column = 0; column < 2 * kHybridBands; ++column) {
    cplx* r = shapes.spectra.data() + static_cast<std::size_t>(column) * bins;
    for (int c = 0; c < kQmfValues; ++c) {
      const std::vector<double>& d = placed[static_cast<std::size_t>(column) * kQmfValues + c];
      if (d.empty()) continue;
      if (synthesis[c].empty()) synthesis[c] = dft(synthesis_response(kernels, c), size);
      const std::vector<cplx> dd = dft(d, size);
      for (int i = 0; i < bins; ++i) r[i] += dd[i] * synthesis[c][i] * align[i];
    }
    double peak = 0.0;
    for (int i = 0; i < bins; ++i) peak = std::max(peak, std::abs(r[i]));
    int first = bins, last = 0;
    for (int i = 0; i < bins; ++i) {
      if (std::abs(r[i]) < kNegligibleShape * peak) continue;
      first = std::min(first, i);
      last = i + 1;
    }
    shapes.support[column] = {std::min(first, last), last};
  }
  return shapes;
}

}  // namespace tavr::host
