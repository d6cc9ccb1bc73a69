// The subband filterbank shared by both binaural engines: QMF analysis, hybrid
// split, band map and QMF synthesis over 16 channels and 2 ears.
//
// How an engine uses it (the binaural renderer and the SOFA binaural renderer
// call exactly these functions on their own objects):
//   - embed one `filterbank_kernels`, one `fft_tables` and one `filterbank_state`;
//   - at create: build_fft_tables(tables); state.reset();
//   - configure: load_kernels(kernels, source, error, messages...) checks and
//     copies the caller's tables (copy_kernels); an invalid set (null table,
//     count 0, or a band map band out of range) or missing storage changes
//     nothing and records the engine's own message; on success the engine
//     resets the state;
//   - reset: state.reset();
//   - per call of B = 1..kMaxBlocks blocks, in this order:
//       qmf_analysis(kernels, tables, order, state, input, B, qmf[B]);
//       hybrid_split(kernels, order, state, qmf, B, hybrid[B]);
//       (the engine's own work in the hybrid domain, filling ear_hybrid[B])
//       band_map(kernels, ear_hybrid, B, ear_qmf[B]);
//       qmf_synthesis(kernels, state, ear_qmf, B, samples[B]);
//     where `order` is evaluation_order::binaural or evaluation_order::sofa.
//     The order switch changes only the FFT twiddles and the final combination
//     of the analysis (j(-1)^k U' is formed as a complex product with the
//     half-combination table in both orders), and the term order of the hybrid
//     filter sums; band map and synthesis are the same for both engines.
//     Each transform may equally be called block by block: a stream gives the
//     same values however its blocks are grouped into calls (at most
//     kMaxBlocks per call).
//   - scratch the caller provides: the inter-stage arrays above, sized for its
//     largest call (qmf_block and hybrid_block per block, ear_hybrid, ear_qmf and
//     ear_samples per block). The transforms' own work areas live in the state,
//     so nothing allocates while processing.
// Input frames are 16 interleaved doubles (sample n of channel c at 16n + c).
// Histories are rings indexed by slot, so that blocks of one call never move data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/last_error.h"
#include "frame/processor_features.h"

namespace tavr::subband {

inline constexpr int kBlock = 64;
// The arrays the lane forms load and store whole start on a cache line, so
// that no vector of them straddles two lines.
inline constexpr std::size_t kCacheLine = 64;
inline constexpr int kChannels = 16;
inline constexpr int kEars = 2;
inline constexpr int kQmfBands = 64;
inline constexpr int kHybridBands = 77;
inline constexpr int kHybridSubbands = 16;
inline constexpr int kSplitBands = 3;  // QMF bands 0..2 feed the hybrid filter
inline constexpr int kSplitParts = 2 * kSplitBands;
inline constexpr int kUpperBands = kQmfBands - kSplitBands;  // pass through, delayed
inline constexpr int kAnalysisBlocks = 10;
inline constexpr int kHybridTaps = 13;
inline constexpr int kHybridDelay = 6;  // centre tap of the hybrid filter
inline constexpr int kSynthesisRows = 256;
inline constexpr int kSynthesisColumns = 2 * kQmfBands;
inline constexpr int kSynthesisBlocks = 10;
inline constexpr int kSynthesisComponents = kSynthesisRows / kBlock;  // 4
inline constexpr int kFftSize = 128;
inline constexpr int kFftStages = 7;
inline constexpr int kMaxBlocks = 8;
inline constexpr int kLanes = 4;  // values the transforms handle together
inline constexpr int kFftLanes = kLanes;  // channels per FFT sweep, and table copies
// Lanes of the AVX2 (and baseline) forms and of the AVX-512 forms.
inline constexpr int kNarrowLanes = 4;
inline constexpr int kWideLanes = 8;
inline constexpr int kSynthesisTileRows = 16;  // matrix rows stored together per column
inline constexpr int kSynthesisTiles = kSynthesisRows / kSynthesisTileRows;
// The synthesis forms all matrix outputs of a call before windowing, so its ring
// holds the nine blocks of history and a whole call's new blocks.
inline constexpr int kSynthesisRing = kSynthesisBlocks - 1 + kMaxBlocks;

inline constexpr std::size_t kAnalysisWindowSize = kBlock * kAnalysisBlocks;  // 640
inline constexpr std::size_t kHybridFilterSize =
    kSplitParts * kHybridTaps * kHybridSubbands * 2;  // 2496
inline constexpr std::size_t kSynthesisMatrixSize = kSynthesisRows * kSynthesisColumns;  // 32768
inline constexpr std::size_t kSynthesisWindowSize =
    kBlock * kSynthesisBlocks * kSynthesisComponents;  // 2560

struct complex_value {
  double re;
  double im;
};
// Synthesis reads an ear's 64 band values as 128 reals (Re, Im, Re, Im, ...).
static_assert(sizeof(complex_value) == 2 * sizeof(double));

// The two engines evaluate some of the same formulas in a different order.
enum class evaluation_order { binaural, sofa };

// Indices widened once at configure time; a part of 0 selects the real part,
// anything else the imaginary part. Bands are range-checked by copy_kernels.
struct band_map_entry {
  int32_t source_band;
  int32_t source_part;
  int32_t target_band;
  int32_t target_part;
  double weight;
};

// The caller's tables as the configure-kernels exports receive them.
struct kernel_source {
  const double* analysis_window;
  const double* hybrid_filter;
  const int16_t* band_map_indices;
  const double* band_map_weights;
  uint32_t band_map_count;
  const double* synthesis_matrix;
  const double* synthesis_window;
};

enum class kernel_copy_status { copied, invalid, no_storage };

// The engine's copy of the filterbank kernel set. The synthesis tables are
// kept in the order the transforms walk them; the values are the caller's.
struct filterbank_kernels {
  double analysis_window[kAnalysisWindowSize];  // w[10i + b]
  double hybrid_filter[kHybridFilterSize];      // h[416p + 32t + 2j + r]
  std::unique_ptr<band_map_entry[]> band_map;
  uint32_t band_map_count = 0;
  // M[128r + c] with the rows reordered as [q][n] (r = 4n + q, stored row 64q + n)
  // and cut into tiles of 16 stored rows, each tile column by column.
  alignas(kCacheLine) double synthesis_tiles[kSynthesisTiles][kSynthesisColumns][kSynthesisTileRows];
  // W[40n + 4s + q] stored as [s][q][n].
  alignas(kCacheLine) double synthesis_window[kSynthesisBlocks][kSynthesisComponents][kBlock];
};

// Checks everything first, then copies; on any status but ::copied nothing changed.
kernel_copy_status copy_kernels(filterbank_kernels& kernels, const kernel_source& source) noexcept;

// copy_kernels for a configure call: 0, or -1 with the engine's own message recorded.
int32_t load_kernels(filterbank_kernels& kernels, const kernel_source& source, last_error& error,
                     const char* invalid_message, const char* storage_message) noexcept;

// The FFT's tables, built once at create and never changed.
struct fft_tables {
  uint8_t bit_reversal[kFftSize];
  complex_value pre_twiddle[kBlock];       // A[n]
  complex_value post_twiddle[kBlock];      // B[k]
  complex_value half_combination[kBlock];  // S[k] = j(-1)^k
  // Butterfly factors of stage s (length 2^(s+1)), m = 0..2^s - 1, at [2^s - 1 + m]:
  // advanced by the stage rotation for the binaural order, read from the
  // 128-entry twiddle table for the sofa order.
  complex_value stage_factors[2][kFftSize - 1];

  // The same values, each repeated across the lanes of one FFT sweep, so that
  // the sweeps load them instead of spreading them.
  struct lane_value {
    double re[kFftLanes];
    double im[kFftLanes];
  };
  lane_value stage_factor_lanes[2][kFftSize - 1];
  lane_value pre_twiddle_lanes[kBlock];
  lane_value post_twiddle_lanes[kBlock];
  lane_value half_combination_lanes[kBlock];
};

void build_fft_tables(fft_tables& tables) noexcept;

// QMF band values of the 16 channels of one block, channel innermost so that the
// transforms run across channels.
struct qmf_block {
  double re[kQmfBands][kChannels];
  double im[kQmfBands][kChannels];
};

// Hybrid band values of one block: band b of channel c.
struct hybrid_block {
  complex_value band[kChannels][kHybridBands];
};

// Per block and ear: 77 hybrid band values, 64 QMF band values, 64 samples.
struct ear_hybrid {
  complex_value band[kEars][kHybridBands];
};
struct ear_qmf {
  complex_value band[kEars][kQmfBands];
};
struct ear_samples {
  double sample[kEars][kBlock];
};

// Histories of one stream, plus the work areas of the transforms.
struct filterbank_state {
  alignas(kCacheLine) double analysis_history[kAnalysisBlocks][kBlock][kChannels];  // ring by block
  int analysis_newest = 0;
  alignas(kCacheLine) double hybrid_history[kHybridTaps][kSplitParts][kChannels];  // ring by block
  int hybrid_newest = 0;
  alignas(kCacheLine) complex_value delay_line[kHybridDelay][kChannels][kUpperBands];  // ring by block, output order
  int delay_oldest = 0;
  alignas(kCacheLine) double synthesis_history[kEars][kSynthesisRing][kSynthesisRows];  // ring, rows as [q][n]
  int synthesis_newest = 0;

  // Work areas, meaningless between calls.
  alignas(kCacheLine) double fold[2][kBlock][kChannels];  // u, v
  // The FFTs of u and v for the channels of one sweep (four, or eight in the
  // AVX-512 form): [u, v][point][re, im][channel].
  alignas(kCacheLine) double fft_points[2][kFftSize][2][kWideLanes];

  // Channels (or rows) the analysis, the hybrid split and the synthesis take
  // together: the AVX-512 forms where the processor has them. Fixed at
  // construction; reset leaves it.
  int lane_width = processor_has_avx512() ? kWideLanes : kNarrowLanes;

  void reset() noexcept;
};

// Transforms, each over `blocks` consecutive blocks (1..kMaxBlocks).
void qmf_analysis(const filterbank_kernels& kernels, const fft_tables& tables,
                  evaluation_order order, filterbank_state& state, const double* input,
                  int blocks, qmf_block* out) noexcept;
void hybrid_split(const filterbank_kernels& kernels, evaluation_order order,
                  filterbank_state& state, const qmf_block* in, int blocks,
                  hybrid_block* out) noexcept;
void band_map(const filterbank_kernels& kernels, const ear_hybrid* in, int blocks,
              ear_qmf* out) noexcept;
void qmf_synthesis(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf* in,
                   int blocks, ear_samples* out) noexcept;

// One channel (or ear) at a time, written as the formulas read: the reference
// that the transforms above must match bit for bit.
namespace scalar {
void qmf_analysis(const filterbank_kernels& kernels, const fft_tables& tables,
                  evaluation_order order, filterbank_state& state, const double* input,
                  int blocks, qmf_block* out) noexcept;
void hybrid_split(const filterbank_kernels& kernels, evaluation_order order,
                  filterbank_state& state, const qmf_block* in, int blocks,
                  hybrid_block* out) noexcept;
void qmf_synthesis(const filterbank_kernels& kernels, filterbank_state& state, const ear_qmf* in,
                   int blocks, ear_samples* out) noexcept;
}  // namespace scalar

}  // namespace tavr::subband
