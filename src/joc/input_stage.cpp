// Input stage work item: gain ramp, pre-analysis delay and analysis of one channel.
#include "joc/input_stage.h"

#include <cstring>

#include "joc/filter_bank.h"
#include "joc/frame_stages.h"

namespace tavr::joc {
namespace {

constexpr int kRampSamples = 256;
constexpr float kRampStep = 0.00390625f;  // 1/256
constexpr int kHistoryBlocks = kAnalysisHistory / kSlotSamples;

// Channels 0 to 2 wait 640 samples here; 3 and 4 wait in the spectral domain instead.
void delay_input(float delay_line[kPreAnalysisDelay], const float* gained, float* delayed) {
  std::memcpy(delayed, delay_line, sizeof(float) * kPreAnalysisDelay);
  std::memcpy(delayed + kPreAnalysisDelay, gained,
              sizeof(float) * (kFrameSamples - kPreAnalysisDelay));
  std::memcpy(delay_line, gained + kFrameSamples - kPreAnalysisDelay,
              sizeof(float) * kPreAnalysisDelay);
}

// The stored history keeps its blocks most recent first; the frame is read in time order.
void load_history(const double history[kAnalysisHistory], double* samples) {
  for (int block = 0; block < kHistoryBlocks; ++block) {
    std::memcpy(samples + kSlotSamples * (kHistoryBlocks - 1 - block),
                history + kSlotSamples * block, sizeof(double) * kSlotSamples);
  }
}

void store_history(const double* samples, double history[kAnalysisHistory]) {
  const double* newest = samples + kAnalysisSpan - kSlotSamples;
  for (int block = 0; block < kHistoryBlocks; ++block) {
    std::memcpy(history + kSlotSamples * block, newest - kSlotSamples * block,
                sizeof(double) * kSlotSamples);
  }
}

}  // namespace

// The ramp runs in single precision, exactly as the gain is applied.
void apply_input_gain(const float* pcm, float start, float target, float* gained) {
  const float step = (target - start) * kRampStep;
  const int ramp_end = start != target ? kRampSamples : 0;
  for (int n = 0; n < ramp_end; ++n) gained[n] = pcm[n] * (static_cast<float>(n) * step + start);
  for (int n = ramp_end; n < kFrameSamples; ++n) gained[n] = pcm[n] * target;
}

void analyse_input_channel(renderer_engine& engine, int channel) {
  const frame_parameters& frame = engine.frame;
  signal_state& state = engine.state;
  float gained[kFrameSamples];
  apply_input_gain(frame.input + channel * kFrameSamples, frame.ramp_start_gain,
                   frame.ramp_target_gain, gained);
  const float* conditioned = gained;
  float delayed[kFrameSamples];
  if (channel < kDelayedInputChannels) {
    delay_input(state.input_delay[channel], gained, delayed);
    conditioned = delayed;
  }
  double samples[kAnalysisSpan];
  load_history(state.analysis_history[channel], samples);
  for (int n = 0; n < kFrameSamples; ++n) samples[kAnalysisHistory + n] = conditioned[n];
  analyse_frame(samples, engine.tables, state.input_spectra[channel]);
  store_history(samples, state.analysis_history[channel]);
}

}  // namespace tavr::joc
