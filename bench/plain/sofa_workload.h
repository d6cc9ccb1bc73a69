// The SOFA benchmark's scene, for the library and the plain renderer alike:
// random kernels and field, a furnished room, and sources on a circle.
#ifndef TAVR_BENCH_PLAIN_SOFA_WORKLOAD_H
#define TAVR_BENCH_PLAIN_SOFA_WORKLOAD_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tavrine_core.h"

namespace tavr_plain {

// Builds one fixed set of renderer inputs from a seeded generator, then hands the same arrays to
// whichever renderer is passed to configure, so two renderers can be timed or compared on equal
// terms. Construction fills every table; both configure overloads only read them, and send
// kernels, then field, then room. The static helpers need no instance and supply what changes per
// call: source positions and a block of noise.
struct sofa_workload {
  static constexpr int kSources = 16;
  static constexpr uint32_t kCallFrames = 512;

  std::vector<double> analysis, hybrid, matrix, window;
  std::vector<int16_t> indices;
  std::vector<double> weights;
  std::vector<double> hrtf, delays, frequencies = std::vector<double>(77);
  double limits[4] = {0.0, 120.0, 0.0, 120.0};
  double room_size[3] = {6.0, 8.0, 3.0}, listener[3] = {3.0, 3.5, 1.6};
  double reflectance[6] = {0.8, 0.8, 0.7, 0.7, 0.5, 0.6};
  uint32_t fdn_delays[4] = {1031, 1327, 1523, 1871}, diffuser_delays[2] = {113, 337};
  double fdn_gains[4] = {0.82, 0.8, 0.78, 0.76}, diffuser_gains[2] = {0.6, 0.5};
  double speed_of_sound = 343.0, late_damping = 0.3, late_gain = 0.4;

  sofa_workload() {
    // The seed is fixed and the one generator is shared by every draw below, so resizing, adding
    // or reordering a table changes the values of all those drawn after it.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-0.1, 0.1);
    const auto random = [&](std::size_t n) {
      std::vector<double> v(n);
      for (double& x : v) x = value(rng);
      return v;
    };
    analysis = random(640);
    hybrid = random(2496);
    matrix = random(256 * 128);
    window = random(2560);
    for (int16_t band = 0; band < 77; ++band) {
      for (int16_t part = 0; part < 2; ++part) {
        // Each entry is source band, source part, target band, target part, and keeps real with
        // real and imaginary with imaginary. The 77 bands fold onto 64: bands 0 to 15 go to 0 to 2
        // (15 / 6 = 2), then 16 goes to 3 and 76 to 63. That makes 154 entries, one weight each.
        indices.insert(indices.end(), {band, part, static_cast<int16_t>(band < 16 ? band / 6 : band - 13), part});
        weights.push_back(value(rng));
      }
    }
    hrtf = random(36 * 2 * 77 * 2);
    delays = random(72);
    // Replaces two draws of at most 0.1 in size with values well inside the 0 to 120 limits.
    delays[0] = 60.0;
    delays[1] = 80.0;
    // Evenly spaced and rising, from 93.75 at band 0 to 21468.75 at band 76.
    for (int b = 0; b < 77; ++b) frequencies[b] = 93.75 + 281.25 * b;
  }

  // room: the six reflections and the late part, or the direct path alone.
  // Renderer: a tavr_sofa_binaural handle (through the exports) or a
  // plain_sofa_renderer (through its members).
  void configure(tavr_sofa_binaural handle, bool room) const {
    tavr_sofa_binaural_configure_kernels(handle, analysis.data(), hybrid.data(), indices.data(),
                                         weights.data(), static_cast<uint32_t>(weights.size()),
                                         matrix.data(), window.data());
    tavr_sofa_binaural_configure_field(handle, hrtf.data(), delays.data(), limits,
                                       frequencies.data(), 1.0);
    // The geometry and delay settings are passed either way; room only switches the last two
    // flags, together.
    tavr_sofa_binaural_configure_room(handle, room_size, listener, reflectance, speed_of_sound,
                                      fdn_delays, fdn_gains, late_damping, late_gain,
                                      diffuser_delays, diffuser_gains, room ? 1 : 0, room ? 1 : 0);
  }
  // A handle matches both overloads equally well, and the non-template one then wins, so only
  // other types arrive here.
  template <class Plain>
  void configure(Plain& plain, bool room) const {
    plain.configure_kernels(analysis.data(), hybrid.data(), indices.data(), weights.data(),
                            static_cast<uint32_t>(weights.size()), matrix.data(), window.data());
    plain.configure_field(hrtf.data(), delays.data(), limits, frequencies.data(), 1.0);
    plain.configure_room(room_size, listener, reflectance, speed_of_sound, fdn_delays, fdn_gains,
                         late_damping, late_gain, diffuser_delays, diffuser_gains, room ? 1 : 0,
                         room ? 1 : 0);
  }

  // Source s on a circle of 2.5 m at angle + s, at one of five heights.
  static void source_position(int32_t source, double angle, double* position) {
    // The angle is in radians, so neighbours stand about 57 degrees apart and the 16 sources wrap
    // round more than twice without coinciding.
    position[0] = 2.5 * std::cos(angle + source);
    position[1] = 2.5 * std::sin(angle + source);
    position[2] = 0.1 * (source % 5);
  }

  static std::vector<double> noise_input() {
    // Its own generator, reseeded on each call, so every call returns the same 8192 samples.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> sample(-0.5, 0.5);
    std::vector<double> input(kCallFrames * kSources);
    for (double& x : input) x = sample(rng);
    return input;
  }
};

}  // namespace tavr_plain

#endif
