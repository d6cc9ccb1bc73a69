// Fixed sizes and rates of the SOFA binaural renderer.
#pragma once

#include <cstdint>

namespace tavr::sofa {

inline constexpr int kBlock = 64;
inline constexpr int kMaxBlocks = 8;
inline constexpr int kMaxFrames = kBlock * kMaxBlocks;
inline constexpr int kChannels = 16;
inline constexpr int kSources = 16;
inline constexpr int kEars = 2;
inline constexpr int kHybridBands = 77;
inline constexpr int kQmfBands = 64;
// One term per degree and order: (kShDegree + 1) squared.
inline constexpr int kShTerms = 36;
inline constexpr int kShDegree = 5;
inline constexpr int kDelayLimits = 4;
inline constexpr int kMaxPaths = 7;  // the direct path and six wall reflections
inline constexpr int kWalls = 6;
inline constexpr int kFdnLines = 4;
inline constexpr int kDiffusers = 2;
inline constexpr int kDistanceModes = 3;

inline constexpr double kSampleRate = 48000.0;
// Counted down by deliver: with 512-frame calls the first returns nothing, the second drops 449
// and returns 63.
inline constexpr uint32_t kLatencyFrames = 961;
// ring_slots_for adds the largest delay, in blocks, to this.
inline constexpr uint32_t kBaseRingSlots = 256;
inline constexpr int32_t kCrossfadeBlocks = 8;
// Spans the same time as kCrossfadeBlocks: 8 blocks of 64 samples.
inline constexpr int64_t kSendRampSamples = 512;

}  // namespace tavr::sofa
