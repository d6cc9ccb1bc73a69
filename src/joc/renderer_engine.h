// The JOC object renderer's engine object: worker pool, frame parameters,
// signal state and constant tables of one stream.
#pragma once

#include <cstdint>

#include "frame/last_error.h"
#include "joc/joc_constants.h"
#include "joc/worker_pool.h"

namespace tavr::joc {

struct complex_value {
  double re;
  double im;
};

// One band's 24 slots, real and imaginary parts apart so that consecutive
// slots line up for vector code.
struct band_slots {
  double re[kSlotsPerFrame];
  double im[kSlotsPerFrame];
};

// All bands of one channel or object for one frame.
using frame_spectrum = band_slots[kBands];

// Per channel state of the phase-shift filter of input channels 3 and 4.
struct phase_shift_state {
  complex_value slot_delay[10][kBands];  // row 0 is the oldest slot
  complex_value band0_history[20];       // oldest first
};

// What the input stage carries from one frame to the next. The slot ranges of
// a channel run at the same time and several of them read this, so a frame
// reads one of two sets while the channel's last range writes the other.
struct input_history {
  double analysis[kInputChannels][kAnalysisHistory];
  float delay[kDelayedInputChannels][kPreAnalysisDelay];
};
inline constexpr int kInputHistorySets = 2;

// Everything reset returns to silence; trivially copyable so that reset is one
// fill. What different work items write starts on a cache line of its own, and
// the arrays the kernels read in whole vectors start on cache lines, so that
// no eight-lane load straddles two.
struct signal_state {
  alignas(64) input_history input_histories[kInputHistorySets];
  uint8_t next_input_history;  // the set the next frame reads
  float previous_gain;
  alignas(64) phase_shift_state phase_shift[2];
  alignas(64) double lfe_delay[kLfeDelay];
  alignas(64) double previous_coefficients[kObjectSlots][kInputChannels][kBands];
  alignas(64) double synthesis_history[kObjectSlots][kSynthesisHistory];
  alignas(64) frame_spectrum input_spectra[kInputChannels];
};

// Which forms of the lane kernels the processor runs; all give the same bits.
enum class kernel_form : uint8_t { baseline, avx2, avx512 };

// Filled once by create, never changed.
struct constant_tables {
  uint8_t bit_reversal[64];
  complex_value twiddles[32];
  double half_sine[64];
  double half_cosine[64];
  kernel_form kernels;
};

// What one process call hands to the work items.
struct frame_parameters {
  const float* input = nullptr;
  uint8_t input_history = 0;  // the set of signal_state::input_histories this frame reads
  float ramp_start_gain = kDefaultGain;
  float ramp_target_gain = kDefaultGain;
  const uint8_t* num_bands = nullptr;
  const uint8_t* n_dpoints = nullptr;
  const uint8_t* slope_idx = nullptr;
  const uint8_t* offset_ts = nullptr;
  const double* matrix = nullptr;
  double clip_gain = 1.0;
  float output_scale = 1.0f;
  float* output = nullptr;
};

struct alignas(64) renderer_engine {
  worker_pool pool;
  frame_parameters frame;
  signal_state state;
  constant_tables tables;
  last_error error;
};

// Fills the constant tables (create).
void fill_constant_tables(constant_tables& tables);
// Zeroes the signal state and sets the previous gain to its default (create, reset).
void reset_signal_state(renderer_engine& engine);
// One work item of a stage: an input channel or a slot range of one, or an object slot.
void run_work_item(renderer_engine& engine, work_stage stage, int32_t item);

}  // namespace tavr::joc
