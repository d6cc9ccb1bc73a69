// The 64-band filter bank: tables, FFT, analysis and synthesis against their
// defining sums, batched forms against the single-slot forms, and the round trip.
#include "joc/filter_bank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "joc/fft64.h"
#include "joc/filter_bank_tables.h"

namespace tavr::joc {
namespace {

constexpr double kPi = 3.141592653589793;

constant_tables make_tables() {
  constant_tables tables{};
  fill_constant_tables(tables);
  return tables;
}

std::vector<double> noise(std::size_t count, unsigned seed, double amplitude = 1.0) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
  std::vector<double> values(count);
  for (double& v : values) v = uniform(generator);
  return values;
}

TEST(PrototypeWindow, SymmetricExceptForFourSignFlips) {
  const auto& p = kPrototypeWindow;
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[640], 0.0);
  EXPECT_EQ(p[320], static_cast<double>(0.8608481f));
  EXPECT_EQ(p[1], static_cast<double>(0.00019903187f));
  for (int i = 1; i < 320; ++i) {
    const bool flipped = i == 128 || i == 256;
    EXPECT_EQ(p[640 - i], flipped ? -p[i] : p[i]) << i;
  }
  EXPECT_EQ(p[128], static_cast<double>(-0.014120301f));
  EXPECT_EQ(p[512], static_cast<double>(0.014120301f));
  EXPECT_EQ(p[256], static_cast<double>(-0.35333094f));
  EXPECT_EQ(p[384], static_cast<double>(0.35333094f));
  int largest = 0;
  for (int i = 0; i < kPrototypeLength; ++i) {
    if (p[i] > p[largest]) largest = i;
  }
  EXPECT_EQ(largest, 320);
}

TEST(PrototypeWindow, SynthesisWindowFlipsTheFourSigns) {
  for (int i = 0; i < kWindowLength; ++i) {
    const bool flipped = i == 128 || i == 256 || i == 384 || i == 512;
    EXPECT_EQ(kSynthesisWindow[i], flipped ? -kPrototypeWindow[i] : kPrototypeWindow[i]) << i;
  }
  EXPECT_EQ(kSynthesisWindow[128], static_cast<double>(0.014120301f));
  EXPECT_EQ(kSynthesisWindow[384], static_cast<double>(-0.35333094f));
}

TEST(ConstantTables, BitReversalTwiddlesAndRotations) {
  const constant_tables t = make_tables();
  EXPECT_EQ(t.bit_reversal[1], 32);
  EXPECT_EQ(t.bit_reversal[6], 24);
  EXPECT_EQ(t.bit_reversal[63], 63);
  EXPECT_EQ(t.twiddles[0].re, 1.0);
  EXPECT_EQ(t.twiddles[0].im, 0.0);
  EXPECT_NEAR(t.twiddles[16].re, 0.0, 1e-15);
  EXPECT_EQ(t.twiddles[16].im, -1.0);
  EXPECT_EQ(t.half_sine[0], 0.0);
  EXPECT_EQ(t.half_cosine[0], 0.5);
  EXPECT_NEAR(t.half_sine[32], 0.5 * std::sqrt(0.5), 1e-15);
}

TEST(Fft64, MatchesTheDefiningSum) {
  const constant_tables tables = make_tables();
  const std::vector<double> values = noise(2 * kFftSize, 1);
  complex_value x[kFftSize];
  for (int n = 0; n < kFftSize; ++n) x[n] = {values[2 * n], values[2 * n + 1]};
  complex_value transformed[kFftSize];
  std::copy(x, x + kFftSize, transformed);
  fft64(transformed, tables);
  for (int k = 0; k < kFftSize; ++k) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < kFftSize; ++n) {
      sum += std::complex<double>(x[n].re, x[n].im) * std::polar(1.0, -2 * kPi * n * k / kFftSize);
    }
    EXPECT_NEAR(transformed[k].re, sum.real(), 1e-12) << k;
    EXPECT_NEAR(transformed[k].im, sum.imag(), 1e-12) << k;
  }
}

// Each lane of the batched transform against a scalar transform. Lane 1
// holds negative zeros, whose products with the twiddles' signed zeros tell
// a constant spread over the lanes by arithmetic (0 + x turns -0 into +0)
// from a copy.
template <class V>
void expect_lanes_equal_scalar(void (*transform)(fft_block<V>&, const constant_tables&)) {
  constexpr int W = V::width;
  const constant_tables tables = make_tables();
  const std::vector<double> values = noise(2 * kFftSize * W, 2);
  complex_value scalar[W][kFftSize];
  for (int lane = 0; lane < W; ++lane) {
    for (int n = 0; n < kFftSize; ++n) {
      scalar[lane][n] = {values[(lane * kFftSize + n) * 2], values[(lane * kFftSize + n) * 2 + 1]};
    }
  }
  for (int n = 0; n < kFftSize; ++n) scalar[1][n] = {-0.0, n % 2 ? -0.0 : 0.0};
  fft_block<V> block;
  for (int n = 0; n < kFftSize; ++n) {
    double re[W];
    double im[W];
    for (int lane = 0; lane < W; ++lane) {
      re[lane] = scalar[lane][n].re;
      im[lane] = scalar[lane][n].im;
    }
    const int at = tables.bit_reversal[n];
    block.re[at] = V::load(re);
    block.im[at] = V::load(im);
  }
  for (auto& lane : scalar) fft64(lane, tables);
  transform(block, tables);
  for (int lane = 0; lane < W; ++lane) {
    for (int k = 0; k < kFftSize; ++k) {
      EXPECT_EQ(std::signbit(block.re[k].lane(lane)), std::signbit(scalar[lane][k].re));
      EXPECT_EQ(std::signbit(block.im[k].lane(lane)), std::signbit(scalar[lane][k].im));
      EXPECT_EQ(block.re[k].lane(lane), scalar[lane][k].re);
      EXPECT_EQ(block.im[k].lane(lane), scalar[lane][k].im);
    }
  }
}

void baseline_transform(fft_block<baseline_lanes>& x, const constant_tables& tables) {
  fft64_bit_reversed(x, tables);
}

TEST(Fft64, BaselineLanesEqualTheScalarTransformBitForBit) {
  expect_lanes_equal_scalar<baseline_lanes>(baseline_transform);
}

#if TAVR_HAS_WIDE_LANES
TAVR_AVX2_TARGET void wide_transform(fft_block<wide_lanes>& x, const constant_tables& tables) {
  fft64_bit_reversed(x, tables);
}

TEST(Fft64, WideLanesEqualTheScalarTransformBitForBit) {
  if (!processor_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  expect_lanes_equal_scalar<wide_lanes>(wide_transform);
}
#endif

#if TAVR_HAS_AVX512_LANES
TAVR_AVX512_TARGET void avx512_transform(fft_block<avx512_lanes>& x,
                                         const constant_tables& tables) {
  fft64_bit_reversed(x, tables);
}

TEST(Fft64, Avx512LanesEqualTheScalarTransformBitForBit) {
  if (!processor_has_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  expect_lanes_equal_scalar<avx512_lanes>(avx512_transform);
}
#endif

TEST(Analysis, SlotMatchesTheModulatedSum) {
  const constant_tables tables = make_tables();
  const std::vector<double> s = noise(kWindowLength, 3);
  complex_value bands[kBands];
  analyse_slot(s.data(), tables, bands);
  double w[128];
  for (int n = 0; n < 128; ++n) {
    w[n] = 0.0;
    for (int j = 0; j < 5; ++j) w[n] += s[n + 128 * j] * kPrototypeWindow[n + 128 * j + 1];
  }
  for (int k = 0; k < kBands; ++k) {
    std::complex<double> sum = 0.0;
    for (int n = 0; n < 128; ++n) sum += w[n] * std::polar(1.0, -kPi * (k + 0.5) * (n + 1) / 64);
    sum /= 128.0;
    EXPECT_NEAR(bands[k].re, sum.real(), 1e-14) << k;
    EXPECT_NEAR(bands[k].im, sum.imag(), 1e-14) << k;
  }
}

TEST(Synthesis, FirstSlotMatchesTheModulatedSum) {
  const constant_tables tables = make_tables();
  const std::vector<double> values = noise(2 * kBands, 4);
  complex_value bands[kBands];
  for (int k = 0; k < kBands; ++k) bands[k] = {values[2 * k], values[2 * k + 1]};
  double history[kSynthesisHistory] = {};
  double y[kSlotSamples];
  synthesise_slot(bands, history, tables, y);
  for (int n = 0; n < kSlotSamples; ++n) {
    double v = 0.0;
    for (int k = 0; k < kBands; ++k) {
      v += (std::complex<double>(bands[k].re, bands[k].im) *
            std::polar(1.0, kPi * (k + 0.5) * n / 64))
               .real();
    }
    EXPECT_NEAR(y[n], 2.0 * kSynthesisWindow[n] * v, 1e-13) << n;
  }
}

// Analysis then synthesis of a continuous stream, slot by slot through the
// single-slot forms and frame by frame through the batched ones.
struct round_trip {
  std::vector<double> input;
  std::vector<double> by_slot;
  std::vector<double> by_frame;
};

round_trip run_round_trip(int frames, kernel_form kernels) {
  constant_tables tables = make_tables();
  tables.kernels = kernels;
  round_trip r;
  r.input = noise(static_cast<std::size_t>(frames) * kFrameSamples, 5, 0.5);
  std::vector<double> padded(kAnalysisHistory, 0.0);
  padded.insert(padded.end(), r.input.begin(), r.input.end());
  double slot_history[kSynthesisHistory] = {};
  double frame_history[kSynthesisHistory] = {};
  static frame_spectrum spectrum;
  for (int f = 0; f < frames; ++f) {
    const double* frame_samples = padded.data() + f * kFrameSamples;
    for (int l = 0; l < kSlotsPerFrame; ++l) {
      complex_value bands[kBands];
      analyse_slot(frame_samples + l * kSlotSamples, tables, bands);
      double y[kSlotSamples];
      synthesise_slot(bands, slot_history, tables, y);
      r.by_slot.insert(r.by_slot.end(), y, y + kSlotSamples);
    }
    analyse_frame(frame_samples, tables, spectrum);
    double y[kFrameSamples];
    synthesise_frame(spectrum, frame_history, tables, y);
    r.by_frame.insert(r.by_frame.end(), y, y + kFrameSamples);
  }
  return r;
}

TEST(FilterBank, BatchedFramesEqualSlotBySlotBitForBit) {
  const struct {
    kernel_form form;
    bool available;
    const char* name;
  } forms[] = {{kernel_form::baseline, true, "baseline"},
               {kernel_form::avx2, processor_has_avx2(), "AVX2"},
               {kernel_form::avx512, processor_has_avx512(), "AVX-512"}};
  for (const auto& f : forms) {
    if (!f.available) continue;
    const round_trip r = run_round_trip(3, f.form);
    ASSERT_EQ(r.by_slot.size(), r.by_frame.size());
    for (std::size_t n = 0; n < r.by_slot.size(); ++n) {
      ASSERT_EQ(r.by_slot[n], r.by_frame[n]) << n << " " << f.name;
    }
  }
}

TEST(FilterBank, RoundTripReproducesTheInputDelayedBy577) {
  constexpr int kDelay = 577;
  const round_trip r = run_round_trip(4, make_tables().kernels);
  double error = 0.0;
  double signal = 0.0;
  for (std::size_t n = kDelay + kWindowLength; n < r.by_frame.size(); ++n) {
    const double d = r.by_frame[n] - r.input[n - kDelay];
    error += d * d;
    signal += r.input[n - kDelay] * r.input[n - kDelay];
  }
  const double error_db = 10.0 * std::log10(error / signal);
  RecordProperty("reconstruction_error_db", std::to_string(error_db));
  std::printf("filter bank round trip error: %.1f dB\n", error_db);
  EXPECT_LT(error_db, -60.0);
}

}  // namespace
}  // namespace tavr::joc
