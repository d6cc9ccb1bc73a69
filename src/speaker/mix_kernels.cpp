#include "speaker/mix_kernels.h"

#include <cstddef>
#include <cstring>

#include "frame/processor_features.h"
#include "speaker/gain_ramps.h"

namespace tavr::speaker {
namespace {

// Four frames side by side. Lane-wise IEEE multiply and add round exactly like the scalar
// form, and no lane ever adds into another, so every output sample keeps its order.
// may_alias: the vectors are views of double rows. Every row and table they read or write in
// the scratch is 32-byte aligned, so each access is one whole aligned vector: split halves
// would stall the store-to-load forwarding between the stages.
using frames4 = double __attribute__((vector_size(32), may_alias));
using floats4 = float __attribute__((vector_size(16)));
using pair2 = double __attribute__((vector_size(16)));
using unaligned_pair2 = double __attribute__((vector_size(16), aligned(8), may_alias));
constexpr int kLanes = 4;
constexpr int kVectors = kBlock / kLanes;
constexpr double kFrameFraction = 0.03125;  // 1 / kBlock

struct alignas(32) frame_fractions {
  double value[kBlock];
  constexpr frame_fractions() : value{} {
    for (int t = 0; t < kBlock; ++t) value[t] = t * kFrameFraction;
  }
};
constexpr frame_fractions kFractions;

// Vectors never pass by value: their calling convention differs between the two builds.
[[gnu::always_inline]] inline void load4(frames4& v, const double* aligned) {
  v = *reinterpret_cast<const frames4*>(aligned);
}
[[gnu::always_inline]] inline void store4(double* aligned, const frames4& v) {
  *reinterpret_cast<frames4*>(aligned) = v;
}

// Frames t0..t0+3 of four input channels, turned into four channels of four frames. Each
// frame's four floats are widened whole first, so that the transpose works on doubles.
[[gnu::always_inline]] inline void load_channel_quad(const float* frames, int t0, int first_channel,
                                                     double (*rows)[kBlock]) {
  frames4 f[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    floats4 x;
    std::memcpy(&x, frames + static_cast<std::size_t>(t0 + l) * kInputChannels + first_channel,
                sizeof x);
    // Element by element, which the compiler turns into one widening per frame; its whole-
    // vector conversion splits into halves.
    f[l] = frames4{x[0], x[1], x[2], x[3]};
  }
  const frames4 even01 = __builtin_shufflevector(f[0], f[1], 0, 4, 2, 6);  // c0, c2 of t0, t1
  const frames4 odd01 = __builtin_shufflevector(f[0], f[1], 1, 5, 3, 7);   // c1, c3 of t0, t1
  const frames4 even23 = __builtin_shufflevector(f[2], f[3], 0, 4, 2, 6);
  const frames4 odd23 = __builtin_shufflevector(f[2], f[3], 1, 5, 3, 7);
  store4(&rows[first_channel][t0], __builtin_shufflevector(even01, even23, 0, 1, 4, 5));
  store4(&rows[first_channel + 1][t0], __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5));
  store4(&rows[first_channel + 2][t0], __builtin_shufflevector(even01, even23, 2, 3, 6, 7));
  store4(&rows[first_channel + 3][t0], __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7));
}

// The block's input channels that are heard, one row of 32 doubles each, four channels at a
// time. Rows of silent quads keep older frames: nothing reads them.
[[gnu::always_inline]] inline void load_inputs(const float* frames, uint32_t heard_channels,
                                               mix_scratch& s) {
  constexpr uint32_t kQuad = (1u << kLanes) - 1;
  for (int first = 0; first < kInputChannels; first += kLanes) {
    if (((heard_channels >> first) & kQuad) == 0) continue;
    for (int t0 = 0; t0 < kBlock; t0 += kLanes)
      load_channel_quad(frames, t0, first, s.input_frames);
  }
}

// Input channels read by the block: the LFE where it passes through, and every object heard
// through some slot.
[[gnu::always_inline]] inline uint32_t heard_input_channels(const ramp_state& r, bool lfe) {
  uint32_t objects = 0;
  for (int k = 0; k < kSlots; ++k) objects |= r.audible_objects[k];
  return objects << 1 | (lfe ? 1u << kLfeInputChannel : 0u);
}

struct block_sum {
  frames4 v[kVectors];
};

// Keeps the compiler from hoisting the input loads of both pair kernels above their branch:
// eight more live vectors would push the channel's sums out of registers.
[[gnu::always_inline]] inline void keep_loads_in_place() { asm volatile("" ::: "memory"); }

// A pair without a ramp is heard at its target gain, nonzero for every pair that is mixed.
[[gnu::always_inline]] inline void mix_steady_pair(double target, const double* input,
                                                   block_sum& sum) {
  keep_loads_in_place();
  const frames4 gain = {target, target, target, target};
  for (int i = 0; i < kVectors; ++i) {
    frames4 x;
    load4(x, input + i * kLanes);
    sum.v[i] = sum.v[i] + x * gain;
  }
}

[[gnu::always_inline]] inline void mix_ramping_pair(double current, double step,
                                                    const double* input, block_sum& sum) {
  keep_loads_in_place();
  const frames4 s = {current, current, current, current};
  const frames4 d = {step, step, step, step};
  for (int i = 0; i < kVectors; ++i) {
    frames4 fraction, x;
    load4(fraction, kFractions.value + i * kLanes);
    load4(x, input + i * kLanes);
    const frames4 gain = s + fraction * d;
    sum.v[i] = sum.v[i] + x * gain;
  }
}

// Adds object j through slot k and moves the pair's ramp on by one block. The choice between
// a steady and a gliding gain is made once per pair; the frame loops themselves have no branch.
[[gnu::always_inline]] inline void mix_pair(ramp_state& r, int j, int k, const double* input,
                                            block_sum& sum, uint32_t& audible) {
  const int32_t blocks_left = r.ramp_blocks_left[j][k];
  const double target = r.target_gain[j][k];
  if (blocks_left == 0) {
    mix_steady_pair(target, input, sum);
    r.current_gain[j][k] = target;
    // A steady pair is mixed only while its target is nonzero: it stays audible.
    return;
  }
  const double current = r.current_gain[j][k];
  const double step = r.gain_step[j][k];
  mix_ramping_pair(current, step, input, sum);
  const int32_t left_after = blocks_left - 1;
  // The ramp ends exactly on its target.
  r.current_gain[j][k] = left_after == 0 ? target : current + step;
  r.ramp_blocks_left[j][k] = left_after;
  const bool falls_silent = left_after == 0 && target == 0.0;
  audible &= ~(static_cast<uint32_t>(falls_silent) << j);
}

// Output frames t0..t0+3 of channels c0..c0+3 from the per-channel sums. Pairs of frames
// are interleaved inside each 128-bit half and the halves are stored as they are: the frames
// are not aligned, so a whole-vector store would be split in halves anyway.
[[gnu::always_inline]] inline void store_quad(const mix_scratch& s, int t0, int c0,
                                              std::size_t stride, double* out) {
  frames4 r[kLanes];
  for (int l = 0; l < kLanes; ++l) load4(r[l], &s.channel_sums[c0 + l][t0]);
  const frames4 even01 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);  // t0, t2 of c0, c1
  const frames4 odd01 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);   // t1, t3 of c0, c1
  const frames4 even23 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
  const frames4 odd23 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
  auto store_half = [&](int t, int c, const frames4& v, int half) {
    const pair2 p =
        half == 0 ? __builtin_shufflevector(v, v, 0, 1) : __builtin_shufflevector(v, v, 2, 3);
    *reinterpret_cast<unaligned_pair2*>(out + (t0 + t) * stride + c0 + c) = p;
  };
  store_half(0, 0, even01, 0);
  store_half(0, 2, even23, 0);
  store_half(1, 0, odd01, 0);
  store_half(1, 2, odd23, 0);
  store_half(2, 0, even01, 1);
  store_half(2, 2, even23, 1);
  store_half(3, 0, odd01, 1);
  store_half(3, 2, odd23, 1);
}

// Interleaves the per-channel sums into the block's output frames.
[[gnu::always_inline]] inline void store_frames(const mix_scratch& s, int channel_count,
                                                double* out) {
  const std::size_t stride = static_cast<std::size_t>(channel_count);
  const int whole_quads = channel_count / kLanes * kLanes;
  for (int t0 = 0; t0 < kBlock; t0 += kLanes) {
    for (int c0 = 0; c0 < whole_quads; c0 += kLanes) store_quad(s, t0, c0, stride, out);
  }
  for (int c = whole_quads; c < channel_count; ++c) {
    for (int t = 0; t < kBlock; ++t) out[t * stride + c] = s.channel_sums[c][t];
  }
}

[[gnu::always_inline]] inline void mix_channels(const mix_job& job) {
  ramp_state& r = *job.ramps;
  mix_scratch& s = *job.scratch;
  load_inputs(job.frames, heard_input_channels(r, job.lfe_pass_through), s);
  for (int c = 0; c < job.channel_count; ++c) {
    const int k = job.channel_order[c];
    // The LFE starts its channel's sum; objects never feed the LFE slot, so it is a copy.
    block_sum sum;
    if (job.lfe_pass_through && c == kLfeOutputChannel) {
      for (int i = 0; i < kVectors; ++i)
        load4(sum.v[i], s.input_frames[kLfeInputChannel] + i * kLanes);
    } else {
      for (int i = 0; i < kVectors; ++i) sum.v[i] = frames4{0.0, 0.0, 0.0, 0.0};
    }
    // Ascending bits: objects are added in ascending order. The mask is updated in a
    // register and stored once.
    uint32_t audible = r.audible_objects[k];
    for (uint32_t mask = audible; mask != 0; mask &= mask - 1) {
      const int j = __builtin_ctz(mask);
      mix_pair(r, j, k, s.input_frames[1 + j], sum, audible);
    }
    r.audible_objects[k] = audible;
    for (int i = 0; i < kVectors; ++i) store4(&s.channel_sums[c][i * kLanes], sum.v[i]);
  }
  store_frames(s, job.channel_count, job.out_frames);
}

}  // namespace

void mix_channels_portable(const mix_job& job) { mix_channels(job); }

TAVR_AVX2_TARGET void mix_channels_avx2(const mix_job& job) { mix_channels(job); }

mix_kernel fastest_mix_kernel() {
  return processor_has_avx2() ? mix_channels_avx2 : mix_channels_portable;
}

}  // namespace tavr::speaker
