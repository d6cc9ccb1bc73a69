// Input stage work items: gain ramp, pre-analysis delay and analysis of one
// slot range of one channel.
#include "joc/input_stage.h"

#include <algorithm>
#include <cstring>

#include "joc/filter_bank.h"
#include "joc/frame_stages.h"

namespace tavr::joc {
namespace {

constexpr int kRampSamples = 256;
constexpr float kRampStep = 0.00390625f;  // 1/256
constexpr int kHistoryBlocks = kAnalysisHistory / kSlotSamples;
constexpr int kRangeSamples = kSlotsPerInputRange * kSlotSamples;
// A range's slots read their own samples and the history's span before them.
constexpr int kRangeSpan = kRangeSamples + kAnalysisHistory;
// Gained samples from here on wait in the delay line for the next frame.
constexpr int kDelayedFromSample = kFrameSamples - kPreAnalysisDelay;

static_assert(kSlotsPerInputRange % 4 == 0, "ranges are whole lane groups");
static_assert(kRangeSpan >= kAnalysisHistory,
              "the last range holds every sample the next frame's history keeps");

// gained[n - first] = pcm[n] x g(n) for n = first to first + count - 1; the ramp
// runs in single precision, exactly as the gain is applied.
void apply_input_gain_span(const float* pcm, float start, float target, int first, int count,
                           float* gained) {
  const float step = (target - start) * kRampStep;
  const int ramp_end = std::clamp(start != target ? kRampSamples : 0, first, first + count);
  for (int n = first; n < ramp_end; ++n) {
    gained[n - first] = pcm[n] * (static_cast<float>(n) * step + start);
  }
  for (int n = ramp_end; n < first + count; ++n) gained[n - first] = pcm[n] * target;
}

// Conditioned samples n = first to first + count - 1 of the frame, as doubles:
// gained, and for channels 0 to 2 delayed by 640 samples (3 and 4 wait in the
// spectral domain instead).
void condition_samples(const frame_parameters& frame, const input_history& history, int channel,
                       int first, int count, double* samples) {
  const float* pcm = frame.input + channel * kFrameSamples;
  float gained[kRangeSpan];
  if (channel >= kDelayedInputChannels) {
    apply_input_gain_span(pcm, frame.ramp_start_gain, frame.ramp_target_gain, first, count,
                          gained);
    for (int n = 0; n < count; ++n) samples[n] = gained[n];
    return;
  }
  const float* delay = history.delay[channel];
  const int from_delay = std::clamp(kPreAnalysisDelay - first, 0, count);
  for (int n = 0; n < from_delay; ++n) samples[n] = delay[first + n];
  const int gained_first = first + from_delay - kPreAnalysisDelay;
  apply_input_gain_span(pcm, frame.ramp_start_gain, frame.ramp_target_gain, gained_first,
                        count - from_delay, gained);
  for (int n = from_delay; n < count; ++n) samples[n] = gained[n - from_delay];
}

// The stored history keeps its blocks most recent first; the span reads them in time order.
void load_history(const double history[kAnalysisHistory], int first, int end, double* span) {
  for (int block = 0; block < kHistoryBlocks; ++block) {
    const int at = kSlotSamples * (kHistoryBlocks - 1 - block);
    if (at + kSlotSamples <= first || at >= end) continue;
    std::memcpy(span + at, history + kSlotSamples * block, sizeof(double) * kSlotSamples);
  }
}

void store_history(const double* span, double history[kAnalysisHistory]) {
  const double* newest = span + kAnalysisSpan - kSlotSamples;
  for (int block = 0; block < kHistoryBlocks; ++block) {
    std::memcpy(history + kSlotSamples * block, newest - kSlotSamples * block,
                sizeof(double) * kSlotSamples);
  }
}

}  // namespace

void apply_input_gain(const float* pcm, float start, float target, float* gained) {
  apply_input_gain_span(pcm, start, target, 0, kFrameSamples, gained);
}

void analyse_input_range(renderer_engine& engine, int channel, int range) {
  const frame_parameters& frame = engine.frame;
  signal_state& state = engine.state;
  const input_history& history = state.input_histories[frame.input_history];
  const int first_slot = range * kSlotsPerInputRange;
  // span[i] is sample i of the frame's analysis span: the history, then the frame.
  double span[kAnalysisSpan];
  const int first = kSlotSamples * first_slot;
  const int end = first + kRangeSpan;
  load_history(history.analysis[channel], first, end, span);
  const int frame_first = std::max(first, kAnalysisHistory);
  condition_samples(frame, history, channel, frame_first - kAnalysisHistory, end - frame_first,
                    span + frame_first);
  analyse_slots(span, first_slot, kSlotsPerInputRange, engine.tables,
                state.input_spectra[channel]);
  if (range != kInputSlotRanges - 1) return;
  input_history& next = state.input_histories[frame.input_history ^ 1];
  store_history(span, next.analysis[channel]);
  if (channel < kDelayedInputChannels) {
    apply_input_gain_span(frame.input + channel * kFrameSamples, frame.ramp_start_gain,
                          frame.ramp_target_gain, kDelayedFromSample, kPreAnalysisDelay,
                          next.delay[channel]);
  }
}

void analyse_input_channel(renderer_engine& engine, int channel) {
  for (int range = 0; range < kInputSlotRanges; ++range) {
    analyse_input_range(engine, channel, range);
  }
}

}  // namespace tavr::joc
