// The input stage's gain ramp, shared with its tests.
#pragma once

namespace tavr::joc {

// gained[n] = pcm[n] x g(n) in single precision: g ramps from start (sample 0)
// towards target over samples 0 to 255 when they differ, and is target elsewhere.
void apply_input_gain(const float* pcm, float start, float target, float* gained);

}  // namespace tavr::joc
