// Hybrid split: QMF bands 0..2 become 16 hybrid subbands through a 13-tap
// filter; bands 3..63 pass through a 6-block delay line to stay in step.
#include <array>
#include <cstring>

#include "binaural/lanes.h"
#include "binaural/subband_filterbank.h"

namespace tavr::subband {

namespace {

constexpr int kTerms = kHybridTaps * kSplitParts;
constexpr int kPartStride = kHybridTaps * kHybridSubbands * 2;  // 416
constexpr int kTapStride = kHybridSubbands * 2;                 // 32

struct hybrid_term {
  int tap;
  int part;
};
using term_sequence = std::array<hybrid_term, kTerms>;

// The binaural engine sums tap by tap and, within a tap, part by part; the sofa
// engine part by part and, within a part, tap by tap. This is the only difference.
constexpr term_sequence make_terms(evaluation_order order) {
  term_sequence terms{};
  int next = 0;
  for (int outer = 0; outer < (order == evaluation_order::binaural ? kHybridTaps : kSplitParts); ++outer) {
    for (int inner = 0; inner < (order == evaluation_order::binaural ? kSplitParts : kHybridTaps); ++inner) {
      terms[next++] = order == evaluation_order::binaural ? hybrid_term{outer, inner}
                                                          : hybrid_term{inner, outer};
    }
  }
  return terms;
}

constexpr term_sequence kBinauralTerms = make_terms(evaluation_order::binaural);
constexpr term_sequence kSofaTerms = make_terms(evaluation_order::sofa);

const term_sequence& terms_for(evaluation_order order) {
  return order == evaluation_order::binaural ? kBinauralTerms : kSofaTerms;
}

int age_slot(int newest, int age) { return (newest - age + kHybridTaps) % kHybridTaps; }

// s0..s5 = Re X[0], Im X[0], Re X[1], Im X[1], Re X[2], Im X[2] become age 0.
void push_split_bands(filterbank_state& state, const qmf_block& in) {
  state.hybrid_newest = (state.hybrid_newest + 1) % kHybridTaps;
  double (*parts)[kChannels] = state.hybrid_history[state.hybrid_newest];
  for (int band = 0; band < kSplitBands; ++band) {
    for (int c = 0; c < kChannels; ++c) {
      parts[2 * band][c] = in.re[band][c];
      parts[2 * band + 1][c] = in.im[band][c];
    }
  }
}

// The upper bands leave 6 blocks late: read the oldest slot, then refill it.
// The line keeps each channel's bands in output order, so leaving is one copy.
void pass_upper_bands(filterbank_state& state, const qmf_block& in, hybrid_block& out) {
  const int slot = state.delay_oldest;
  for (int c = 0; c < kChannels; ++c) {
    std::memcpy(&out.band[c][kHybridSubbands], state.delay_line[slot][c], sizeof state.delay_line[slot][c]);
  }
  for (int c = 0; c < kChannels; ++c) {
    complex_value* line = state.delay_line[slot][c];
    for (int m = 0; m < kUpperBands; ++m) line[m] = complex_value{in.re[kSplitBands + m][c], in.im[kSplitBands + m][c]};
  }
  state.delay_oldest = (slot + 1) % kHybridDelay;
}

// Lanes run across the 32 outputs (16 subbands, real and imaginary) of one
// channel: for a fixed part and tap they are 32 consecutive coefficients, and
// the sums land in the output's own interleaved order.
void filter_subbands(const filterbank_kernels& kernels, const term_sequence& terms,
                     const filterbank_state& state, hybrid_block& out) {
  constexpr int kOutputs = 2 * kHybridSubbands;
  constexpr int kOutputLanes = kOutputs / kLaneWidth;
  static_assert(kTapStride == kOutputs);
  const double* parts[kTerms];
  const double* coefficients[kTerms];
  for (int i = 0; i < kTerms; ++i) {
    parts[i] = state.hybrid_history[age_slot(state.hybrid_newest, terms[i].tap)][terms[i].part];
    coefficients[i] = kernels.hybrid_filter + kPartStride * terms[i].part + kTapStride * terms[i].tap;
  }
  for (int c = 0; c < kChannels; ++c) {
    lane4 sum[kOutputLanes] = {};
    for (int i = 0; i < kTerms; ++i) {
      const lane4 s = splat4(parts[i][c]);
      for (int q = 0; q < kOutputLanes; ++q) sum[q] = sum[q] + s * load4(coefficients[i] + kLaneWidth * q);
    }
    double* target = &out.band[c][0].re;
    for (int q = 0; q < kOutputLanes; ++q) store4(target + kLaneWidth * q, sum[q]);
  }
}

void filter_channel_subbands(const filterbank_kernels& kernels, const term_sequence& terms,
                             const filterbank_state& state, int channel, hybrid_block& out) {
  for (int j = 0; j < kHybridSubbands; ++j) {
    double sum_re = 0.0;
    double sum_im = 0.0;
    for (const hybrid_term term : terms) {
      const double s = state.hybrid_history[age_slot(state.hybrid_newest, term.tap)][term.part][channel];
      const int index = kPartStride * term.part + kTapStride * term.tap + 2 * j;
      sum_re = sum_re + s * kernels.hybrid_filter[index];
      sum_im = sum_im + s * kernels.hybrid_filter[index + 1];
    }
    out.band[channel][j] = complex_value{sum_re, sum_im};
  }
}

}  // namespace

TAVR_LANE_KERNEL
void hybrid_split(const filterbank_kernels& kernels, evaluation_order order,
                  filterbank_state& state, const qmf_block* in, int blocks,
                  hybrid_block* out) noexcept {
  const term_sequence& terms = terms_for(order);
  for (int block = 0; block < blocks; ++block) {
    push_split_bands(state, in[block]);
    filter_subbands(kernels, terms, state, out[block]);
    pass_upper_bands(state, in[block], out[block]);
  }
}

namespace scalar {

void hybrid_split(const filterbank_kernels& kernels, evaluation_order order,
                  filterbank_state& state, const qmf_block* in, int blocks,
                  hybrid_block* out) noexcept {
  const term_sequence& terms = terms_for(order);
  for (int block = 0; block < blocks; ++block) {
    push_split_bands(state, in[block]);
    for (int c = 0; c < kChannels; ++c) filter_channel_subbands(kernels, terms, state, c, out[block]);
    pass_upper_bands(state, in[block], out[block]);
  }
}

}  // namespace scalar

}  // namespace tavr::subband
