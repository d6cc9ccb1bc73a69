/*
 * Creates, configures and resets the engine that the render pass runs on. Kernels, field and room
 * are configured separately, each setting its own flag, and each success ends in full_reset, which
 * clears the signal state and returns the sources to their defaults. The field and room functions
 * check their arguments and obtain storage in local vectors before they touch the engine, so a
 * refusal or failed allocation changes only the recorded error. The field also decides the ring
 * size, which band_histories and ring_slots must always share.
 */
#include "sofa/sofa_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "frame/boundary.h"
#include "frame/finite.h"
#include "frame/processor_features.h"
#include "sofa/source_update.h"

namespace tavr::sofa {
namespace {

// The render pass hands the same scratch buffers to the subband functions, so both sets of sizes
// must agree.
static_assert(kBlock == subband::kBlock && kChannels == subband::kChannels &&
              kEars == subband::kEars && kHybridBands == subband::kHybridBands &&
              kQmfBands == subband::kQmfBands && kMaxBlocks == subband::kMaxBlocks);

// The cast comes before the product, which could otherwise wrap in 32 bits for a large ring.
std::size_t band_history_size(uint32_t ring_slots) {
  return static_cast<std::size_t>(kSources) * ring_slots;
}

// Paths, crossfade and send ramp go back together, so no fade position outlives the lists it
// belonged to. The source ends up active at (0, 1, 0) with gain 1 and a silent send.
void reset_source(sofa_source& source) {
  source.position[0] = 0.0;
  source.position[1] = 1.0;
  source.position[2] = 0.0;
  source.distance_mode = 1;
  source.gain = 1.0;
  source.active = 1;
  source.lfe = 0;
  source.current_paths.clear();
  source.pending_paths.clear();
  source.has_built_key = false;
  source.crossfade_position = 0;
  source.crossfade_blocks = 0;
  source.send_gain = 0.0;
  source.send_gain_start = 0.0;
  source.send_gain_target = 0.0;
  source.send_ramp_position = 0;
  source.send_ramp_length = 0;
}

// Zeroes the contents but keeps the line lengths, which configure_room sets.
void reset_late_reverb(late_reverb_state& late) {
  for (auto& line : late.fdn_lines) std::fill(line.begin(), line.end(), 0.0);
  std::fill(std::begin(late.fdn_positions), std::end(late.fdn_positions), 0u);
  std::fill(std::begin(late.fdn_lowpass), std::end(late.fdn_lowpass), 0.0);
  for (auto& line : late.diffuser_lines) std::fill(line.begin(), line.end(), 0.0);
  std::fill(std::begin(late.diffuser_positions), std::end(late.diffuser_positions), 0u);
  std::memset(late.alignment_line, 0, sizeof late.alignment_line);
  late.alignment_position = 0;
}

// Everything but the filterbank histories; the band histories already have
// ring_slots slots, since only a configuration changes that size.
void reset_state(sofa_engine& engine) {
  // After every reset the next output loses its first 961 frames again.
  engine.latency_remaining = kLatencyFrames;
  engine.samples_processed = 0;
  engine.blocks_processed = 0;
  engine.ring_write_slot = 0;
  std::fill(engine.band_histories.begin(), engine.band_histories.end(), band_values{});
  for (sofa_source& source : engine.sources) reset_source(source);
  reset_late_reverb(engine.late);
  engine.error.clear();
}

// Runs allocate(); a failed allocation records the storage message and yields false.
template <class Allocate>
bool obtain_storage(sofa_engine& engine, Allocate&& allocate) {
  // Catches everything, since a vector can throw for an excessive length as well as for exhausted
  // memory.
  try {
    allocate();
    return true;
  } catch (...) {
    engine.error.set(kStorageError);
    return false;
  }
}

}  // namespace

// Returns null when the engine object itself cannot be allocated. Until release the unique_ptr
// owns it, so an exception in a later step frees it.
sofa_engine* create_engine() {
  std::unique_ptr<sofa_engine> engine(new (std::nothrow) sofa_engine);
  if (!engine) return nullptr;
  engine->wide_vectors = processor_has_avx2();
  engine->weight_scales = sh_weight_scales();
  subband::build_fft_tables(engine->fft);
  engine->filterbank.reset();
  // Must come before reset_state, which only fills the slots that already exist.
  engine->band_histories.assign(band_history_size(engine->ring_slots), band_values{});
  reset_state(*engine);
  return engine.release();
}

void destroy_engine(sofa_engine* engine) { delete engine; }

// Keeps the configuration, its flags and the ring size. Source positions, gains and modes are
// lost, so a caller has to set them again after any successful configuration.
void full_reset(sofa_engine& engine) {
  engine.filterbank.reset();
  reset_state(engine);
}

// A failed load returns before the flag and the reset, so the running signal state is kept.
int32_t configure_kernels(sofa_engine& engine, const subband::kernel_source& source) {
  if (subband::load_kernels(engine.kernels, source, engine.error, kKernelConfigurationError,
                            kStorageError) != kSuccess) {
    return kFailure;
  }
  engine.kernels_configured = true;
  full_reset(engine);
  return kSuccess;
}

// Gives the slots needed for the larger of the two ear maxima, in samples, or 0 if no usable size
// results. Maxima of 100 and 130 give ceil(130 / 64) = 3, so 259 slots.
uint32_t ring_slots_for(const double* delay_limits) {
  const double ear0_maximum = delay_limits[1];
  const double ear1_maximum = delay_limits[3];
  // A NaN in either comparison operand falls back to ear 0.
  const double maximum = ear1_maximum > ear0_maximum ? ear1_maximum : ear0_maximum;
  if (!is_finite(maximum)) return 0;
  const double slots = std::ceil(maximum / kBlock) + kBaseRingSlots;
  // The upper bound keeps the later cast to int32_t in range. A negative maximum is accepted while
  // at least one slot remains: -128 gives 254.
  if (!(slots >= 1.0) || slots > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<uint32_t>(slots);
}

int32_t configure_field(sofa_engine& engine, const field_arguments& a) {
  if (a.hrtf_coefficients == nullptr || a.delay_coefficients == nullptr ||
      a.delay_limits == nullptr || a.band_frequencies == nullptr ||
      !is_finite(a.reference_distance) || a.reference_distance <= 0.0) {
    return refuse(engine.error, kFieldConfigurationError);
  }
  const uint32_t ring_slots = ring_slots_for(a.delay_limits);
  if (ring_slots == 0) return refuse(engine.error, kFieldConfigurationError);
  // With an unchanged size the existing storage stays and full_reset zeroes it, so nothing is
  // allocated.
  if (ring_slots != engine.ring_slots) {
    std::vector<band_values> band_histories;
    if (!obtain_storage(engine, [&] {
          band_histories.assign(band_history_size(ring_slots), band_values{});
        })) {
      return kFailure;
    }
    // Nothing after this swap can fail, so ring_slots below is sure to follow the new size before
    // full_reset runs.
    engine.band_histories.swap(band_histories);
  }
  field_config& f = engine.field;
  std::memcpy(f.hrtf_coefficients, a.hrtf_coefficients, sizeof f.hrtf_coefficients);
  std::memcpy(f.delay_coefficients, a.delay_coefficients, sizeof f.delay_coefficients);
  std::memcpy(f.delay_limits, a.delay_limits, sizeof f.delay_limits);
  std::memcpy(f.band_frequencies, a.band_frequencies, sizeof f.band_frequencies);
  f.reference_distance = a.reference_distance;
  // Both operands are made signed first because the ring may be smaller than the base: 254 slots
  // give -2.
  f.extra_ring_blocks = static_cast<int32_t>(ring_slots) - static_cast<int32_t>(kBaseRingSlots);
  engine.ring_slots = ring_slots;
  engine.field_configured = true;
  full_reset(engine);
  return kSuccess;
}

int32_t configure_room(sofa_engine& engine, const room_arguments& a) {
  // The speed and damping tests are written as negated conditions so that a NaN, which fails every
  // comparison, is refused too.
  if (a.room_size == nullptr || a.listener_position == nullptr || a.wall_reflectance == nullptr ||
      a.fdn_delays == nullptr || a.fdn_gains == nullptr || a.diffuser_delays == nullptr ||
      a.diffuser_gains == nullptr || !(a.speed_of_sound > 0.0) ||
      !(a.late_damping >= 0.0 && a.late_damping < 1.0)) {
    return refuse(engine.error, kRoomConfigurationError);
  }
  const bool late_reverb = a.late_reverb != 0;
  // With late reverberation off, zero delays are accepted and give empty lines.
  if (late_reverb) {
    // The reverberator advances its positions modulo these lengths.
    if (std::find(a.fdn_delays, a.fdn_delays + kFdnLines, 0u) != a.fdn_delays + kFdnLines ||
        std::find(a.diffuser_delays, a.diffuser_delays + kDiffusers, 0u) !=
            a.diffuser_delays + kDiffusers) {
      return refuse(engine.error, kRoomConfigurationError);
    }
  }
  // Built aside and swapped in at the end, so a failed allocation leaves the old room and its
  // lines in use.
  std::vector<double> fdn_lines[kFdnLines];
  std::vector<double> diffuser_lines[kDiffusers];
  if (!obtain_storage(engine, [&] {
        for (int i = 0; i < kFdnLines; ++i) fdn_lines[i].assign(a.fdn_delays[i], 0.0);
        for (int i = 0; i < kDiffusers; ++i) diffuser_lines[i].assign(a.diffuser_delays[i], 0.0);
      })) {
    return kFailure;
  }
  room_config& r = engine.room;
  std::copy_n(a.room_size, 3, r.room_size);
  std::copy_n(a.listener_position, 3, r.listener_position);
  std::copy_n(a.wall_reflectance, kWalls, r.wall_reflectance);
  r.speed_of_sound = a.speed_of_sound;
  std::copy_n(a.fdn_delays, kFdnLines, r.fdn_delays);
  std::copy_n(a.fdn_gains, kFdnLines, r.fdn_gains);
  r.late_damping = a.late_damping;
  r.late_gain = a.late_gain;
  std::copy_n(a.diffuser_delays, kDiffusers, r.diffuser_delays);
  std::copy_n(a.diffuser_gains, kDiffusers, r.diffuser_gains);
  r.image_sources = a.image_sources != 0;
  r.late_reverb = late_reverb;
  // The swaps must precede full_reset, which returns the positions to 0: a position of 900 from an
  // old line would lie outside a new one of 500.
  for (int i = 0; i < kFdnLines; ++i) engine.late.fdn_lines[i].swap(fdn_lines[i]);
  for (int i = 0; i < kDiffusers; ++i) engine.late.diffuser_lines[i].swap(diffuser_lines[i]);
  engine.room_configured = true;
  full_reset(engine);
  return kSuccess;
}

}  // namespace tavr::sofa
