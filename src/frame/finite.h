// Finiteness tests in the argument's own precision: a float is never widened first.
#pragma once

#include <cmath>

namespace tavr {

inline bool is_finite(double value) noexcept { return std::isfinite(value); }
inline bool is_finite(float value) noexcept { return std::isfinite(value); }

}  // namespace tavr
