#include <algorithm>

#include "sofa/render_pass.h"

namespace tavr::sofa {
namespace {

constexpr double kHalf = 0.5;

double ramp_fraction(int64_t position, int64_t length) {
  return std::min(1.0, std::max(0.0, static_cast<double>(position) / static_cast<double>(length)));
}

void mix_constant(const sofa_source& s, const double* input, int channel, int frames, double* send) {
  const double g = s.send_gain;
  if (input == nullptr || g == 0.0) return;  // a NaN gain is mixed
  for (int n = 0; n < frames; ++n) send[n] = input[n * kChannels + channel] * g + send[n];
}

void mix_ramp(sofa_source& s, const double* input, int channel, int frames, double* send) {
  int64_t q = s.send_ramp_position;
  const int64_t length = s.send_ramp_length;
  if (input != nullptr) {
    for (int n = 0; n < frames; ++n) {
      q += 1;
      const double u = ramp_fraction(q, length);
      const double g = ((1.0 - u) * s.send_gain_start) + (u * s.send_gain_target);
      send[n] = g * input[n * kChannels + channel] + send[n];
    }
  } else {
    q += frames;
  }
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

// Schroeder all-pass of the line's length; x and y may be the same buffer.
void run_diffuser(std::vector<double>& line, uint32_t& position, double g, const double* x,
                  double* y, int frames) {
  const uint32_t length = static_cast<uint32_t>(line.size());
  for (int n = 0; n < frames; ++n) {
    const double in = x[n];
    const double v = line[position] - g * in;
    line[position] = g * v + in;
    position = position + 1 == length ? 0 : position + 1;
    y[n] = v;
  }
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

void run_network(sofa_engine& engine, int frames) {
  late_reverb_state& late = engine.late;
  const room_config& room = engine.room;
  const double a = room.late_damping;
  const double output_scale = room.late_gain * kHalf;
  double* l = late.fdn_lowpass;
  for (int n = 0; n < frames; ++n) {
    for (int i = 0; i < kFdnLines; ++i) {
      const double o = late.fdn_lines[i][late.fdn_positions[i]];
      l[i] = (1.0 - a) * o + a * l[i];
    }
    double* aligned = late.alignment_line[late.alignment_position];
    engine.scratch.late_output[n][0] = aligned[0];
    engine.scratch.late_output[n][1] = aligned[1];
    aligned[0] = (((l[0] + l[1]) - l[2]) - l[3]) * output_scale;
    aligned[1] = (((l[0] - l[1]) + l[2]) - l[3]) * output_scale;
    late.alignment_position = late.alignment_position + 1 == kLatencyFrames ? 0 : late.alignment_position + 1;

    double m[kFdnLines];
    for (int r = 0; r < kFdnLines; ++r) m[r] = feedback_row(r, room.fdn_gains, l);
    const double h = kHalf * engine.scratch.diffused[n];
    const double injected[kFdnLines] = {h + m[0], m[1] - h, h + m[2], h + m[3]};
    for (int i = 0; i < kFdnLines; ++i) {
      uint32_t& p = late.fdn_positions[i];
      late.fdn_lines[i][p] = injected[i];
      p = p + 1 == room.fdn_delays[i] ? 0 : p + 1;
    }
  }
}

}  // namespace

void mix_send(sofa_engine& engine, const double* input, int frames) {
  double* send = engine.scratch.send;
  std::fill(send, send + frames, 0.0);
  for (int s = 0; s < kSources; ++s) {
    sofa_source& source = engine.sources[s];
    if (source.send_ramp_length == 0) {
      mix_constant(source, input, s, frames, send);
    } else {
      mix_ramp(source, input, s, frames, send);
    }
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
