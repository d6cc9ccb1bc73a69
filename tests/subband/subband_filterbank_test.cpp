// The shared subband filterbank: closed-form responses, the lane forms against
// the one-channel forms, and batched calls against block-by-block calls.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "subband/lanes.h"
#include "subband/subband_filterbank.h"

namespace tavr::subband {
namespace {

// Checks the stages of the filterbank in the order data takes them: QMF analysis, hybrid split,
// band map and QMF synthesis. Tables that are zero but for a few entries isolate single
// coefficients and give results that can be worked out by hand. Random tables serve the
// comparisons of two routes that should agree, mostly bit for bit. Each filterbank carries the
// history of its earlier blocks, so routes under comparison get separate instances and must see
// the same blocks in the same order.
constexpr double kPi = std::numbers::pi;
// The analysis and the split take the order as an argument; several tests run under both.
constexpr evaluation_order kOrders[] = {evaluation_order::binaural, evaluation_order::sofa};

// Caller-format tables that a test fills, then copies into kernels.
struct kernel_tables {
  // Everything starts at zero, so a test sets just the entries it wants to trace.
  std::vector<double> analysis_window = std::vector<double>(kAnalysisWindowSize, 0.0);
  std::vector<double> hybrid_filter = std::vector<double>(kHybridFilterSize, 0.0);
  // Four values per entry: source band, source part, target band, target part. One entry of weight
  // 0 stands in by default because a map without entries is refused.
  std::vector<int16_t> band_map_indices = {0, 0, 0, 0};
  std::vector<double> band_map_weights = {0.0};
  std::vector<double> synthesis_matrix = std::vector<double>(kSynthesisMatrixSize, 0.0);
  std::vector<double> synthesis_window = std::vector<double>(kSynthesisWindowSize, 0.0);

  // Hands out pointers into the vectors, so this object must stay alive and its vectors unresized
  // while the result is in use. The entry count comes from the weights; the indices must hold four
  // times as many values.
  kernel_source source() const {
    return {analysis_window.data(),
            hybrid_filter.data(),
            band_map_indices.data(),
            band_map_weights.data(),
            static_cast<uint32_t>(band_map_weights.size()),
            synthesis_matrix.data(),
            synthesis_window.data()};
  }
};

void fill_random(std::vector<double>& values, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  for (double& v : values) v = uniform(rng);
}

// The band map keeps its default entry, so tests that need a real map fill it in afterwards.
kernel_tables random_tables(std::mt19937_64& rng) {
  kernel_tables tables;
  fill_random(tables.analysis_window, rng);
  fill_random(tables.hybrid_filter, rng);
  fill_random(tables.synthesis_matrix, rng);
  fill_random(tables.synthesis_window, rng);
  return tables;
}

// One stream's objects, on the heap because the kernels alone are 300 KB.
struct filterbank {
  std::unique_ptr<filterbank_kernels> kernels = std::make_unique<filterbank_kernels>();
  std::unique_ptr<fft_tables> tables = std::make_unique<fft_tables>();
  std::unique_ptr<filterbank_state> state = std::make_unique<filterbank_state>();

  explicit filterbank(const kernel_tables& source) {
    build_fft_tables(*tables);
    // Clears the histories, so a new bank behaves as if silence had come before.
    state->reset();
    // The tables are copied into the kernels, which is why a test may pass a temporary.
    EXPECT_EQ(copy_kernels(*kernels, source.source()), kernel_copy_status::copied);
  }
};

// Block after block, with the channels interleaved inside each frame.
std::vector<double> random_frames(int blocks, std::mt19937_64& rng) {
  std::vector<double> frames(static_cast<std::size_t>(blocks) * kBlock * kChannels);
  fill_random(frames, rng);
  return frames;
}

template <class T>
bool same_bits(const T& a, const T& b) {
  // Stricter than ==: it tells -0 from 0 and accepts equal NaNs. It compares raw bytes, so a type
  // with padding would not suit it.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

std::complex<double> qmf_value(const qmf_block& block, int k, int c) { return {block.re[k][c], block.im[k][c]}; }

// The expected response of band k to a unit impulse at sample i0 of a block, a pure phase of
// magnitude 1.
std::complex<double> modulation(int k, int i0) {
  return std::polar(1.0, -kPi * (k + 0.5) * (2 * i0 + 3) / 128.0);
}

TEST(FftTables, BitReversalAndTwiddlesFollowTheirFormulas) {
  fft_tables tables;
  build_fft_tables(tables);
  // Seven bits are reversed: 1 becomes 64, 2 becomes 32, 3 becomes 96, and 127 maps to itself.
  EXPECT_EQ(tables.bit_reversal[1], 64);
  EXPECT_EQ(tables.bit_reversal[2], 32);
  EXPECT_EQ(tables.bit_reversal[3], 96);
  EXPECT_EQ(tables.bit_reversal[127], 127);
  for (int k = 0; k < kBlock; ++k) {
    EXPECT_EQ(tables.half_combination[k].re, 0.0);
    EXPECT_EQ(tables.half_combination[k].im, k % 2 == 0 ? 1.0 : -1.0);
    // Compared without tolerance, so the order of the multiplications here matters. 0.0078125 is
    // 1/128, a power of two, which adds no rounding of its own in this range.
    EXPECT_EQ(tables.pre_twiddle[k].re, std::cos((k * (-kPi)) * 0.0078125));
    EXPECT_EQ(tables.post_twiddle[k].im, std::sin((((k + 0.5) * (-3.0)) * kPi) * 0.0078125));
  }
  // Both factor sets approximate e^(-j 2 pi m / len); the sofa set is exact per entry.
  for (int order = 0; order < 2; ++order) {
    for (int stage = 0; stage < kFftStages; ++stage) {
      const int half = 1 << stage;
      for (int m = 0; m < half; ++m) {
        // The stages lie one after another and each holds half entries, so a stage starts at half
        // - 1. The stage with half = 4 occupies entries 3 to 6.
        const complex_value w = tables.stage_factors[order][half - 1 + m];
        const std::complex<double> expected = std::polar(1.0, -kPi * m / half);
        EXPECT_NEAR(w.re, expected.real(), 1e-14);
        EXPECT_NEAR(w.im, expected.imag(), 1e-14);
      }
    }
  }
}

// An impulse at i0 through a window that passes one age only gives a pure
// modulation, for both evaluation orders.
TEST(QmfAnalysis, SingleAgeWindowGivesTheModulationOfTheImpulse) {
  for (const evaluation_order order : kOrders) {
    for (const int age : {0, 1}) {
      kernel_tables source;
      // Each sample i has kAnalysisBlocks window entries, one per block age; this lets through the
      // chosen age alone.
      for (int i = 0; i < kBlock; ++i) source.analysis_window[kAnalysisBlocks * i + age] = 1.0;
      filterbank bank(source);
      const int i0 = 37;
      const int channel = 5;
      std::vector<double> frames(2 * kBlock * kChannels, 0.0);
      // Sample 37 of the first block, on channel 5. The second block stays silent, so what appears
      // there comes from history.
      frames[kChannels * i0 + channel] = 1.0;
      qmf_block out[2];
      qmf_analysis(*bank.kernels, *bank.tables, order, *bank.state, frames.data(), 2, out);
      const qmf_block& seen = out[age];  // age 1: the block after the impulse
      for (int k = 0; k < kQmfBands; ++k) {
        const std::complex<double> j_sign(0.0, k % 2 == 0 ? 1.0 : -1.0);
        // The block's own samples arrive with a factor of +j for even bands and -j for odd ones;
        // those of the block before arrive without it.
        const std::complex<double> expected = age == 0 ? j_sign * modulation(k, i0) : modulation(k, i0);
        EXPECT_NEAR(std::abs(qmf_value(seen, k, channel) - expected), 0.0, 1e-13) << "k " << k;
        for (int c = 0; c < kChannels; ++c) {
          if (c != channel) {
            // Exact, since the other channels had no input and must not pick up even rounding
            // noise.
            EXPECT_EQ(qmf_value(seen, k, c), 0.0);
          }
        }
      }
    }
  }
}

// The tables are random, so the zeros must come from the input and the cleared histories. Any
// noise from the arithmetic itself would show as a nonzero value.
TEST(QmfAnalysis, ZeroInputGivesExactZeros) {
  std::mt19937_64 rng(1);
  filterbank bank(random_tables(rng));
  const std::vector<double> zeros(kMaxBlocks * kBlock * kChannels, 0.0);
  qmf_block out[kMaxBlocks];
  hybrid_block hybrid[kMaxBlocks];
  qmf_analysis(*bank.kernels, *bank.tables, evaluation_order::binaural, *bank.state, zeros.data(),
               kMaxBlocks, out);
  hybrid_split(*bank.kernels, evaluation_order::binaural, *bank.state, out, kMaxBlocks, hybrid);
  for (int b = 0; b < kMaxBlocks; ++b) {
    for (int k = 0; k < kQmfBands; ++k) {
      for (int c = 0; c < kChannels; ++c) EXPECT_EQ(qmf_value(out[b], k, c), 0.0);
    }
    for (int c = 0; c < kChannels; ++c) {
      for (int band = 0; band < kHybridBands; ++band) {
        EXPECT_EQ(hybrid[b].band[c][band].re, 0.0);
        EXPECT_EQ(hybrid[b].band[c][band].im, 0.0);
      }
    }
  }
}

// A value spread over the lanes keeps its bits, the sign of zero and a NaN's
// payload included: a cross-fade weight of -0 must scale as the scalar does.
TEST(Lanes, SplatKeepsEveryBitOfItsValue) {
  // Values that careless spreading would alter: adding -0 to a zero vector gives +0, and a
  // subnormal is lost where such values are flushed to zero.
  const double values[] = {-0.0, 0.0, std::bit_cast<double>(0x7ff8000000000123ULL), -1.5e-310};
  for (const double x : values) {
    const tavr::subband::lanes<8> wide = tavr::subband::splat_lanes<8>(x);
    const tavr::subband::lanes<4> narrow = tavr::subband::splat_lanes<4>(x);
    // Compared as integers, because == treats -0 and 0 as equal and a NaN as different from
    // itself.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(wide[i]), std::bit_cast<uint64_t>(x));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(narrow[i]), std::bit_cast<uint64_t>(x));
  }
}

// The lane widths this processor runs: the four-lane forms always, the
// eight-lane forms where it has AVX-512.
std::vector<int> lane_widths() {
  std::vector<int> widths = {kNarrowLanes};
  // Asked at run time, since executing eight-lane code on a processor without AVX-512 would fault.
  if (tavr::processor_has_avx512()) widths.push_back(kWideLanes);
  return widths;
}

// The lane forms of every width must give the one-channel forms' bits, for
// both orders, with histories full of earlier blocks.
TEST(SubbandFilterbank, LaneFormsEqualTheOneChannelForms) {
  std::mt19937_64 rng(7);
  const kernel_tables source = random_tables(rng);
  // Twice the number of taps, so the later blocks are computed with a history full of real data.
  const int blocks = 2 * kHybridTaps;
  const std::vector<double> frames = random_frames(blocks, rng);
  for (const int width : lane_widths()) for (const evaluation_order order : kOrders) {
    SCOPED_TRACE(testing::Message() << width << " lanes");
    filterbank lanes(source);
    // Set after construction, which has already reset the state. The reference calls the scalar
    // forms explicitly.
    lanes.state->lane_width = width;
    filterbank reference(source);
    for (int b = 0; b < blocks; ++b) {
      const double* block = frames.data() + static_cast<std::size_t>(b) * kBlock * kChannels;
      qmf_block qmf_lanes;
      qmf_block qmf_reference;
      qmf_analysis(*lanes.kernels, *lanes.tables, order, *lanes.state, block, 1, &qmf_lanes);
      scalar::qmf_analysis(*reference.kernels, *reference.tables, order, *reference.state, block, 1,
                           &qmf_reference);
      // Stops at the first mismatch, because the split below takes each route's own bands and
      // would otherwise report a difference it did not cause.
      ASSERT_TRUE(same_bits(qmf_lanes, qmf_reference)) << "analysis, block " << b;
      hybrid_block hybrid_lanes;
      hybrid_block hybrid_reference;
      hybrid_split(*lanes.kernels, order, *lanes.state, &qmf_lanes, 1, &hybrid_lanes);
      scalar::hybrid_split(*reference.kernels, order, *reference.state, &qmf_reference, 1,
                           &hybrid_reference);
      ASSERT_TRUE(same_bits(hybrid_lanes, hybrid_reference)) << "hybrid split, block " << b;
    }
  }
}

// Every call size, so that block pairs and a lone last block both meet the
// reference, with the history ring wrapping several times.
TEST(SubbandFilterbank, SynthesisMatrixFormEqualsTheOneEarForm) {
  std::mt19937_64 rng(11);
  const kernel_tables source = random_tables(rng);
  for (const int width : lane_widths()) for (int blocks = 1; blocks <= kMaxBlocks; ++blocks) {
    SCOPED_TRACE(testing::Message() << width << " lanes");
    filterbank lanes(source);
    lanes.state->lane_width = width;
    filterbank reference(source);
    // Real and imaginary parts of every band for both ears, laid out as the raw contents of one
    // ear_qmf for the copy below.
    std::vector<double> values(2 * kQmfBands * kEars);
    // Fewer calls for larger ones, so each size covers about three turns of the ring.
    for (int call = 0; call < 3 * kSynthesisRing / blocks; ++call) {
      ear_qmf in[kMaxBlocks];
      for (int b = 0; b < blocks; ++b) {
        fill_random(values, rng);
        std::memcpy(&in[b], values.data(), sizeof in[b]);
      }
      ear_samples out_lanes[kMaxBlocks];
      ear_samples out_reference[kMaxBlocks];
      // Each bank keeps its own ring, so a slot misplaced in one call would show up in later ones
      // as well.
      qmf_synthesis(*lanes.kernels, *lanes.state, in, blocks, out_lanes);
      scalar::qmf_synthesis(*reference.kernels, *reference.state, in, blocks, out_reference);
      for (int b = 0; b < blocks; ++b) {
        ASSERT_TRUE(same_bits(out_lanes[b], out_reference[b])) << blocks << " blocks, call " << call << ", block " << b;
      }
    }
  }
}

// The orders really differ somewhere, or the switch would be untested.
TEST(SubbandFilterbank, EvaluationOrdersAgreeToRounding) {
  std::mt19937_64 rng(3);
  const kernel_tables source = random_tables(rng);
  // The same tables and frames go to both banks; the evaluation order is the one difference.
  filterbank binaural(source);
  filterbank sofa(source);
  const std::vector<double> frames = random_frames(kMaxBlocks, rng);
  qmf_block out_binaural[kMaxBlocks];
  qmf_block out_sofa[kMaxBlocks];
  qmf_analysis(*binaural.kernels, *binaural.tables, evaluation_order::binaural, *binaural.state,
               frames.data(), kMaxBlocks, out_binaural);
  qmf_analysis(*sofa.kernels, *sofa.tables, evaluation_order::sofa, *sofa.state, frames.data(),
               kMaxBlocks, out_sofa);
  bool any_difference = false;
  for (int b = 0; b < kMaxBlocks; ++b) {
    for (int k = 0; k < kQmfBands; ++k) {
      for (int c = 0; c < kChannels; ++c) {
        // The orders round differently, so they are held to a tolerance here and not to equal
        // bits.
        EXPECT_NEAR(std::abs(qmf_value(out_binaural[b], k, c) - qmf_value(out_sofa[b], k, c)), 0.0, 1e-11);
        // A single differing value anywhere is enough for the check at the end.
        any_difference |= qmf_value(out_binaural[b], k, c) != qmf_value(out_sofa[b], k, c);
      }
    }
  }
  EXPECT_TRUE(any_difference);
}

// One call over B blocks equals B calls of one block, stage by stage.
TEST(SubbandFilterbank, BatchedBlocksEqualBlockByBlock) {
  std::mt19937_64 rng(5);
  kernel_tables source = random_tables(rng);
  // Three entries: Re of band 0 to Re of band 0, Im of band 76 to Im of band 63, and Re of band 20
  // to Im of band 7. They include the highest source and target bands.
  source.band_map_indices = {0, 0, 0, 0, 76, 1, 63, 1, 20, 0, 7, 1};
  source.band_map_weights = {0.5, -1.5, 2.0};
  const std::vector<double> frames = random_frames(kMaxBlocks, rng);
  for (const evaluation_order order : kOrders) {
    filterbank batched(source);
    filterbank single(source);
    qmf_block qmf_batched[kMaxBlocks];
    hybrid_block hybrid_batched[kMaxBlocks];
    ear_hybrid ears[kMaxBlocks];
    ear_qmf bands_batched[kMaxBlocks];
    ear_samples samples_batched[kMaxBlocks];
    // This bank sends all blocks through one stage before the next, while the other takes each
    // block through all the stages.
    qmf_analysis(*batched.kernels, *batched.tables, order, *batched.state, frames.data(), kMaxBlocks, qmf_batched);
    hybrid_split(*batched.kernels, order, *batched.state, qmf_batched, kMaxBlocks, hybrid_batched);
    for (int b = 0; b < kMaxBlocks; ++b) {
      // The split yields every channel but the band map takes ears, so the channels from 3 on
      // serve as ear signals.
      for (int e = 0; e < kEars; ++e) std::memcpy(ears[b].band[e], hybrid_batched[b].band[3 + e], sizeof ears[b].band[e]);
    }
    band_map(*batched.kernels, ears, kMaxBlocks, bands_batched);
    qmf_synthesis(*batched.kernels, *batched.state, bands_batched, kMaxBlocks, samples_batched);
    for (int b = 0; b < kMaxBlocks; ++b) {
      qmf_block qmf;
      hybrid_block hybrid;
      ear_qmf bands;
      ear_samples samples;
      qmf_analysis(*single.kernels, *single.tables, order, *single.state,
                   frames.data() + static_cast<std::size_t>(b) * kBlock * kChannels, 1, &qmf);
      hybrid_split(*single.kernels, order, *single.state, &qmf, 1, &hybrid);
      // Takes the batched run's ear bands, so a fault in the split does not also show up as a
      // fault in the map.
      band_map(*single.kernels, &ears[b], 1, &bands);
      qmf_synthesis(*single.kernels, *single.state, &bands, 1, &samples);
      // One check per stage, so the first to fail names the stage that depends on the batch size.
      EXPECT_TRUE(same_bits(qmf, qmf_batched[b])) << b;
      EXPECT_TRUE(same_bits(hybrid, hybrid_batched[b])) << b;
      EXPECT_TRUE(same_bits(bands, bands_batched[b])) << b;
      EXPECT_TRUE(same_bits(samples, samples_batched[b])) << b;
    }
  }
}

// Block n's QMF bands, fed straight to the split; returns the hybrid blocks.
std::vector<hybrid_block> split_blocks(filterbank& bank, evaluation_order order, const std::vector<qmf_block>& in) {
  std::vector<hybrid_block> out(in.size());
  // One block per call, with the history kept in the bank. Passing in a used bank would let its
  // older blocks leak into the result.
  for (std::size_t b = 0; b < in.size(); ++b) hybrid_split(*bank.kernels, order, *bank.state, &in[b], 1, &out[b]);
  return out;
}

TEST(HybridSplit, CentreTapKeepsStepWithTheDelayedUpperBands) {
  kernel_tables source;
  // The index is built from part, tap, subband and output part; 416 is 13 taps of 32 values. This
  // entry passes Re of band 0 at tap kHybridDelay to the real part of subband 0.
  source.hybrid_filter[416 * 0 + 32 * kHybridDelay + 2 * 0] = 1.0;
  for (const evaluation_order order : kOrders) {
    filterbank bank(source);
    std::vector<qmf_block> in(kHybridTaps);
    std::memset(in.data(), 0, in.size() * sizeof(qmf_block));
    const int channel = 9;
    in[2].re[0][channel] = 0.25;
    in[2].im[0][channel] = 4.0;  // not selected by the filter
    // QMF band 3 + m belongs to hybrid band 16 + m, so these two should come out at 16 + 10 and 16
    // + 60.
    in[2].re[3 + 10][channel] = -2.0;
    in[2].im[3 + 60][channel] = 3.0;
    const std::vector<hybrid_block> out = split_blocks(bank, order, in);
    for (std::size_t b = 0; b < out.size(); ++b) {
      // The filtered band and the bands that are just delayed must appear in the same output
      // block, or the spectrum would be torn apart in time.
      const bool due = b == 2 + kHybridDelay;
      EXPECT_EQ(out[b].band[channel][0].re, due ? 0.25 : 0.0) << b;
      EXPECT_EQ(out[b].band[channel][0].im, 0.0) << b;
      EXPECT_EQ(out[b].band[channel][16 + 10].re, due ? -2.0 : 0.0) << b;
      EXPECT_EQ(out[b].band[channel][16 + 60].im, due ? 3.0 : 0.0) << b;
      for (int j = 1; j < kHybridSubbands; ++j) EXPECT_EQ(out[b].band[channel][j].re, 0.0);
    }
  }
}

// Every upper band of every channel, real and imaginary part, leaves exactly
// six blocks late and in its own place.
TEST(HybridSplit, EveryUpperBandLeavesSixBlocksLateInItsOwnPlace) {
  // Gives each combination of block, band, channel and part its own whole number, never zero, so a
  // swapped place cannot pass unnoticed. Block 2, band 3, channel 1, real part is 1 + 2 + 48 +
  // 1024 = 1075.
  const auto code = [](int block, int m, int c, int part) { return 1.0 + block + 16.0 * (m + 64.0 * (c + 16.0 * part)); };
  filterbank bank(kernel_tables{});
  // Thirteen blocks: the first six outputs are still empty and the other seven carry input blocks
  // 0 to 6.
  std::vector<qmf_block> in(2 * kHybridDelay + 1);
  for (int b = 0; b < static_cast<int>(in.size()); ++b) {
    for (int m = 0; m < kUpperBands; ++m) {
      for (int c = 0; c < kChannels; ++c) {
        in[b].re[kSplitBands + m][c] = code(b, m, c, 0);
        in[b].im[kSplitBands + m][c] = code(b, m, c, 1);
      }
    }
  }
  const std::vector<hybrid_block> out = split_blocks(bank, evaluation_order::binaural, in);
  for (int b = 0; b < static_cast<int>(out.size()); ++b) {
    for (int c = 0; c < kChannels; ++c) {
      for (int m = 0; m < kUpperBands; ++m) {
        const complex_value v = out[b].band[c][kHybridSubbands + m];
        const bool due = b >= kHybridDelay;
        ASSERT_EQ(v.re, due ? code(b - kHybridDelay, m, c, 0) : 0.0) << b << " " << c << " " << m;
        ASSERT_EQ(v.im, due ? code(b - kHybridDelay, m, c, 1) : 0.0) << b << " " << c << " " << m;
      }
    }
  }
}

// Each part p and tap t reaches its own coefficient and output part.
TEST(HybridSplit, CoefficientIndexingFollowsPartTapSubbandAndOutputPart) {
  struct index_case {
    int part, tap, subband, output_part;
  };
  // The corners and some inner points of the table, with both values of the output part and taps
  // from the first to the last.
  const index_case cases[] = {{0, 0, 0, 0}, {1, 0, 15, 1}, {5, 12, 3, 0}, {2, 4, 8, 1}, {4, 6, 0, 1}};
  for (const index_case& c : cases) {
    kernel_tables source;
    // For part 5, tap 12, subband 3, output part 0 this is entry 2080 + 384 + 6 = 2470.
    source.hybrid_filter[416 * c.part + 32 * c.tap + 2 * c.subband + c.output_part] = 2.0;
    filterbank bank(source);
    // One block more than there are taps, so the impulse is also seen to leave the history after
    // the last tap.
    std::vector<qmf_block> in(kHybridTaps + 1);
    std::memset(in.data(), 0, in.size() * sizeof(qmf_block));
    // Parts run Re and Im of band 0, then band 1, then band 2, so part 5 is Im of band 2.
    const int band = c.part / 2;
    (c.part % 2 == 0 ? in[0].re : in[0].im)[band][0] = 1.5;
    const std::vector<hybrid_block> out = split_blocks(bank, evaluation_order::binaural, in);
    for (std::size_t b = 0; b < out.size(); ++b) {
      // The impulse sits in block 0, so it meets tap t in output block t, where 2.0 * 1.5 gives
      // 3.0.
      const double expected = b == static_cast<std::size_t>(c.tap) ? 3.0 : 0.0;
      const complex_value v = out[b].band[0][c.subband];
      EXPECT_EQ(c.output_part == 0 ? v.re : v.im, expected) << "part " << c.part << " block " << b;
      EXPECT_EQ(c.output_part == 0 ? v.im : v.re, 0.0);
    }
  }
}

TEST(BandMap, PartsSelectImaginaryForAnyNonZeroValueAndTargetsAdd) {
  kernel_tables source;
  // The part -1 also has to select the imaginary side, as the value 1 does. The first two entries
  // share a target and must add up.
  source.band_map_indices = {5, 5, 2, -1,   // Im of band 5 -> Im of 2
                             10, 0, 2, -1,  // Re of band 10 also -> Im of 2
                             76, 0, 63, 1,  // Re of band 76 -> Im of 63
                             0, 0, 0, 0};
  source.band_map_weights = {2.0, -1.0, 0.5, 3.0};
  filterbank bank(source);
  ear_hybrid in{};
  for (int e = 0; e < kEars; ++e) {
    // The 100.0 is in the part that no entry selects, so reading the wrong side gives a result far
    // off.
    in.band[e][5] = {100.0, 1.0 + e};
    in.band[e][10] = {0.25 * (e + 1), 100.0};
    in.band[e][76] = {8.0 + e, 100.0};
    in.band[e][0] = {1.0, 100.0};
  }
  // Left uninitialised: the map itself has to write zeros to the bands that no entry targets.
  ear_qmf out;
  band_map(*bank.kernels, &in, 1, &out);
  for (int e = 0; e < kEars; ++e) {
    for (int k = 0; k < kQmfBands; ++k) {
      const complex_value v = out.band[e][k];
      // For ear 0, band 2 gives 2.0 - 0.25 = 1.75 and band 63 gives 0.5 * 8.0 = 4.0. For ear 1
      // they are 3.5 and 4.5.
      const double im = k == 2 ? 2.0 * (1.0 + e) - 0.25 * (e + 1) : k == 63 ? 0.5 * (8.0 + e) : 0.0;
      EXPECT_EQ(v.re, k == 0 ? 3.0 : 0.0) << k;
      EXPECT_EQ(v.im, im) << k;
    }
  }
}

TEST(KernelCopy, RefusesMissingTablesAndOutOfRangeBandsWithNothingChanged) {
  std::mt19937_64 rng(2);
  kernel_tables good = random_tables(rng);
  good.band_map_indices = {1, 0, 1, 0, 2, 0, 2, 0};
  good.band_map_weights = {1.0, 2.0};
  filterbank bank(good);
  // Snapshots of the accepted tables, against which the kernels are compared after all the
  // refusals.
  const std::vector<double> window_before(bank.kernels->analysis_window,
                                          bank.kernels->analysis_window + kAnalysisWindowSize);
  const std::vector<double> matrix_before(&bank.kernels->synthesis_tiles[0][0][0],
                                          &bank.kernels->synthesis_tiles[0][0][0] + kSynthesisMatrixSize);

  std::vector<kernel_source> refused;
  // Six of the rounds null one pointer each. The remaining one, marked by a null slot in the list,
  // sets the entry count to 0.
  for (int missing = 0; missing < 7; ++missing) {
    kernel_source s = good.source();
    const void** pointers[] = {reinterpret_cast<const void**>(&s.analysis_window),
                               reinterpret_cast<const void**>(&s.hybrid_filter),
                               reinterpret_cast<const void**>(&s.band_map_indices),
                               reinterpret_cast<const void**>(&s.band_map_weights),
                               nullptr,
                               reinterpret_cast<const void**>(&s.synthesis_matrix),
                               reinterpret_cast<const void**>(&s.synthesis_window)};
    if (pointers[missing] != nullptr) *pointers[missing] = nullptr;
    else s.band_map_count = 0;
    refused.push_back(s);
  }
  // Source bands end at 76 and target bands at 63, so 77, 64 and negative values are out of range.
  // In the last case the first entry is valid and the second is not, so every entry has to be
  // checked before anything is written.
  const std::vector<std::vector<int16_t>> bad_entries = {
      {77, 0, 0, 0}, {-1, 0, 0, 0}, {0, 0, 64, 0}, {0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, -32768, 0}};
  for (const std::vector<int16_t>& entries : bad_entries) {
    kernel_source s = good.source();
    s.band_map_indices = entries.data();
    // The weights are still those of the good tables; there are two of them, enough for the
    // longest list here.
    s.band_map_count = static_cast<uint32_t>(entries.size() / 4);
    EXPECT_EQ(copy_kernels(*bank.kernels, s), kernel_copy_status::invalid);
  }
  for (const kernel_source& s : refused) EXPECT_EQ(copy_kernels(*bank.kernels, s), kernel_copy_status::invalid);
  // The count and the second weight are those of the good map, which a half-finished copy could
  // have replaced.
  EXPECT_EQ(bank.kernels->band_map_count, 2u);
  EXPECT_EQ(bank.kernels->band_map[1].weight, 2.0);
  EXPECT_EQ(std::memcmp(window_before.data(), bank.kernels->analysis_window, sizeof bank.kernels->analysis_window), 0);
  EXPECT_EQ(std::memcmp(matrix_before.data(), bank.kernels->synthesis_tiles, sizeof bank.kernels->synthesis_tiles), 0);
}

TEST(QmfSynthesis, FirstMatrixEntryAndWindowTapPassTheRealPartOfBandZero) {
  kernel_tables source;
  // Row 0, column 0 reads Re of band 0, and window entry 0 belongs to sample 0, age 0, component
  // 0. Together they pass one value to the first sample.
  source.synthesis_matrix[0] = 1.0;
  source.synthesis_window[0] = 1.0;
  filterbank bank(source);
  ear_qmf in{};
  in.band[0][0] = {0.75, -3.0};
  in.band[1][0] = {-1.25, 5.0};
  // Should have no effect, since the matrix does not read band 1.
  in.band[0][1] = {9.0, 9.0};
  ear_samples out[2];
  ear_qmf silent{};
  // The silent second block shows whether anything of the first is still heard.
  const ear_qmf blocks[2] = {in, silent};
  qmf_synthesis(*bank.kernels, *bank.state, blocks, 2, out);
  for (int e = 0; e < kEars; ++e) {
    for (int n = 0; n < kBlock; ++n) {
      EXPECT_EQ(out[0].sample[e][n], n == 0 ? in.band[e][0].re : 0.0);
      EXPECT_EQ(out[1].sample[e][n], 0.0);  // window age 0 only: nothing carries over
    }
  }
}

// W[40n + 4s + q] reads component q of row 4n + q from the block of age s.
TEST(QmfSynthesis, WindowIndexingFollowsSampleAgeAndComponent) {
  const int n = 13;
  const int s = 7;
  const int q = 2;
  const int c = 5;  // Re of band 2
  kernel_tables source;
  // Columns alternate between the real and imaginary part of each band, so column 5 takes the
  // value set below as the imaginary part of band 2. The row is 4 * 13 + 2 = 54.
  source.synthesis_matrix[128 * (4 * n + q) + c] = 2.0;
  source.synthesis_window[40 * n + 4 * s + q] = 0.5;
  filterbank bank(source);
  std::vector<ear_qmf> in(kSynthesisBlocks);
  std::memset(in.data(), 0, in.size() * sizeof(ear_qmf));
  // Set for ear 1 alone, so ear 0 must remain silent throughout.
  in[0].band[1][c / 2].im = 3.0;
  for (int b = 0; b < kSynthesisBlocks; ++b) {
    ear_samples out;
    qmf_synthesis(*bank.kernels, *bank.state, &in[b], 1, &out);
    for (int m = 0; m < kBlock; ++m) {
      EXPECT_EQ(out.sample[0][m], 0.0);
      // Block 0 reaches age 7 in call 7, where sample 13 receives 3.0 * 2.0 * 0.5 = 3.0. Before
      // and after that, and in every other sample, the output is zero.
      EXPECT_EQ(out.sample[1][m], (b == s && m == n) ? 3.0 : 0.0) << "block " << b << " sample " << m;
    }
  }
}

}  // namespace
}  // namespace tavr::subband
