// Constant tables of the 64-band filter bank: prototype and synthesis windows
// (compile-time data) and the FFT and rotation tables that create fills.
#pragma once

#include <array>

#include "joc/renderer_engine.h"

namespace tavr::joc {

inline constexpr int kFftSize = 64;
inline constexpr int kFftBits = 6;
inline constexpr int kTwiddles = kFftSize / 2;
inline constexpr int kPrototypeLength = 641;
inline constexpr int kWindowLength = 640;
inline constexpr int kWindowRows = kWindowLength / kSlotSamples;  // ten rows of 64
inline constexpr int kFoldLength = 2 * kBands;                    // 128

// P[0..640]: analysis reads P[1] to P[640].
extern const std::array<double, kPrototypeLength> kPrototypeWindow;
// Q[0..639]: P with the signs of entries 128, 256, 384 and 512 inverted.
extern const std::array<double, kWindowLength> kSynthesisWindow;

}  // namespace tavr::joc
