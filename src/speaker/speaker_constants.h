// Sizes shared by the speaker renderer's stages.
#pragma once

#include <cstdint>

namespace tavr::speaker {

inline constexpr int kObjects = 15;
inline constexpr int kSlots = 16;
inline constexpr int kInputChannels = 16;  // channel 0 is the LFE, 1 + j is object j
inline constexpr int kRegions = 7;
inline constexpr int kBlock = 32;
inline constexpr int kBlockShift = 5;
inline constexpr int kLfeInputChannel = 0;
inline constexpr int kLfeOutputChannel = 3;
inline constexpr uint16_t kQ15Max = 32767;

}  // namespace tavr::speaker
