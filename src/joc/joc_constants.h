// Fixed dimensions of the JOC object renderer.
#pragma once

#include <cstdint>

namespace tavr::joc {

inline constexpr int kFrameSamples = 1536;
inline constexpr int kInputChannels = 5;
inline constexpr int kObjectSlots = 15;
inline constexpr int kOutputChannels = 16;
inline constexpr int kBands = 64;
inline constexpr int kSlotSamples = 64;
inline constexpr int kSlotsPerFrame = 24;
inline constexpr int kMaxParameterBands = 23;
inline constexpr int kDataPoints = 2;
inline constexpr int kMaxThreads = 15;
inline constexpr uint32_t kObjectMaskBits = 0x7FFFu;  // bits 0 to 14
inline constexpr float kDefaultGain = 0.0625f;       // 1/16, undone by the output gain of 16

inline constexpr int kAnalysisHistory = 576;   // nine blocks of 64
inline constexpr int kPreAnalysisDelay = 640;  // ten slots, channels 0 to 2
inline constexpr int kDelayedInputChannels = 3;
// Channels 3 and 4 pass the phase-shift filter.
inline constexpr int kFirstShiftedChannel = 3;
inline constexpr int kSynthesisHistory = 640;  // of which 9 x 64 are used
inline constexpr int kLfeDelay = 1217;         // latency of the object path

}  // namespace tavr::joc
