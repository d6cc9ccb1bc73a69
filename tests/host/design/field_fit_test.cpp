#include "host/design/field_fit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>

#include "host/design/arrival_times.h"
#include "host/host_error.h"
#include "host/design/kernel_design.h"
#include "host/formats/sofa_test_files.h"

namespace tavr::host {
namespace {

using vec3 = std::array<double, 3>;
using cplx = std::complex<double>;

const char* const kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

TEST(SphericalHarmonics, MatchTheRenderersValues) {
  struct golden {
    const char* what;
    vec3 direction;  // renderer frame
    std::vector<std::pair<int, double>> values;  // ACN index, value
  };
  // The first nine of each direction are the renderer's worked values; the
  // degree-5 ones pin normalisation and the Condon-Shortley phase at the top degree.
  const std::vector<golden> cases = {
      {"ahead", {0, 1, 0}, {{0, 0.282095}, {1, 0}, {2, 0}, {3, -0.488603}, {4, 0}, {5, 0}, {6, -0.315392}, {7, 0},
                            {8, 0.546274}, {35, -0.656382}, {25, 0}}},
      {"right", {1, 0, 0}, {{0, 0.282095}, {1, 0.488603}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, -0.315392}, {7, 0},
                            {8, -0.546274}, {25, 0.656382}, {35, 0}}},
      {"up", {0, 0, 1}, {{0, 0.282095}, {1, 0}, {2, 0.488603}, {3, 0}, {4, 0}, {5, 0}, {6, 0.630783}, {7, 0}, {8, 0},
                         {12, 0.746353}, {30, 0.935603}, {31, 0}}},
  };
  for (const golden& g : cases) {
    SCOPED_TRACE(g.what);
    const sh_vector w = sh_weights_for_direction(g.direction);
    for (const auto& [n, value] : g.values) EXPECT_NEAR(w[n], value, 5e-7) << "ACN " << n;
  }
}

TEST(SphericalHarmonics, AreOrthonormalOverTheSphere) {
  // Midpoint rule in elevation and azimuth, cos(elevation) the area element.
  constexpr int kRings = 120, kAzimuths = 240;
  std::array<std::array<double, kShTerms>, kShTerms> gram{};
  for (int i = 0; i < kRings; ++i) {
    const double elevation = -std::numbers::pi / 2 + (i + 0.5) * std::numbers::pi / kRings;
    const double area = std::cos(elevation) * (std::numbers::pi / kRings) * (2 * std::numbers::pi / kAzimuths);
    for (int j = 0; j < kAzimuths; ++j) {
      const double azimuth = (j + 0.5) * 2 * std::numbers::pi / kAzimuths;
      const sh_vector w = sh_weights({std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth),
                                      std::sin(elevation)});
      for (int a = 0; a < kShTerms; ++a) {
        for (int b = 0; b < kShTerms; ++b) gram[a][b] += area * w[a] * w[b];
      }
    }
  }
  for (int a = 0; a < kShTerms; ++a) {
    for (int b = 0; b < kShTerms; ++b) EXPECT_NEAR(gram[a][b], a == b ? 1.0 : 0.0, 2e-3) << a << ", " << b;
  }
}

// Random directions plus a dense cap: an irregular grid on which area weights matter.
std::vector<vec3> irregular_grid() {
  std::mt19937 random(11);
  std::normal_distribution<double> normal;
  std::vector<vec3> grid;
  const auto add = [&](vec3 v) {
    const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    grid.push_back({v[0] / r, v[1] / r, v[2] / r});
  };
  for (int i = 0; i < 160; ++i) add({normal(random), normal(random), normal(random)});
  for (int i = 0; i < 120; ++i) add({0.3 + 0.15 * normal(random), 0.5 + 0.15 * normal(random), 0.8 + 0.15 * normal(random)});
  return grid;
}

// A field with known coefficients sampled as impulse responses: ear e is an
// impulse at tap kTap of gain sum_n gain[e][n] Y_n, delayed further through
// Data.Delay by sum_n delay[e][n] Y_n (fractional).
struct known_field {
  std::array<sh_vector, kEars> gain{}, delay{};
  hrir_set set;
};
constexpr int kTap = 16;

known_field make_known_field() {
  known_field k;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> small(-0.3, 0.3);
  for (int e = 0; e < kEars; ++e) {
    for (int n = 0; n < kShTerms; ++n) {
      k.gain[e][n] = n == 0 ? 4.0 : small(random);
      k.delay[e][n] = n == 0 ? 20.0 : small(random) * 2;
    }
  }
  hrir_set& s = k.set;
  s.file = "known field";
  s.sample_rate = kSampleRate;
  s.length = 48;
  s.directions = irregular_grid();
  s.distances.assign(s.directions.size(), 1.5);
  s.responses.assign(s.directions.size() * kEars * s.length, 0.0);
  for (int m = 0; m < s.count(); ++m) {
    const sh_vector y = sh_weights_for_direction(s.directions[m]);
    for (int e = 0; e < kEars; ++e) {
      double g = 0, d = 0;
      for (int n = 0; n < kShTerms; ++n) {
        g += k.gain[e][n] * y[n];
        d += k.delay[e][n] * y[n];
      }
      s.responses[(m * kEars + e) * s.length + kTap] = g;
      s.delays.push_back(d);
    }
  }
  return k;
}

TEST(FieldFit, RecoversKnownGainsAndDelaysOnAnIrregularGrid) {
  const known_field known = make_known_field();
  const kernel_set kernels = design_kernel_set();
  const std::vector<double>& frequencies = kernels.band_frequencies;
  fit_options exact;
  exact.regularisation = 0;
  exact.match_band_shapes = false;  // the gains at the band centres, as sampled
  exact.magnitude_from = exact.magnitude_full = std::numeric_limits<double>::infinity();  // complex throughout
  const hrtf_field field = fit_field(known.set, kernels, exact);
  // The onset of an impulse is where its detection copy, the Gaussian of
  // kOnsetSmoothing samples, crosses -20 dB, interpolated between the taps 5
  // and 4 before it; the gains keep that lead as a linear phase.
  const auto gaussian = [](double k) { return std::exp(-0.5 * k * k / (kOnsetSmoothing * kOnsetSmoothing)); };
  const double kOnsetLead = 5 - (0.1 - gaussian(5)) / (gaussian(4) - gaussian(5));
  for (int e = 0; e < kEars; ++e) {
    SCOPED_TRACE(e);
    for (int n = 1; n < kShTerms; ++n) EXPECT_NEAR(field.delay_coefficients[n * kEars + e], known.delay[e][n], 1e-9);
    for (int k = 0; k < kHybridBands; ++k) {
      const cplx lead = std::polar(1.0, -2 * std::numbers::pi * frequencies[k] * kOnsetLead / kSampleRate);
      for (int n = 0; n < kShTerms; ++n) {
        const std::size_t i = (static_cast<std::size_t>(n) * kEars + e) * kHybridBands + k;
        const cplx fitted(field.hrtf_coefficients[2 * i], field.hrtf_coefficients[2 * i + 1]);
        ASSERT_NEAR(std::abs(fitted - known.gain[e][n] * lead), 0.0, 1e-9) << "band " << k << " term " << n;
      }
    }
  }
  // The earliest arrival sits kOnsetMargin after time zero; the limits span the measured delays.
  EXPECT_NEAR(std::min(field.delay_limits[0], field.delay_limits[2]), kOnsetMargin, 1e-9);
  for (int e = 0; e < kEars; ++e) EXPECT_LT(field.delay_limits[2 * e], field.delay_limits[2 * e + 1]);
  // Held out or not, an exact model is exact.
  for (int k = 0; k < kHybridBands; ++k) {
    EXPECT_LT(field.fit.band_error_db[k], -150) << k;
    EXPECT_LT(field.fit.holdout_error_db[k], -150) << k;
  }
  EXPECT_LT(field.fit.delay_error_samples[1], 1e-9);

  // The default regularisation bends an exact model only a little.
  const hrtf_field regularised = fit_field(known.set, kernels);
  for (int k = 0; k < kHybridBands; ++k) EXPECT_LT(regularised.fit.holdout_error_db[k], -30) << k;
  EXPECT_LT(regularised.fit.delay_error_samples[1], 0.05);
}

// Arrival delays spread wider than any head gives (a Data.Delay in the wrong
// unit, a response with its impulse far down) would make the renderer hold a
// delay line that long for every source: refused, naming where they came from.
TEST(FieldFit, RefusesArrivalDelaysNoHeadGives) {
  struct delay_case {
    const char* what;
    double extra_delay;  // Data.Delay added to measurement 3, left ear, samples at 48 kHz
    int late_tap;        // a second set of impulses this late in measurement 5 (0: none)
    const char* field;   // named in the refusal, or nullptr when the set fits
  };
  const std::vector<delay_case> cases = {
      {"delay seconds late", 1e7, 0, "Data.Delay"},
      {"delay far negative", -1e5, 0, "Data.Delay"},
      {"onset far down the response", 0, 6000, "Data.IR"},
      {"a wide but possible spread", 4000, 0, nullptr},
  };
  for (const delay_case& c : cases) {
    SCOPED_TRACE(c.what);
    hrir_set set = make_known_field().set;
    set.delays[3 * kEars] += c.extra_delay;
    if (c.late_tap > 0) {
      const int length = c.late_tap + 8;
      std::vector<double> longer(set.directions.size() * kEars * length, 0.0);
      for (std::size_t r = 0; r < set.directions.size() * kEars; ++r) {
        std::copy_n(set.responses.begin() + r * set.length, set.length, longer.begin() + r * length);
      }
      set.length = length;
      set.responses = longer;
      for (int e = 0; e < kEars; ++e) {
        double* h = set.responses.data() + (5 * kEars + e) * length;
        std::fill_n(h, length, 0.0);
        h[c.late_tap] = 1.0;
      }
    }
    std::string message;
    try {
      fit_field(set, design_kernel_set());
    } catch (const host_error& e) {
      message = e.what();
    }
    if (c.field == nullptr) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.rfind(std::string("known field: ") + c.field + ": arrival delays spread over", 0), 0u)
          << message;
    }
  }
}

// Keeps `count` directions of the set, moved onto a spiral of even spread.
void thin_to_spiral(hrir_set& set, int count) {
  set.directions.clear();
  for (int i = 0; i < count; ++i) {
    const double z = 1 - 2 * (i + 0.5) / count, azimuth = i * 2.39996323, r = std::sqrt(1 - z * z);
    set.directions.push_back({r * std::cos(azimuth), r * std::sin(azimuth), z});
  }
  set.distances.resize(count);
  set.responses.resize(static_cast<std::size_t>(count) * kEars * set.length);
  set.delays.resize(static_cast<std::size_t>(count) * kEars);
}

// A set with barely enough directions for degree 5 fits as a whole, though
// not without its held-out directions: it is fitted, with no held-out figures.
TEST(FieldFit, ASparseSetFitsWithNothingHeldOut) {
  known_field known = make_known_field();
  hrir_set& set = known.set;
  constexpr int kSparse = 40;
  thin_to_spiral(set, kSparse);
  const hrtf_field field = fit_field(set, design_kernel_set());
  EXPECT_TRUE(field.fit.holdout_error_db.empty());
  ASSERT_EQ(field.fit.band_error_db.size(), static_cast<std::size_t>(kHybridBands));
  for (double db : field.fit.band_error_db) EXPECT_TRUE(std::isfinite(db));
  // A fidelity check asks for the held-out fit itself, which is refused.
  fit_options held;
  held.fit_without_holdout = true;
  EXPECT_THROW(fit_field(set, design_kernel_set(), held), host_error);
}

// Responses longer than the band shapes' largest grid are matched on that
// grid (folded in time): trailing silence changes no more than the finer
// grid's closer band energies do (0.2 % at the top band).
TEST(FieldFit, TrailingSilenceLeavesTheFieldAsItIs) {
  known_field known = make_known_field();
  hrir_set& set = known.set;
  constexpr int kSparse = 40, kLong = 20000;
  thin_to_spiral(set, kSparse);
  hrir_set padded = set;
  padded.length = kLong;
  padded.responses.assign(static_cast<std::size_t>(kSparse) * kEars * kLong, 0.0);
  for (std::size_t r = 0; r < static_cast<std::size_t>(kSparse) * kEars; ++r) {
    std::copy_n(set.responses.begin() + r * set.length, set.length, padded.responses.begin() + r * kLong);
  }
  const kernel_set kernels = design_kernel_set();
  const hrtf_field short_field = fit_field(set, kernels), long_field = fit_field(padded, kernels);
  for (std::size_t i = 0; i < kHrtfCoefficientsSize; ++i) {
    ASSERT_NEAR(long_field.hrtf_coefficients[i], short_field.hrtf_coefficients[i], 1e-2) << i;
  }
}

TEST(FieldFit, TheSameHeadGivesTheSameFieldAtEveryRate) {
  const kernel_set kernels = design_kernel_set();
  const std::vector<double>& frequencies = kernels.band_frequencies;
  const auto fit_at = [&](double rate) {
    testing::sofa_file_contents contents;
    contents.positions = testing::sphere_grid();
    contents.sample_rate = rate;
    contents.length = static_cast<int>(48 * rate / kSampleRate);
    const std::string path = testing::temp_path("rate.sofa");
    testing::write_sofa_file(path, contents);
    return fit_sofa_file(path, kernels);
  };
  const hrtf_field reference = fit_at(48000);
  for (double rate : {44100.0, 96000.0, 22050.0}) {
    SCOPED_TRACE(rate);
    const hrtf_field field = fit_at(rate);
    EXPECT_EQ(field.source.sample_rate, rate);
    for (const vec3& d : std::vector<vec3>{{-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}) {
      const sh_vector w = sh_weights_for_direction(d);
      for (int e = 0; e < kEars; ++e) {
        const evaluated_ear a = evaluate_field(reference, w, e), b = evaluate_field(field, w, e);
        EXPECT_NEAR(a.delay, b.delay, 0.05);
        for (int k = 0; k < kHybridBands; ++k) {
          if (std::abs(frequencies[k]) > 4000) continue;
          EXPECT_NEAR(std::abs(b.gains[k]) / std::abs(a.gains[k]), 1.0, 0.01) << frequencies[k] << " Hz";
        }
      }
    }
  }
}

TEST(FieldFit, LeftIsLeftAndUpIsUpInTheFittedField) {
  testing::sofa_file_contents contents;
  contents.positions = testing::sphere_grid();
  const std::string path = testing::temp_path("toy_head.sofa");
  testing::write_sofa_file(path, contents);
  const hrtf_field field = fit_sofa_file(path, design_kernel_set());
  EXPECT_NEAR(field.reference_distance, 1.2, 1e-6);
  const auto ear = [&](const vec3& d, int e) { return evaluate_field(field, sh_weights_for_direction(d), e); };
  constexpr int kBand = 20;
  // The toy head's ears differ by 16 samples for a source on one side.
  EXPECT_NEAR(ear({1, 0, 0}, 1).delay - ear({1, 0, 0}, 0).delay, -16, 0.5);
  EXPECT_NEAR(ear({-1, 0, 0}, 1).delay - ear({-1, 0, 0}, 0).delay, 16, 0.5);
  EXPECT_GT(std::abs(ear({-1, 0, 0}, 0).gains[kBand]), 2 * std::abs(ear({-1, 0, 0}, 1).gains[kBand]));
  EXPECT_GT(std::abs(ear({1, 0, 0}, 1).gains[kBand]), 2 * std::abs(ear({1, 0, 0}, 0).gains[kBand]));
  EXPECT_GT(std::abs(ear({0, 0, 1}, 0).gains[kBand]), std::abs(ear({0, 0, -1}, 0).gains[kBand]) * 1.2);
}

// What measurements carry besides the head, added to the toy head's
// responses (onsets 32 to 56 taps into 160): the fitted arrival delays must
// still be the head's, and the gains must still fit.
TEST(FieldFit, ArrivalDelaysSurviveWhatMeasurementsCarry) {
  constexpr int kLength = 160;
  constexpr double kArrival = 40.0;  // samples added to the toy head's arrivals
  using responses = std::vector<double>;
  const auto side = [](const vec3& sofa, int ear) { return ear == 0 ? sofa[1] : -sofa[1]; };
  struct artifact_case {
    const char* what;
    // Changes the responses (index (m * 2 + ear) * kLength + tap) given the directions (SOFA frame).
    std::function<void(responses&, const std::vector<vec3>&)> change;
    bool corrected = false;  // the interaural correlation must place some onsets
    std::function<void(testing::sofa_file_contents&)> layout = [](testing::sofa_file_contents&) {};
  };
  const std::vector<artifact_case> cases = {
      {"clean", [](responses&, const std::vector<vec3>&) {}},
      {"far-ear tails wrapped around to the first taps",
       [&](responses& ir, const std::vector<vec3>& d) {
         std::mt19937 random(3);
         std::normal_distribution<double> normal;
         for (std::size_t m = 0; m < d.size(); ++m) {
           for (int ear = 0; ear < kEars; ++ear) {
             if (side(d[m], ear) > -0.3) continue;
             double* h = ir.data() + (m * kEars + ear) * kLength;
             const double peak = *std::max_element(h, h + kLength);
             const int start = static_cast<int>(kArrival + testing::synthetic_delay(d[m], ear)) + 4;
             // A noise tail with peaks at about -10 dB decaying to -13 dB at the last tap, and on past it.
             for (int n = 0; n < kLength; ++n) h[(start + n) % kLength] += 0.1 * peak * std::exp(-n / 300.0) * normal(random);
           }
         }
       }},
      {"pre-ringing at the near ear",
       [&](responses& ir, const std::vector<vec3>& d) {
         for (std::size_t m = 0; m < d.size(); ++m) {
           for (int ear = 0; ear < kEars; ++ear) {
             if (side(d[m], ear) < 0.3) continue;
             double* h = ir.data() + (m * kEars + ear) * kLength;
             const double peak = *std::max_element(h, h + kLength);
             const int onset = static_cast<int>(kArrival + testing::synthetic_delay(d[m], ear)) - 3;
             // 16 kHz ringing at -10 dB for 24 taps before the pulse.
             for (int n = 1; n <= 24; ++n) h[onset - n] += 0.3 * peak * std::sin(2 * std::numbers::pi * n / 3.0);
           }
         }
       }},
      {"far-ear bursts joined to the arrival",
       [&](responses& ir, const std::vector<vec3>& d) {
         for (std::size_t m = 0; m < d.size(); ++m) {
           for (int ear = 0; ear < kEars; ++ear) {
             if (side(d[m], ear) > -0.5) continue;
             double* h = ir.data() + (m * kEars + ear) * kLength;
             const double peak = *std::max_element(h, h + kLength);
             const int onset = static_cast<int>(kArrival + testing::synthetic_delay(d[m], ear)) - 4;
             // A slow 30-tap hump at -8 dB leading into the arrival (crosstalk, a reflection off the rig).
             for (int n = 1; n <= 30; ++n) h[onset - n] += 0.4 * peak * std::sin(std::numbers::pi * n / 31.0);
           }
         }
       },
       true},
      {"noise floor at -40 dB",
       [](responses& ir, const std::vector<vec3>&) {
         std::mt19937 random(4);
         std::normal_distribution<double> normal;
         const double peak = *std::max_element(ir.begin(), ir.end());
         for (double& v : ir) v += 0.01 * peak * normal(random);
       }},
      {"DC offset",
       [](responses& ir, const std::vector<vec3>&) {
         const double peak = *std::max_element(ir.begin(), ir.end());
         for (double& v : ir) v += 0.15 * peak;
       }},
      {"receivers stored right ear first", [](responses&, const std::vector<vec3>&) {}, false,
       [](testing::sofa_file_contents& s) { s.right_ear_first = true; }},
      {"a second, nearer distance of half the directions", [](responses&, const std::vector<vec3>&) {}, false,
       [](testing::sofa_file_contents& s) {
         // At 0.4 m the ears differ by 24 samples at the sides and the near ear is louder:
         // a fit that mixed the distances would show it.
         testing::sofa_file_contents near = s;
         near.positions.clear();
         for (std::size_t m = 0; m < s.positions.size(); m += 2) near.positions.push_back({s.positions[m][0], s.positions[m][1], 0.4});
         near.ir = testing::synthetic_responses(near);
         for (std::size_t m = 0; m < near.positions.size(); ++m) {
           const vec3 d = testing::sofa_direction(near.positions[m]);
           for (int ear = 0; ear < kEars; ++ear) {
             double* h = near.ir.data() + (m * kEars + ear) * kLength;
             const int shift = static_cast<int>(std::lround(-4 * (ear == 0 ? d[1] : -d[1])));
             std::rotate(h, h + (kLength - shift) % kLength, h + kLength);
             for (int n = 0; n < kLength; ++n) h[n] *= 2;
           }
         }
         s.positions.insert(s.positions.end(), near.positions.begin(), near.positions.end());
         s.ir.insert(s.ir.end(), near.ir.begin(), near.ir.end());
       }},
  };
  for (const artifact_case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::sofa_file_contents contents;
    contents.positions = testing::sphere_grid();
    contents.length = kLength;
    contents.arrival_offset = kArrival;
    contents.ir = testing::synthetic_responses(contents);
    std::vector<vec3> directions;
    for (const auto& p : contents.positions) directions.push_back(testing::sofa_direction(p));
    c.change(contents.ir, directions);
    const std::size_t far_count = contents.positions.size();
    c.layout(contents);
    const std::string path = testing::temp_path("artifacts.sofa");
    testing::write_sofa_file(path, contents);
    const hrtf_field field = fit_sofa_file(path, design_kernel_set());
    const auto ear = [&](const vec3& d, int e) { return evaluate_field(field, sh_weights_for_direction(d), e); };
    // The toy head's ears differ by 16 samples at the sides and not at all ahead.
    EXPECT_NEAR(ear({1, 0, 0}, 1).delay - ear({1, 0, 0}, 0).delay, -16, 1.0);
    EXPECT_NEAR(ear({-1, 0, 0}, 1).delay - ear({-1, 0, 0}, 0).delay, 16, 1.0);
    EXPECT_NEAR(ear({0, 1, 0}, 1).delay - ear({0, 1, 0}, 0).delay, 0, 1.0);
    EXPECT_LT(field.fit.delay_error_samples[0], 1.0);
    EXPECT_EQ(field.fit.corrected_onsets > 0, c.corrected) << field.fit.corrected_onsets;
    EXPECT_NEAR(field.reference_distance, 1.2, 1e-6);
    EXPECT_EQ(field.fit.other_distances, static_cast<int>(contents.positions.size() - far_count));
    // The gains, with these onsets removed, fit up to 4 kHz as the head's alone do.
    double error = 0;
    int bands = 0;
    for (int k = 0; k < kHybridBands; ++k) {
      if (std::abs(hybrid_band_frequencies()[k]) > 4000) continue;
      error += std::pow(10.0, field.fit.band_error_db[k] / 10);
      ++bands;
    }
    EXPECT_LT(10 * std::log10(error / bands), -15);
  }
}

bool optimised_build() {
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#endif
#endif
  return true;
#else
  return false;
#endif
}

TEST(FieldFit, FitsTheInstalledKemarSet) {
  if (!std::filesystem::exists(kKemar)) GTEST_SKIP() << kKemar << " is not installed";
  const kernel_set kernels = design_kernel_set();
  const std::vector<double>& frequencies = kernels.band_frequencies;
  const auto start = std::chrono::steady_clock::now();
  const hrtf_field field = fit_sofa_file(kKemar, kernels);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("fit_seconds", std::to_string(seconds));
  std::printf("KEMAR fit: %.3f s, delay rms %.2f (fitted) %.2f (held out) samples\n", seconds,
              field.fit.delay_error_samples[0], field.fit.delay_error_samples[1]);
  if (optimised_build()) {
    EXPECT_LT(seconds, 4.0);
  }
  EXPECT_EQ(field.source.directions, 710);
  EXPECT_NEAR(field.reference_distance, 1.4, 1e-6);

  // Error per octave, as energy over the octave's bands.
  std::printf("octave    fitted   held out (dB)\n");
  for (double centre = 125; centre <= 16000; centre *= 2) {
    double fitted = 0, held = 0;
    int count = 0;
    for (int k = 0; k < kHybridBands; ++k) {
      const double f = std::abs(frequencies[k]);
      if (f < centre / std::numbers::sqrt2 || f >= centre * std::numbers::sqrt2) continue;
      fitted += std::pow(10.0, field.fit.band_error_db[k] / 10);
      held += std::pow(10.0, field.fit.holdout_error_db[k] / 10);
      ++count;
    }
    if (count == 0) continue;
    const double fitted_db = 10 * std::log10(fitted / count), held_db = 10 * std::log10(held / count);
    std::printf("%6.0f Hz %7.1f %7.1f\n", centre, fitted_db, held_db);
    RecordProperty("error_db_" + std::to_string(static_cast<int>(centre)), std::to_string(held_db));
    // Directions the fit has not seen come out about as well as those it has.
    EXPECT_NEAR(held_db, fitted_db, 1.0) << centre;
    if (centre <= 1000) {
      EXPECT_LT(held_db, -10) << centre;
    }
  }
  // A source at 90 degrees left reaches the left ear about 0.6 ms earlier and louder.
  const sh_vector left = sh_weights_for_direction({-1, 0, 0});
  const evaluated_ear near = evaluate_field(field, left, 0), far = evaluate_field(field, left, 1);
  EXPECT_NEAR((far.delay - near.delay) / kSampleRate, 0.00062, 0.0001);
  double near_energy = 0, far_energy = 0;
  for (int k = 0; k < kHybridBands; ++k) {
    near_energy += std::norm(near.gains[k]);
    far_energy += std::norm(far.gains[k]);
  }
  EXPECT_GT(near_energy, 10 * far_energy);
}

}  // namespace
}  // namespace tavr::host
