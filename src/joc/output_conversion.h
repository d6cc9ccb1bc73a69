// Conversion of the filter bank's double samples to the float output.
#pragma once

namespace tavr::joc {

// -1 below -1, the smaller of v and 1 otherwise; NaN passes through.
inline double clip(double v) { return v < -1.0 ? -1.0 : (1.0 < v ? 1.0 : v); }

// Rounds to single precision as IEEE arithmetic does, overflow giving infinity,
// without the out-of-range conversion that C++ leaves undefined.
float to_single(double v);

}  // namespace tavr::joc
