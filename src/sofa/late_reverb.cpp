#include <algorithm>
#include <bit>

#include "sofa/render_pass.h"
#include "subband/lanes.h"

namespace tavr::sofa {
namespace {

constexpr double kHalf = 0.5;

double ramp_fraction(int64_t position, int64_t length) {
  return std::min(1.0, std::max(0.0, static_cast<double>(position) / static_cast<double>(length)));
}

// The ramp's state after q of its samples: over at its length, else the
// gain in force at q.
void advance_ramp(sofa_source& s, int64_t q) {
  const int64_t length = s.send_ramp_length;
  if (q >= length) {
    s.send_gain = s.send_gain_target;
    s.send_gain_start = s.send_gain_target;
    s.send_ramp_position = 0;
    s.send_ramp_length = 0;
  } else {
    const double u = ramp_fraction(q, length);
    s.send_gain = (1.0 - u) * s.send_gain_start + u * s.send_gain_target;
    s.send_ramp_position = q;
  }
}

using subband::lane4;

// q / L. A power-of-two length has an exact reciprocal, and a product by it
// rounds the same real value as the division, so it gives the division's bits.
[[gnu::always_inline]] inline lane4 ramp_fractions(lane4 q, int64_t length) {
  const double l = static_cast<double>(length);
  if (std::has_single_bit(static_cast<uint64_t>(length))) return q * subband::splat4(1.0 / l);
  return q / subband::splat4(l);
}

// Four frames of four sources turned so that each lane holds one frame:
// cols[j] = source 4g + j at frames n .. n + 3.
[[gnu::always_inline]] inline void source_columns(const double* input, int n, int g, lane4 (&cols)[4]) {
  lane4 rows[4];
  for (int i = 0; i < 4; ++i) rows[i] = subband::load4(input + (n + i) * kChannels + 4 * g);
#if defined(__clang__)
  const lane4 t0 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 2, 6);
  const lane4 t1 = __builtin_shufflevector(rows[0], rows[1], 1, 5, 3, 7);
  const lane4 t2 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 2, 6);
  const lane4 t3 = __builtin_shufflevector(rows[2], rows[3], 1, 5, 3, 7);
  cols[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  cols[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  cols[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  cols[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
#else
  using index4 = long long __attribute__((vector_size(4 * sizeof(long long))));
  const lane4 t0 = __builtin_shuffle(rows[0], rows[1], index4{0, 4, 2, 6});
  const lane4 t1 = __builtin_shuffle(rows[0], rows[1], index4{1, 5, 3, 7});
  const lane4 t2 = __builtin_shuffle(rows[2], rows[3], index4{0, 4, 2, 6});
  const lane4 t3 = __builtin_shuffle(rows[2], rows[3], index4{1, 5, 3, 7});
  cols[0] = __builtin_shuffle(t0, t2, index4{0, 1, 4, 5});
  cols[1] = __builtin_shuffle(t1, t3, index4{0, 1, 4, 5});
  cols[2] = __builtin_shuffle(t0, t2, index4{2, 3, 6, 7});
  cols[3] = __builtin_shuffle(t1, t3, index4{2, 3, 6, 7});
#endif
}

// The send of four frames at a time, one frame per lane: each frame's sum
// still adds the sources in the order 0 to 15, a constant gain as
// x * g + send (skipped at exactly 0; a NaN gain is mixed), a ramping one as
// g(q) * x + send with u = min(1, max(0, q / L)) at the frame's ramp sample q.
// Two groups of four frames run side by side, so that two chains of sums are
// in flight instead of one.
constexpr int kFrameGroups = 2;

[[gnu::always_inline]] inline void mix_frames_body(const std::array<sofa_source, kSources>& sources,
                                                   const double* input, int frames, double* send) {
  const lane4 frame_offsets{0.0, 1.0, 2.0, 3.0};
  constexpr int kGroups = kChannels / 4;
  constexpr int kStep = 4 * kFrameGroups;
  static_assert(kBlock % kStep == 0);
  for (int n = 0; n < frames; n += kStep) {
    lane4 sum[kFrameGroups];
    for (int f = 0; f < kFrameGroups; ++f) sum[f] = subband::splat4(0.0);
    for (int g = 0; g < kGroups; ++g) {
      lane4 cols[kFrameGroups][4];
      for (int f = 0; f < kFrameGroups; ++f) source_columns(input, n + 4 * f, g, cols[f]);
      for (int j = 0; j < 4; ++j) {
        const sofa_source& s = sources[4 * g + j];
        if (s.send_ramp_length == 0) {
          if (s.send_gain == 0.0) continue;
          const lane4 gain = subband::splat4(s.send_gain);
          for (int f = 0; f < kFrameGroups; ++f) sum[f] = cols[f][j] * gain + sum[f];
          continue;
        }
        for (int f = 0; f < kFrameGroups; ++f) {
          const lane4 q =
              subband::splat4(static_cast<double>(s.send_ramp_position + n + 4 * f + 1)) + frame_offsets;
          const lane4 t = ramp_fractions(q, s.send_ramp_length);
          const lane4 raised = subband::splat4(0.0) < t ? t : subband::splat4(0.0);
          const lane4 u = raised < subband::splat4(1.0) ? raised : subband::splat4(1.0);
          const lane4 gain = ((subband::splat4(1.0) - u) * subband::splat4(s.send_gain_start)) +
                             (u * subband::splat4(s.send_gain_target));
          sum[f] = gain * cols[f][j] + sum[f];
        }
      }
    }
    for (int f = 0; f < kFrameGroups; ++f) subband::store4(send + n + 4 * f, sum[f]);
  }
}

TAVR_LANE_KERNEL
void mix_frames(const std::array<sofa_source, kSources>& sources, const double* input, int frames,
                double* send) {
  mix_frames_body(sources, input, frames, send);
}

// Schroeder all-pass of the line's length; x and y may be the same buffer.
// A stretch of samples that does not wrap visits each line position once, so
// every read in it takes a value from before the stretch: its samples are
// independent and run four at a time, each with the scalar operations.
[[gnu::always_inline]] inline void diffuse_body(double* values, uint32_t length, uint32_t& position,
                                                double g, const double* x, double* y, int frames) {
  const lane4 gain = subband::splat4(g);
  int n = 0;
  while (n < frames) {
    const int stretch = static_cast<int>(std::min<int64_t>(frames - n, length - position));
    double* at = values + position;
    int i = 0;
    for (; i + 4 <= stretch; i += 4) {
      const lane4 in = subband::load4(x + n + i);
      const lane4 v = subband::load4(at + i) - gain * in;
      subband::store4(at + i, gain * v + in);
      subband::store4(y + n + i, v);
    }
    for (; i < stretch; ++i) {
      const double in = x[n + i];
      const double v = at[i] - g * in;
      at[i] = g * v + in;
      y[n + i] = v;
    }
    position += static_cast<uint32_t>(stretch);
    if (position == length) position = 0;
    n += stretch;
  }
}

TAVR_LANE_KERNEL
void run_diffuser(std::vector<double>& line, uint32_t& position, double g, const double* x,
                  double* y, int frames) {
  diffuse_body(line.data(), static_cast<uint32_t>(line.size()), position, g, x, y, frames);
}

// Sign of row r, column i of the 4 x 4 Hadamard matrix: odd parity of r AND i is -1.
constexpr bool kNegative[kFdnLines][kFdnLines] = {
    {false, false, false, false},
    {false, true, false, true},
    {false, false, true, true},
    {false, true, true, false},
};

double feedback_row(int r, const double* c, const double* l) {
  double sum = c[0] * l[0] + 0.0;
  for (int i = 1; i < kFdnLines; ++i) {
    const double term = c[i] * l[i];  // the sign flips exactly
    sum = kNegative[r][i] ? sum - term : sum + term;
  }
  return kHalf * sum;
}

// The low-pass states, positions, gains and lengths are held in locals for
// the call: the line and output stores could otherwise alias them, and every
// sample would wait for their round trip through memory.
void run_network(sofa_engine& engine, int frames) {
  late_reverb_state& late = engine.late;
  const room_config& room = engine.room;
  const double a = room.late_damping;
  const double output_scale = room.late_gain * kHalf;
  double l[kFdnLines];
  uint32_t positions[kFdnLines];
  double* lines[kFdnLines];
  double gains[kFdnLines];
  uint32_t lengths[kFdnLines];
  for (int i = 0; i < kFdnLines; ++i) {
    gains[i] = room.fdn_gains[i];
    lengths[i] = room.fdn_delays[i];
    l[i] = late.fdn_lowpass[i];
    positions[i] = late.fdn_positions[i];
    lines[i] = late.fdn_lines[i].data();
  }
  uint32_t alignment_position = late.alignment_position;
  const double* diffused = engine.scratch.diffused;
  double (*late_output)[kEars] = engine.scratch.late_output;
  for (int n = 0; n < frames; ++n) {
    for (int i = 0; i < kFdnLines; ++i) {
      const double o = lines[i][positions[i]];
      l[i] = (1.0 - a) * o + a * l[i];
    }
    double* aligned = late.alignment_line[alignment_position];
    late_output[n][0] = aligned[0];
    late_output[n][1] = aligned[1];
    aligned[0] = (((l[0] + l[1]) - l[2]) - l[3]) * output_scale;
    aligned[1] = (((l[0] - l[1]) + l[2]) - l[3]) * output_scale;
    alignment_position = alignment_position + 1 == kLatencyFrames ? 0 : alignment_position + 1;

    double m[kFdnLines];
    for (int r = 0; r < kFdnLines; ++r) m[r] = feedback_row(r, gains, l);
    const double h = kHalf * diffused[n];
    const double injected[kFdnLines] = {h + m[0], m[1] - h, h + m[2], h + m[3]};
    for (int i = 0; i < kFdnLines; ++i) {
      uint32_t& p = positions[i];
      lines[i][p] = injected[i];
      p = p + 1 == lengths[i] ? 0 : p + 1;
    }
  }
  for (int i = 0; i < kFdnLines; ++i) {
    late.fdn_lowpass[i] = l[i];
    late.fdn_positions[i] = positions[i];
  }
  late.alignment_position = alignment_position;
}

}  // namespace

void mix_send(sofa_engine& engine, const double* input, int frames) {
  double* send = engine.scratch.send;
  if (input != nullptr) {
    mix_frames(engine.sources, input, frames, send);
  } else {
    std::fill(send, send + frames, 0.0);
  }
  for (sofa_source& source : engine.sources) {
    if (source.send_ramp_length != 0) advance_ramp(source, source.send_ramp_position + frames);
  }
}

void run_late_reverb(sofa_engine& engine, int frames) {
  render_scratch& scratch = engine.scratch;
  std::fill(&scratch.late_output[0][0], &scratch.late_output[0][0] + kEars * frames, 0.0);
  if (!engine.room.late_reverb) return;
  late_reverb_state& late = engine.late;
  for (int i = 0; i < kDiffusers; ++i) {
    const double* x = i == 0 ? scratch.send : scratch.diffused;
    run_diffuser(late.diffuser_lines[i], late.diffuser_positions[i], engine.room.diffuser_gains[i],
                 x, scratch.diffused, frames);
  }
  run_network(engine, frames);
}

}  // namespace tavr::sofa
