// The SOFA binaural renderer's engine object: configuration copies, timing,
// band histories, the 16 sources and the late reverberator of one stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "frame/last_error.h"
#include "sofa/sofa_constants.h"
#include "subband/subband_filterbank.h"

namespace tavr::sofa {

using subband::complex_value;

// Band arrays are padded to whole groups of eight bands, so that the lanes of
// the path rendering run over every band without a scalar tail. The padding
// holds zeros from construction and reset, and no output reads what is
// computed there.
inline constexpr int kPaddedBands = (kHybridBands + 7) / 8 * 8;

using subband::kCacheLine;

// 77 complex band values with the real and imaginary parts apart, so that
// rendering runs across bands. On a cache line, so that no load or store of
// a band group straddles two lines.
struct alignas(kCacheLine) band_values {
  double re[kPaddedBands];
  double im[kPaddedBands];
};

// One propagation path: a whole-block delay and 77 complex band gains per ear.
struct sofa_path {
  int32_t delay_blocks[kEars];
  band_values filters[kEars];
};

// Fixed capacity, so that updates and crossfades never allocate.
struct path_list {
  std::array<sofa_path, kMaxPaths> paths;
  int32_t count = 0;

  bool empty() const { return count == 0; }
  void clear() { count = 0; }
  void push_back(const sofa_path& path) { paths[count++] = path; }
  void assign(const path_list& other) {
    for (int32_t i = 0; i < other.count; ++i) paths[i] = other.paths[i];
    count = other.count;
  }
};

// What the newest path list of a source was built from. An update that
// brings the same values gets the same list, so it copies the list in force
// instead of building it again. Positions and gains compare bit for bit: a
// negative zero points elsewhere than a positive one.
struct path_key {
  double position[3];
  uint32_t distance_mode;
  double gain;  // zero for an inactive source
  int32_t lfe;
};

struct sofa_source {
  double position[3];
  int32_t distance_mode;
  double gain;
  int32_t active;
  int32_t lfe;
  path_list current_paths;
  path_list pending_paths;
  int32_t crossfade_position;
  int32_t crossfade_blocks;
  double send_gain;
  double send_gain_start;
  double send_gain_target;
  int64_t send_ramp_position;
  int64_t send_ramp_length;
  // The key of the newest list: pending_paths while a crossfade runs, else
  // current_paths. Cleared with the lists.
  bool has_built_key;
  path_key built_key;
};

// The first factor of every spherical-harmonic weight: its normalisation,
// times sqrt(2) for the terms of nonzero order.
struct sh_scales {
  double term[kShTerms];
};

struct field_config {
  alignas(kCacheLine) complex_value hrtf_coefficients[kShTerms][kEars][kHybridBands];
  double delay_coefficients[kShTerms][kEars];
  double delay_limits[kDelayLimits];
  double band_frequencies[kHybridBands];
  double reference_distance;
  int32_t extra_ring_blocks;
};

struct room_config {
  double room_size[3];
  double listener_position[3];
  double wall_reflectance[kWalls];
  double speed_of_sound;
  uint32_t fdn_delays[kFdnLines];
  double fdn_gains[kFdnLines];
  double late_damping;
  double late_gain;
  uint32_t diffuser_delays[kDiffusers];
  double diffuser_gains[kDiffusers];
  bool image_sources;
  bool late_reverb;
};

struct late_reverb_state {
  std::vector<double> fdn_lines[kFdnLines];
  uint32_t fdn_positions[kFdnLines];
  double fdn_lowpass[kFdnLines];
  std::vector<double> diffuser_lines[kDiffusers];
  uint32_t diffuser_positions[kDiffusers];
  double alignment_line[kLatencyFrames][kEars];
  uint32_t alignment_position;
};

// One block's band sums of one ear, padded as the band values are: from a
// 64-byte boundary no load or store of the sums straddles two cache lines.
// The padding is never read.
struct band_sums {
  double re[kPaddedBands];
  double im[kPaddedBands];
};

struct band_accumulators {
  band_sums ear[kEars];
};

inline constexpr int kMapLanes = kMaxBlocks * kEars;

enum class lane_form : uint8_t { portable, avx2, avx512 };

// Per-call buffers, sized for the largest call so that processing never allocates.
struct render_scratch {
  alignas(kCacheLine) subband::qmf_block qmf[kMaxBlocks];
  alignas(kCacheLine) subband::hybrid_block hybrid[kMaxBlocks];
  // The band accumulators of the blocks, placed on a cache line inside this
  // storage. Aligning the whole engine instead moves all its other buffers,
  // which was measured to slow the filter-bank stages.
  unsigned char accumulator_storage[sizeof(band_accumulators) * kMaxBlocks + kCacheLine];
  const band_accumulators* accumulators() const {
    const auto address = reinterpret_cast<std::uintptr_t>(accumulator_storage);
    return reinterpret_cast<const band_accumulators*>((address + kCacheLine - 1) &
                                                      ~std::uintptr_t{kCacheLine - 1});
  }
  band_accumulators* accumulators() {
    return const_cast<band_accumulators*>(std::as_const(*this).accumulators());
  }
  // The band map's values with one lane per block and ear (lane 2b + e):
  // the accumulated hybrid bands, and the QMF bands they make.
  alignas(kCacheLine) double map_sources[kHybridBands][2][kMapLanes];
  alignas(kCacheLine) double map_targets[subband::kQmfBands][2][kMapLanes];
  alignas(kCacheLine) subband::ear_qmf ear_bands[kMaxBlocks];
  alignas(kCacheLine) subband::ear_samples synthesis[kMaxBlocks];
  double staging[kMaxFrames][kEars];
  double zero_input[kMaxFrames * kChannels];  // always zero
  double send[kMaxFrames];
  double diffused[kMaxFrames];
  double late_output[kMaxFrames][kEars];
};

struct sofa_engine {
  subband::filterbank_kernels kernels;
  subband::fft_tables fft;
  subband::filterbank_state filterbank;
  bool kernels_configured = false;
  bool field_configured = false;
  bool room_configured = false;
  field_config field{};
  room_config room{};

  uint32_t latency_remaining = kLatencyFrames;
  uint64_t samples_processed = 0;
  uint64_t blocks_processed = 0;
  uint32_t ring_slots = kBaseRingSlots;
  uint32_t ring_write_slot = 0;

  // Source-major: source s, slot r at s * ring_slots + r.
  std::vector<band_values> band_histories;
  std::array<sofa_source, kSources> sources;
  late_reverb_state late{};
  render_scratch scratch{};

  last_error error;
  bool wide_vectors = false;  // the processor runs the avx2 forms
  sh_scales weight_scales{};  // made at create

  bool configured() const { return kernels_configured && field_configured && room_configured; }
  // The form every lane kernel runs in: AVX-512 where the filterbank runs
  // its eight-lane forms, AVX2 where the processor has it, portable otherwise.
  lane_form kernel_form() const {
    if (!wide_vectors) return lane_form::portable;
    return filterbank.lane_width == subband::kWideLanes ? lane_form::avx512 : lane_form::avx2;
  }
  band_values* band_history(int source, uint32_t slot) {
    return band_histories.data() + static_cast<std::size_t>(source) * ring_slots + slot;
  }
  // The ring slot `blocks` (0 to ring_slots) after `slot`.
  uint32_t slot_after(uint32_t slot, int blocks) const {
    const uint32_t next = slot + static_cast<uint32_t>(blocks);
    return next >= ring_slots ? next - ring_slots : next;
  }
};

inline constexpr const char* kKernelConfigurationError = "invalid sofa binaural kernel configuration";
inline constexpr const char* kFieldConfigurationError = "invalid sofa binaural field configuration";
inline constexpr const char* kRoomConfigurationError = "invalid sofa binaural room configuration";
inline constexpr const char* kStorageError = "sofa binaural storage could not be allocated";
inline constexpr const char* kNotConfiguredError = "sofa binaural renderer is not configured";

struct field_arguments {
  const double* hrtf_coefficients;
  const double* delay_coefficients;
  const double* delay_limits;
  const double* band_frequencies;
  double reference_distance;
};

struct room_arguments {
  const double* room_size;
  const double* listener_position;
  const double* wall_reflectance;
  double speed_of_sound;
  const uint32_t* fdn_delays;
  const double* fdn_gains;
  double late_damping;
  double late_gain;
  const uint32_t* diffuser_delays;
  const double* diffuser_gains;
  int32_t image_sources;
  int32_t late_reverb;
};

// Null when the engine object or its first band histories cannot be allocated.
sofa_engine* create_engine();
void destroy_engine(sofa_engine* engine);
// The reset export: never allocates, never fails.
void full_reset(sofa_engine& engine);

// Each returns 0, or -1 with a message and nothing changed.
int32_t configure_kernels(sofa_engine& engine, const subband::kernel_source& source);
int32_t configure_field(sofa_engine& engine, const field_arguments& args);
int32_t configure_room(sofa_engine& engine, const room_arguments& args);

// The ring size a field's delay limits ask for, or 0 when they give no usable ring.
uint32_t ring_slots_for(const double* delay_limits);

}  // namespace tavr::sofa
