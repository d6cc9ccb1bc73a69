#include "host/design/fidelity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>

#include "host/design/field_fit.h"
#include "host/design/kernel_design.h"

namespace tavr::host {
namespace {

using vec3 = std::array<double, 3>;

const char* const kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

vec3 direction_of(double azimuth_deg, double elevation_deg) {  // azimuth counted towards the left
  const double a = azimuth_deg * std::numbers::pi / 180, e = elevation_deg * std::numbers::pi / 180;
  return {-std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e)};
}

double mean_abs(const std::array<std::vector<double>, 2>& a, const std::array<std::vector<double>, 2>& b) {
  double sum = 0;
  int count = 0;
  for (int e = 0; e < 2; ++e) {
    for (std::size_t k = 0; k < a[e].size(); ++k, ++count) sum += std::abs(a[e][k] - b[e][k]);
  }
  return sum / count;
}

TEST(Fidelity, CrossCorrelationFindsTheInterauralDelay) {
  // Noise that reaches the left ear 12 samples (250 us) before the right, 6 dB louder.
  const std::vector<double> noise = test_noise(0.1, 3);
  std::vector<double> ears(2 * (noise.size() + 12), 0.0);
  for (std::size_t n = 0; n < noise.size(); ++n) {
    ears[2 * n] = 2 * noise[n];
    ears[2 * (n + 12) + 1] = noise[n];
  }
  const interaural_cues cues = cues_of(ears, analysis_size(noise.size()));
  EXPECT_NEAR(cues.itd_us, 250, 1);
  EXPECT_NEAR(cues.ild_db, 20 * std::log10(2.0), 0.01);
}

// Generated sets whose responses hold what band-centre gains misrepresent:
// a steep low-frequency roll-off (across the overlapping low hybrid bands)
// and a noise tail (detail finer than a band, which a least-squares match
// of the band shapes alone would lose in level). Each ear is a pulse whose
// level and delay follow the side of the source, convolved with the case's
// shape; levels of held-out directions rendered through the field are
// compared per third octave with the measurement.
TEST(Fidelity, GeneratedShapesRenderAtTheirLevel) {
  constexpr int kLength = 256, kDirections = 240, kOnset = 100;
  struct shape_case {
    const char* what;
    double low, high;  // third-octave centres checked, Hz
    double tail;       // rms of the noise tail re the pulse
    double largest;    // dB, largest |error| there with the shapes matched
    double bias;       // dB, largest |mean error| there
  };
  // The tail differs at random between directions, which degree 5 cannot
  // follow: only its level on average is asserted.
  const std::vector<shape_case> cases = {
      {"steep roll-off", 99, 400, 0.0, 0.5, 0.2},
      {"noise tail", 1990, 16100, 0.06, 10, 0.4},
  };
  const kernel_set kernels = design_kernel_set();
  std::vector<double> hann(193);
  double hann_sum = 0;
  for (std::size_t n = 0; n < hann.size(); ++n) {
    hann[n] = std::pow(std::sin(std::numbers::pi * (n + 1.0) / (hann.size() + 1.0)), 2.0);
    hann_sum += hann[n];
  }
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(9);
    std::normal_distribution<double> normal;
    hrir_set set;
    set.file = c.what;
    set.sample_rate = kSampleRate;
    set.length = kLength;
    for (int i = 0; i < kDirections; ++i) {  // a spiral of even spread
      const double z = 1 - 2 * (i + 0.5) / kDirections, azimuth = i * 2.39996323, r = std::sqrt(1 - z * z);
      set.directions.push_back({r * std::cos(azimuth), r * std::sin(azimuth), z});
    }
    set.distances.assign(kDirections, 1.5);
    set.responses.assign(static_cast<std::size_t>(kDirections) * kEars * kLength, 0.0);
    for (int m = 0; m < kDirections; ++m) {
      for (int e = 0; e < kEars; ++e) {
        const double side = e == 0 ? -set.directions[m][0] : set.directions[m][0];  // +1 on the ear's side
        double* h = set.responses.data() + (static_cast<std::size_t>(m) * kEars + e) * kLength;
        const int onset = kOnset - static_cast<int>(std::lround(12 * side));
        h[onset] = 1.0 + 0.5 * side;
        if (c.tail == 0) {  // minus its smoothed copy: a high pass from about 300 Hz down
          for (std::size_t n = 0; n < hann.size(); ++n) h[onset - 96 + n] -= h[onset] * hann[n] / hann_sum;
        }
        for (int n = onset + 16; n < kLength && c.tail > 0; ++n) {
          h[n] += h[onset] * c.tail * normal(random) * std::exp(-(n - onset - 16) / 120.0);
        }
      }
    }
    const std::vector<int> held_out = {3, 61, 122, 177};
    const std::vector<double> noise = test_noise(0.2, 4);
    const std::size_t size = analysis_size(noise.size());
    const std::vector<double> centres = third_octave_centres();
    for (bool matched : {true, false}) {
      fit_options options;
      options.holdout_stride = 0;
      options.holdout = held_out;
      options.fit_without_holdout = true;
      options.match_band_shapes = matched;
      const hrtf_field field = fit_field(set, kernels, options);
      double largest = 0, sum = 0;
      int count = 0;
      for (int m : held_out) {
        const auto measured = band_levels_db(measured_ears(set, m, noise), size);
        const auto rendered = band_levels_db(render_direction(kernels, field, set.directions[m], noise), size);
        for (int e = 0; e < kEars; ++e) {
          for (std::size_t b = 0; b < centres.size(); ++b) {
            if (centres[b] < c.low || centres[b] > c.high) continue;
            const double error = rendered[e][b] - measured[e][b];
            largest = std::max(largest, std::abs(error));
            sum += error;
            ++count;
          }
        }
      }
      const double bias = sum / count;
      std::printf("%s, %s: from %.0f to %.0f Hz largest |error| %.2f dB, mean error %.2f dB\n", c.what,
                  matched ? "band shapes" : "band centres", c.low, c.high, largest, bias);
      if (matched) {
        EXPECT_LE(largest, c.largest);
        EXPECT_LE(std::abs(bias), c.bias);
      }
    }
  }
}

class KemarFidelity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kKemar)) return;
    set_ = new hrir_set(read_sofa(kKemar));
    kernels_ = new kernel_set(design_kernel_set());
  }
  static void TearDownTestSuite() {
    delete set_;
    delete kernels_;
  }
  void SetUp() override {
    if (set_ == nullptr) GTEST_SKIP() << kKemar << " is not installed";
  }
  static hrir_set* set_;
  static kernel_set* kernels_;
};
hrir_set* KemarFidelity::set_ = nullptr;
kernel_set* KemarFidelity::kernels_ = nullptr;

TEST_F(KemarFidelity, HeldOutDirectionsRenderCloseToTheMeasurement) {
  // Horizontal plane, then elevations -40 to +80; azimuths towards the left.
  const std::vector<std::pair<double, double>> where = {{0, 0},   {45, 0},  {90, 0},   {270, 0},
                                                        {135, 0}, {30, -40}, {300, 40}, {0, 80}};
  std::vector<int> held_out;
  for (const auto& [azimuth, elevation] : where) held_out.push_back(nearest_measurement(*set_, direction_of(azimuth, elevation)));
  const fidelity_report report = measure_fidelity(*set_, *kernels_, held_out);

  std::printf("  az   el | ITD rendered measured (us) | ILD rendered measured (dB) | median |band error| (dB)\n");
  for (std::size_t i = 0; i < report.directions.size(); ++i) {
    const direction_fidelity& d = report.directions[i];
    std::vector<double> all;
    for (int e = 0; e < 2; ++e) all.insert(all.end(), d.band_error_db[e].begin(), d.band_error_db[e].end());
    for (double& v : all) v = std::abs(v);
    std::sort(all.begin(), all.end());
    std::printf("%4.0f %4.0f | %8.1f %8.1f | %7.2f %7.2f | %5.2f\n", where[i].first, where[i].second, d.rendered.itd_us,
                d.measured.itd_us, d.rendered.ild_db, d.measured.ild_db, all[all.size() / 2]);
  }
  const std::vector<double> centres = third_octave_centres();
  std::printf("band (Hz):");
  for (double c : centres) std::printf(" %6.0f", c);
  std::printf("\n");
  for (std::size_t i = 0; i < report.directions.size(); ++i) {
    for (int e = 0; e < 2; ++e) {
      std::printf("%3.0f/%3.0f %c:", where[i].first, where[i].second, e ? 'R' : 'L');
      for (double v : report.directions[i].band_error_db[e]) std::printf(" %6.1f", v);
      std::printf("\n");
    }
  }
  std::printf("|error| up to 8 kHz median %.2f dB, 90th pct %.2f dB; up to 16 kHz %.2f, %.2f dB; horizontal ITD "
              "error median %.1f us, at most %.1f us; ILD error median %.2f dB, rms %.2f dB\n",
              report.median_error_8k_db, report.p90_error_8k_db, report.median_error_16k_db, report.p90_error_16k_db,
              report.median_itd_error_horizontal_us, report.max_itd_error_horizontal_us, report.median_ild_error_db,
              report.rms_ild_error_db);
  RecordProperty("median_error_8k_db", std::to_string(report.median_error_8k_db));
  RecordProperty("median_error_16k_db", std::to_string(report.median_error_16k_db));
  RecordProperty("max_itd_error_horizontal_us", std::to_string(report.max_itd_error_horizontal_us));
  RecordProperty("rms_ild_error_db", std::to_string(report.rms_ild_error_db));

  // Left is left: at 90 degrees left the left ear is louder and earlier; at 270 the right.
  const direction_fidelity& left = report.directions[2];
  const direction_fidelity& right = report.directions[3];
  EXPECT_GT(left.rendered.ild_db, 6);
  EXPECT_GT(left.rendered.itd_us, 400);
  EXPECT_LT(right.rendered.ild_db, -6);
  EXPECT_LT(right.rendered.itd_us, -400);
  // Straight ahead and straight above the ears hear nearly alike.
  EXPECT_NEAR(report.directions[0].rendered.itd_us, 0, 40);
  EXPECT_NEAR(report.directions[7].rendered.itd_us, 0, 60);

  EXPECT_LE(report.median_error_8k_db, 1.0);
  EXPECT_LE(report.p90_error_8k_db, 2.5);
  EXPECT_LE(report.median_error_16k_db, 1.5);
  EXPECT_LE(report.p90_error_16k_db, 3.0);
  EXPECT_LE(report.max_itd_error_horizontal_us, 30);
  EXPECT_LE(report.median_ild_error_db, 0.8);
  // The far ear at the interaural axis, a bright spot behind the head
  // sharper than degree 5 resolves, keeps its level from 2 to 8 kHz (the
  // complex fit at degree 5 left it 6 to 12 dB low).
  for (const auto& [side, far] : {std::pair{&left, 1}, std::pair{&right, 0}}) {
    for (std::size_t b = 0; b < centres.size(); ++b) {
      if (centres[b] < 1990 || centres[b] > 8100) continue;
      EXPECT_LE(std::abs(side->band_error_db[far][b]), 3.5) << centres[b] << " Hz, ear " << far;
    }
  }
}

TEST_F(KemarFidelity, UpIsUpAndDownIsDown) {
  // Rendered at its own elevation a held-out direction of the median plane
  // matches its measurement better than rendered at the mirrored elevation:
  // the spectral cues of elevation survive the fit and the renderer.
  const std::vector<double> noise = test_noise(0.3, 2);
  const std::size_t size = analysis_size(noise.size());
  const std::vector<int> held_out = {nearest_measurement(*set_, direction_of(0, 40)),
                                     nearest_measurement(*set_, direction_of(0, -40)),
                                     nearest_measurement(*set_, direction_of(180, 30))};
  fit_options options;
  options.holdout_stride = 0;
  options.holdout = held_out;
  options.fit_without_holdout = true;
  const hrtf_field field = fit_field(*set_, *kernels_, options);
  const hrir_set set48 = resample_to_48k(*set_);
  for (int m : held_out) {
    const vec3 d = set_->directions[m];
    SCOPED_TRACE(d[2]);
    const auto measured = band_levels_db(measured_ears(set48, m, noise), size);
    const auto own = band_levels_db(render_direction(*kernels_, field, d, noise), size);
    const auto mirrored = band_levels_db(render_direction(*kernels_, field, {d[0], d[1], -d[2]}, noise), size);
    const double own_error = mean_abs(own, measured), mirrored_error = mean_abs(mirrored, measured);
    std::printf("elevation z %.2f: mean |band error| %.2f dB at its own elevation, %.2f dB mirrored\n", d[2], own_error,
                mirrored_error);
    EXPECT_LT(own_error, mirrored_error);
  }
}

}  // namespace
}  // namespace tavr::host
