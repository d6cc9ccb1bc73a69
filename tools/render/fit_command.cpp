// tavr-render fit: an HRTF field fitted to a SOFA file, as a table folder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "host/design/field_fit.h"
#include "host/host_error.h"
#include "host/design/kernel_design.h"
#include "host/formats/table_folder.h"
#include "render/command_line.h"
#include "render/subcommands.h"

namespace tavr::render {
namespace {

constexpr const char* kDefaultSofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
const option_spec kOptions[] = {{"out", true}, {"kernels", true}};

constexpr const char* kHelp =
    "usage: tavr-render fit [FILE.sofa] --out DIR [--kernels KERNELS]\n"
    "\n"
    "Fits the spherical-harmonic HRTF field of the SOFA binaural renderer to the\n"
    "impulse responses of FILE.sofa (default /usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa)\n"
    "and writes it to the folder DIR (an existing DIR is replaced only when it is empty\n"
    "or a field folder holding nothing else; nothing is left behind when a run fails\n"
    "or is interrupted). Prints the fit error per octave band over the fitted and the\n"
    "held-out directions (error energy over signal energy, mean over each octave's\n"
    "bands), the arrival-delay error and the time taken.\n"
    "\n"
    "options:\n"
    "  --out DIR          the field folder to write\n"
    "  --kernels KERNELS  fit for this kernel folder's bands, their centres and shapes\n"
    "                     (written by 'tavr-render kernels'); default: the designed\n"
    "                     kernel set's\n"
    "  -h, --help         this text\n"
    "\n"
    "files written (raw little-endian tables, see docs/table_folders.md):\n"
    "  hrtf_coefficients.f64 (36 x 2 x 77 complex), delay_coefficients.f64 (72),\n"
    "  delay_limits.f64 (4), band_frequencies.f64 (77), manifest.json (with the\n"
    "  source file and the fit error figures)\n";

// Octaves by nominal centre 1000 * 2^k Hz; the outer ones take every band beyond.
constexpr int kLowestOctave = -5;
constexpr int kHighestOctave = 4;
constexpr double kOctaveReference = 1000.0;

int octave_of(double frequency) {
  const double magnitude = std::max(std::abs(frequency), 1.0);
  const int octave = static_cast<int>(std::lround(std::log2(magnitude / kOctaveReference)));
  return std::clamp(octave, kLowestOctave, kHighestOctave);
}

// The mean error energy over the octave's bands, in dB (not the mean of their dB figures).
std::string mean_db(const std::vector<double>& figures, const std::vector<int>& bands) {
  if (figures.empty()) return "    n/a";
  double sum = 0.0;
  for (int band : bands) sum += std::pow(10.0, figures[band] / 10.0);
  char text[32];
  std::snprintf(text, sizeof text, "%7.1f", 10.0 * std::log10(sum / static_cast<double>(bands.size())));
  return text;
}

void print_summary(const host::hrtf_field& field, double seconds) {
  std::map<int, std::vector<int>> octaves;
  for (int band = 0; band < static_cast<int>(field.band_frequencies.size()); ++band) {
    octaves[octave_of(field.band_frequencies[band])].push_back(band);
  }
  std::printf("   octave    bands  fitted dB  held-out dB\n");
  for (const auto& [octave, bands] : octaves) {
    std::printf("  %7g Hz %4zu   %s      %s\n", kOctaveReference * std::exp2(octave), bands.size(),
                mean_db(field.fit.band_error_db, bands).c_str(), mean_db(field.fit.holdout_error_db, bands).c_str());
  }
  const std::vector<double>& delay = field.fit.delay_error_samples;
  if (delay.size() == 2 && field.fit.holdout_error_db.empty()) {
    std::printf("  arrival delay rms error: %.3f samples fitted, none held out (48 kHz)\n", delay[0]);
  } else if (delay.size() == 2) {
    std::printf("  arrival delay rms error: %.3f samples fitted, %.3f held out (48 kHz)\n", delay[0], delay[1]);
  }
  if (field.fit.other_distances > 0) {
    std::printf("  fitted at %.3g m; %d measurements at other distances left out\n", field.reference_distance,
                field.fit.other_distances);
  }
  if (field.fit.corrected_onsets > 0) {
    std::printf("  %d directions with one ear's onset placed by the interaural correlation\n", field.fit.corrected_onsets);
  }
  std::printf("  %d directions, fitted in %.2f s\n", field.source.directions, seconds);
}

host::kernel_set kernels_of(const arguments& args) {
  const auto kernels = args.value("kernels");
  return kernels ? host::load_kernel_folder(*kernels) : host::design_kernel_set();
}

}  // namespace

int run_fit(std::span<const std::string> words) {
  const arguments args(words, kOptions, 1);
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string out = args.required("out");
  const bool named = !args.positionals().empty();
  const std::string sofa = named ? args.positionals()[0] : kDefaultSofa;
  std::vector<host::command_input> inputs = inputs_of(args, {"--kernels"});
  inputs.push_back({"the SOFA file", sofa});
  host::check_field_folder_destination(out, inputs);
  std::error_code error;
  if (!std::filesystem::exists(sofa, error)) {
    host::fail(sofa, "", named ? "no such file" : "no such file (the default set; name a SOFA file to fit)");
  }
  const host::kernel_set kernels = kernels_of(args);
  const auto start = std::chrono::steady_clock::now();
  const host::hrtf_field field = host::fit_sofa_file(sofa, kernels);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host::write_field_folder(field, out);
  std::printf("field fitted to %s (%s, %g Hz) written to %s\n", sofa.c_str(), field.source.convention.c_str(),
              field.source.sample_rate, out.c_str());
  print_summary(field, seconds);
  return 0;
}

}  // namespace tavr::render
