// Analysis and synthesis of the 64-band complex filter bank.
#pragma once

#include "joc/filter_bank_tables.h"
#include "joc/renderer_engine.h"

namespace tavr::joc {

// Samples one frame's analysis reads: the history, then the frame, in time order.
inline constexpr int kAnalysisSpan = kAnalysisHistory + kFrameSamples;
inline constexpr int kSynthesisStates = 9;  // S0 to S8 per output position

// One slot: s holds the 640 most recent samples (the current block last).
void analyse_slot(const double* s, const constant_tables& tables, complex_value bands[kBands]);
// The 24 slots of a frame into spectrum[k][l]; same arithmetic as analyse_slot, batched.
void analyse_frame(const double samples[kAnalysisSpan], const constant_tables& tables,
                   frame_spectrum& spectrum);
// Slots first_slot to first_slot + slot_count - 1 only, a multiple of the lane
// count; samples is the frame's whole span, of which only those slots' windows are read.
void analyse_slots(const double samples[kAnalysisSpan], int first_slot, int slot_count,
                   const constant_tables& tables, frame_spectrum& spectrum);

// One slot: history holds S0 to S8, 64 values each; y receives 64 samples.
void synthesise_slot(const complex_value bands[kBands], double* history,
                     const constant_tables& tables, double y[kSlotSamples]);
// The 24 slots of a frame from spectrum[k][l]; same arithmetic as synthesise_slot, batched.
void synthesise_frame(const frame_spectrum& spectrum, double* history,
                      const constant_tables& tables, double y[kFrameSamples]);

}  // namespace tavr::joc
