// Small kernel sets, fields and rooms for the SOFA renderer's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sofa/sofa_engine.h"
#include "tavrine_core.h"

namespace sofa_test {

using tavr::sofa::kEars;
using tavr::sofa::kHybridBands;
using tavr::sofa::kShTerms;

// Builds the input tables for the binaural renderer and hands them to it through its C interface.
// Each set owns its arrays, starts from usable defaults and passes them to a handle in apply,
// which returns the status of the call. random_kernels and random_field fill two of the sets from
// a seed, so a run can be repeated. The fixture joins one set of each kind with a fresh handle: a
// test adjusts the sets, calls configure to apply kernels, field and room in that order, and then
// places sources with set_source.
struct kernel_set {
  std::vector<double> analysis_window = std::vector<double>(640, 0.0);
  std::vector<double> hybrid_filter = std::vector<double>(2496, 0.0);
  // Four indices belong to each weight. The count passed on comes from the weights alone, so both
  // vectors must be changed together.
  std::vector<int16_t> band_map_indices = {0, 0, 0, 0};
  std::vector<double> band_map_weights = {1.0};
  std::vector<double> synthesis_matrix = std::vector<double>(256 * 128, 0.0);
  std::vector<double> synthesis_window = std::vector<double>(2560, 0.0);

  uint32_t count() const { return static_cast<uint32_t>(band_map_weights.size()); }
  int32_t apply(tavr_sofa_binaural h) const {
    return tavr_sofa_binaural_configure_kernels(h, analysis_window.data(), hybrid_filter.data(),
                                                band_map_indices.data(), band_map_weights.data(),
                                                count(), synthesis_matrix.data(),
                                                synthesis_window.data());
  }
};

// Index helpers for the caller's field layout.
inline std::size_t hrtf_index(int term, int ear, int band) {
  // Order is term, ear, band, with two doubles per entry; the result points at the first of the
  // pair. Term 1, ear 1, band 5 gives 2 * (3 * kHybridBands + 5).
  return 2 * ((static_cast<std::size_t>(term) * 2 + ear) * kHybridBands + band);
}

struct field_set {
  std::vector<double> hrtf = std::vector<double>(kShTerms * kEars * kHybridBands * 2, 0.0);
  // One value per term and ear with the ear varying fastest, so entries 0 and 1 are the two ears
  // of term 0.
  std::vector<double> delays = std::vector<double>(kShTerms * kEars, 0.0);
  std::vector<double> limits = {0.0, 0.0, 0.0, 0.0};
  std::vector<double> frequencies = std::vector<double>(kHybridBands, 0.0);
  double reference_distance = 1.0;

  int32_t apply(tavr_sofa_binaural h) const {
    return tavr_sofa_binaural_configure_field(h, hrtf.data(), delays.data(), limits.data(),
                                              frequencies.data(), reference_distance);
  }
};

struct room_set {
  double room_size[3] = {4.0, 6.0, 3.0};
  double listener[3] = {2.0, 3.0, 1.5};
  double reflectance[6] = {0.9, 0.8, 0.7, 0.6, 0.5, 0.4};
  double speed_of_sound = 343.0;
  // The four lengths are distinct primes, so multiples of any two of them first coincide at their
  // product.
  uint32_t fdn_delays[4] = {1031, 1327, 1523, 1871};
  double fdn_gains[4] = {0.8, 0.8, 0.8, 0.8};
  double late_damping = 0.3;
  double late_gain = 0.5;
  uint32_t diffuser_delays[2] = {113, 337};
  double diffuser_gains[2] = {0.6, 0.5};
  int32_t image_sources = 1;
  int32_t late_reverb = 1;

  int32_t apply(tavr_sofa_binaural h) const {
    return tavr_sofa_binaural_configure_room(h, room_size, listener, reflectance, speed_of_sound,
                                             fdn_delays, fdn_gains, late_damping, late_gain,
                                             diffuser_delays, diffuser_gains, image_sources,
                                             late_reverb);
  }
};

inline std::vector<double> random_values(std::mt19937_64& rng, std::size_t n, double scale) {
  std::uniform_real_distribution<double> value(-scale, scale);
  std::vector<double> v(n);
  for (double& x : v) x = value(rng);
  return v;
}

// Dense random kernels with a band map that reaches every QMF band: output
// depends on everything the filter bank holds.
inline kernel_set random_kernels(uint64_t seed) {
  // One generator feeds all four arrays in turn, so reordering or resizing a fill changes every
  // array drawn after it.
  std::mt19937_64 rng(seed);
  kernel_set k;
  k.analysis_window = random_values(rng, 640, 0.2);
  k.hybrid_filter = random_values(rng, 2496, 0.2);
  k.synthesis_matrix = random_values(rng, 256 * 128, 0.1);
  k.synthesis_window = random_values(rng, 2560, 0.2);
  // The default entry has to go first, or band 0 would be mapped once more than the loop intends.
  k.band_map_indices.clear();
  k.band_map_weights.clear();
  for (int16_t band = 0; band < kHybridBands; ++band) {
    for (int16_t part = 0; part < 2; ++part) {
      // Bands 0-5 go to 0, 6-11 to 1 and 12-15 to 2; band 16 goes to 3 and each later band one
      // higher, so no target is skipped.
      const int16_t target = static_cast<int16_t>(band < 16 ? band / 6 : band - 13);
      k.band_map_indices.insert(k.band_map_indices.end(), {band, part, target, part});
      k.band_map_weights.push_back(1.0);
    }
  }
  return k;
}

inline field_set random_field(uint64_t seed) {
  std::mt19937_64 rng(seed);
  field_set f;
  f.hrtf = random_values(rng, f.hrtf.size(), 0.5);
  f.delays = random_values(rng, f.delays.size(), 4.0);
  f.delays[0] = 100.0;  // term 0 carries the mean arrival delay
  f.delays[1] = 120.0;
  f.limits = {0.0, 200.0, 0.0, 200.0};
  for (int b = 0; b < kHybridBands; ++b) f.frequencies[b] = 93.75 + 281.25 * b;
  return f;
}

// Relies on the handle being the engine's own address; the reference is valid only until the
// handle is destroyed.
inline tavr::sofa::sofa_engine& engine_of(tavr_sofa_binaural h) {
  return *reinterpret_cast<tavr::sofa::sofa_engine*>(h);
}

// A handle with all three configurations, rebuilt for every test.
class sofa_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = tavr_sofa_binaural_create();
    // A fatal failure here keeps the test body from running, so tests can use the handle without a
    // null check.
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override { tavr_sofa_binaural_destroy(handle); }

  void configure() {
    // A failed assertion leaves configure but not the test that called it; the sets after it are
    // then not applied.
    ASSERT_EQ(kernels.apply(handle), 0);
    ASSERT_EQ(field.apply(handle), 0);
    ASSERT_EQ(room.apply(handle), 0);
  }
  int32_t set_source(int32_t index, double x, double y, double z, uint32_t mode = 1,
                     double gain = 1.0, int32_t active = 1, int32_t lfe = 0, int32_t smooth = 0) {
    const double position[3] = {x, y, z};
    // The status is returned unchecked, so a test can expect either success or a refusal.
    return tavr_sofa_binaural_set_source(handle, index, position, mode, gain, active, lfe, smooth);
  }
  tavr::sofa::sofa_engine& engine() { return engine_of(handle); }
  std::string last_error() { return tavr_sofa_binaural_last_error(handle); }

  tavr_sofa_binaural handle = nullptr;
  kernel_set kernels;
  field_set field;
  room_set room;
};

}  // namespace sofa_test
