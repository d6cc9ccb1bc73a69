// tavr-render demo: a built-in scene of moving synthesised sources rendered to
// 7.1.4 and to binaural through the same paths as the speakers and binaural
// commands, with the tables the example hosts load and plots to look at.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host/scene/demo_scene.h"
#include "host/rendering/engine_setup.h"
#include "host/design/fidelity.h"
#include "host/design/field_fit.h"
#include "host/host_error.h"
#include "host/design/kernel_design.h"
#include "host/scene/layouts.h"
#include "host/output/plots.h"
#include "host/output/progress.h"
#include "host/rendering/render.h"
#include "host/formats/sofa_reader.h"
#include "host/output/staged_output.h"
#include "host/formats/table_folder.h"
#include "render/command_line.h"
#include "render/scene_input.h"
#include "render/subcommands.h"

namespace tavr::render {
namespace {

using host::kHybridBands;
using host::kSampleRate;

constexpr const char* kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";
constexpr const char* kDefaultOut = "demo-output";
constexpr const char* kSummaryName = "summary.txt";
constexpr std::string_view kSummaryHeading = "demo: ";
constexpr const char* kKernelsName = "kernels";
constexpr const char* kFieldName = "kemar";
constexpr const char* kLayout = "7.1.4";
constexpr int kBinauralCall = 512;      // frames per binaural renderer call
constexpr int kChannels = 16;           // input channels of both binaural engines
// The ears peak up to +2.5 dBFS where a source passes close to one: the 24-bit
// file is written this much lower, so that it never clips.
constexpr double kBinauralFileGainDb = -6.0;
constexpr double kJocSeconds = 3.0;     // of the scene timed through the JOC renderer
constexpr double kProbeMinHz = 50.0;
constexpr double kProbeMaxHz = 20000.0;
constexpr int kProbeFrequencies = 240;
constexpr int kProbeCalls = 8;      // calls of 512 frames for an impulse response
constexpr int kProbeLength = 2048;  // taps of the rendered impulse responses kept
// Where the probe's impulse enters the first call. The renderer's output is
// aligned with its input, and the near ear at the side is heard a few samples
// before the input's time: an impulse at frame 0 would lose that lead (and the
// low end with it) to the start of the output.
constexpr int kProbeLead = 256;
constexpr double kLevelWindowSeconds = 0.05;
constexpr double kLevelRangeDb = 60.0;
constexpr double kReconstructionSeconds = 1.0;
constexpr int kReconstructionSettle = 2048;  // samples left out while the bank fills
constexpr double kPi = std::numbers::pi;

// Not constexpr: option_spec holds a std::string, which clang cannot build at compile time here.
const option_spec kOptions[] = {{"out", true}, {"seconds", true}, {"threads", true}, {"quiet", false}};
constexpr uint32_t kEarMask = 0x3;  // front left and right: the ears as a stereo pair

// How the renders run: their threads, and whether the progress bars show.
struct run_choices {
  int threads = 1;
  bool quiet = false;
};

constexpr const char* kHelp =
    "usage: tavr-render demo [--out DIR] [--seconds S] [--threads N] [--quiet]\n"
    "\n"
    "Builds a scene of four synthesised sources that move around the listener (a\n"
    "plucked melody circling at ear height, pink noise bursts passing on the right\n"
    "from front to back, a low drone on the LFE, a sung formant sweep overhead),\n"
    "renders it to 7.1.4 with the speaker renderer and to two ears with the SOFA\n"
    "binaural renderer (KEMAR field fitted from\n"
    "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa, a medium room), and writes\n"
    "the audio, the kernel and field folders and three plots to DIR (an existing DIR\n"
    "is replaced only when empty or an earlier demo's output; nothing is left behind\n"
    "when a run fails or is interrupted). Prints each engine's\n"
    "real-time factor and latency, the kernel reconstruction error and the field\n"
    "fit error.\n"
    "\n"
    "options:\n"
    "  --out DIR    the folder to write (default: demo-output)\n"
    "  --seconds S  length of the scene, 1 to 60 (default: 9)\n"
    "  --threads N  threads of the renders (default: the cores this process may use);\n"
    "               the files are the same for every N\n"
    "  --quiet      no progress bars\n"
    "  -h, --help   this text\n"
    "\n"
    "files written:\n"
    "  sources.wav           the four dry sources, one channel each\n"
    "  speakers_7.1.4.wav    the 12 speaker feeds (L R C LFE Lb Rb Ls Rs Ltf Rtf Ltb Rtb)\n"
    "  binaural.wav          the two ears, with two seconds of room tail (6 dB down, so\n"
    "                        that close passes do not clip)\n"
    "  hrtf_magnitudes.png   measured and rendered ear responses, four directions\n"
    "  source_paths.png      the sources' paths seen from above\n"
    "  speaker_levels.png    the level of every speaker feed over time\n"
    "  kernels/  kemar/      the kernel and field folders (docs/table_folders.md)\n"
    "  summary.txt           the summary printed at the end\n";

double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::vector<double> log_frequencies(double low, double high, int count) {
  std::vector<double> f(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    f[i] = low * std::pow(high / low, static_cast<double>(i) / (count - 1));
  return f;
}

// |sum h[n] e^{-i w n}| in dB at each frequency; `stride` steps through interleaved taps.
std::vector<double> magnitude_db(const double* taps, std::size_t count, std::size_t stride,
                                 double rate, const std::vector<double>& frequencies) {
  std::vector<double> db;
  for (double f : frequencies) {
    const std::complex<double> step = std::polar(1.0, -2.0 * kPi * f / rate);
    std::complex<double> rotation = 1.0, sum = 0.0;
    for (std::size_t n = 0; n < count; ++n) {
      sum += taps[n * stride] * rotation;
      rotation *= step;
    }
    db.push_back(20.0 * std::log10(std::max(std::abs(sum), 1e-12)));
  }
  return db;
}

// A SOFA renderer that renders only the direct path: no reflections, no late part.
host::sofa_handle direct_path_renderer(const host::kernel_set& kernels,
                                       const host::hrtf_field& field) {
  host::sofa_handle renderer(tavr_sofa_binaural_create());
  if (!renderer) throw host::host_error("could not create a SOFA binaural renderer");
  host::configure_kernels(renderer.get(), kernels);
  host::configure_field(renderer.get(), field);
  host::room_setup room = host::room_preset("medium");
  if (tavr_sofa_binaural_configure_room(
          renderer.get(), room.size.data(), room.listener.data(), room.wall_reflectance.data(),
          room.speed_of_sound, room.fdn_delays.data(), room.fdn_gains.data(), room.late_damping,
          room.late_gain, room.diffuser_delays.data(), room.diffuser_gains.data(), 0, 0) != 0) {
    throw host::host_error(std::string("sofa binaural renderer: ") +
                           tavr_sofa_binaural_last_error(renderer.get()));
  }
  return renderer;
}

// The two-ear impulse response (interleaved) of a source in `direction`.
std::vector<double> rendered_response(tavr_sofa_binaural renderer,
                                      const std::array<double, 3>& direction,
                                      double reference_distance) {
  tavr_sofa_binaural_reset(renderer);
  const double position[3] = {direction[0] * reference_distance, direction[1] * reference_distance,
                              direction[2] * reference_distance};
  // Distance mode 0: no roll-off, so that the response is the field's own.
  if (tavr_sofa_binaural_set_source(renderer, 0, position, 0u, 1.0, 1, 0, 0) != 0) {
    throw host::host_error(std::string("sofa binaural renderer: ") +
                           tavr_sofa_binaural_last_error(renderer));
  }
  std::vector<double> input(static_cast<std::size_t>(kBinauralCall) * kChannels, 0.0);
  std::vector<double> block(static_cast<std::size_t>(kBinauralCall) * 2);
  std::vector<double> response;
  const std::size_t impulse = static_cast<std::size_t>(kProbeLead) * kChannels;
  input[impulse] = 1.0;
  for (int call = 0; call < kProbeCalls; ++call) {
    const int32_t written =
        tavr_sofa_binaural_process(renderer, input.data(), kBinauralCall, 1.0, block.data());
    if (written < 0) {
      throw host::host_error(std::string("sofa binaural renderer: ") +
                             tavr_sofa_binaural_last_error(renderer));
    }
    response.insert(response.end(), block.begin(), block.begin() + 2 * written);
    input[impulse] = 0.0;
  }
  response.resize(static_cast<std::size_t>(kProbeLength) * 2, 0.0);
  return response;
}

struct probe_direction {
  const char* name;
  std::array<double, 3> direction;  // x right, y ahead, z up
};

constexpr probe_direction kProbes[] = {
    {"front", {0.0, 1.0, 0.0}},
    {"left 90", {-1.0, 0.0, 0.0}},
    {"back", {0.0, -1.0, 0.0}},
    {"up 45", {0.0, 0.70710678118654752, 0.70710678118654752}},
};

// The measured set cut down to the given measurements.
host::hrir_set subset(const host::hrir_set& set, const std::vector<int>& measurements) {
  host::hrir_set out = set;
  out.directions.clear();
  out.distances.clear();
  out.responses.clear();
  out.delays.clear();
  for (int m : measurements) {
    out.directions.push_back(set.directions[m]);
    out.distances.push_back(set.distances[m]);
    for (int ear = 0; ear < 2; ++ear) {
      out.responses.insert(out.responses.end(), set.response(m, ear),
                           set.response(m, ear) + set.length);
      out.delays.push_back(set.delays[static_cast<std::size_t>(m) * 2 + ear]);
    }
  }
  return out;
}

std::string direction_text(const std::array<double, 3>& d) {
  // Azimuth counted towards the left from straight ahead, as the measurements state it.
  const double azimuth = std::atan2(-d[0], d[1]) * 180.0 / kPi;
  const double elevation = std::asin(std::clamp(d[2], -1.0, 1.0)) * 180.0 / kPi;
  char text[64];
  std::snprintf(text, sizeof text, "azimuth %.0f, elevation %.0f", azimuth, elevation);
  return text;
}

// Measured (the SOFA responses at 48 kHz) and rendered (an impulse through the
// SOFA renderer) ear magnitudes at the probe directions.
std::vector<host::plot_panel> hrtf_panels(const host::hrir_set& measured,
                                          const host::kernel_set& kernels,
                                          const host::hrtf_field& field) {
  std::vector<int> nearest;
  for (const probe_direction& probe : kProbes)
    nearest.push_back(host::nearest_measurement(measured, probe.direction));
  const host::hrir_set at48 = host::resample_to_48k(subset(measured, nearest));
  const std::vector<double> frequencies =
      log_frequencies(kProbeMinHz, kProbeMaxHz, kProbeFrequencies);
  host::sofa_handle renderer = direct_path_renderer(kernels, field);
  std::vector<host::plot_panel> panels;
  for (std::size_t i = 0; i < std::size(kProbes); ++i) {
    const std::array<double, 3>& direction = at48.directions[i];
    const std::vector<double> rendered =
        rendered_response(renderer.get(), direction, field.reference_distance);
    host::plot_panel panel;
    panel.title = std::string(kProbes[i].name) + " (measured at " + direction_text(direction) + ")";
    // The left ear wider, so that it shows where the two ears coincide (straight ahead, behind,
    // above).
    for (int ear = 0; ear < 2; ++ear) {
      const char* side = ear == 0 ? "left ear" : "right ear";
      const double width = ear == 0 ? 4.0 : 1.8;
      panel.curves.push_back(
          {std::string(side) + ", measured", frequencies,
           magnitude_db(at48.response(static_cast<int>(i), ear),
                        static_cast<std::size_t>(at48.length), 1, kSampleRate, frequencies),
           ear, false, width});
      panel.curves.push_back(
          {std::string(side) + ", rendered", frequencies,
           magnitude_db(rendered.data() + ear, kProbeLength, 2, kSampleRate, frequencies), ear,
           true, width});
    }
    panels.push_back(std::move(panel));
  }
  return panels;
}

struct reconstruction {
  double error_db = 0.0;
  host::render_stats stats;
};

// Noise on one channel through the binaural renderer with unit ear filters and
// a silent room, against the input delayed by the kernel set's delay.
reconstruction kernel_reconstruction(const host::kernel_set& kernels) {
  host::binaural_handle renderer(tavr_binaural_renderer_create());
  if (!renderer) throw host::host_error("could not create a binaural renderer");
  host::configure_kernels(renderer.get(), kernels);
  const uint32_t line_delays[4] = {1, 1, 1, 1};
  const std::vector<double> feedback(16, 0.0), line_gains(512, 0.0), tap_gains(256, 0.0),
      mix(1024, 0.0);
  if (tavr_binaural_renderer_configure_room(
          renderer.get(), host::kQmfBands, 0, nullptr, nullptr, line_delays, feedback.data(), 1,
          line_gains.data(), tap_gains.data(), mix.data(), 0, nullptr, nullptr, nullptr) != 0) {
    throw host::host_error(std::string("binaural renderer: ") +
                           tavr_binaural_renderer_last_error(renderer.get()));
  }
  std::vector<double> filters(static_cast<std::size_t>(kChannels) * 2 * kHybridBands * 2, 0.0);
  for (int ear = 0; ear < 2; ++ear) {
    for (int b = 0; b < kHybridBands; ++b) filters[2 * (ear * kHybridBands + b)] = 1.0;
  }
  const std::vector<double> sends(kChannels, 0.0);

  const int calls =
      static_cast<int>(std::ceil(kReconstructionSeconds * kSampleRate / kBinauralCall));
  const std::size_t total = static_cast<std::size_t>(calls) * kBinauralCall;
  std::mt19937 generator(961);
  std::uniform_real_distribution<double> uniform(-0.5, 0.5);
  std::vector<double> noise(total);
  for (double& v : noise) v = uniform(generator);

  std::vector<double> input(static_cast<std::size_t>(kBinauralCall) * kChannels, 0.0);
  std::vector<double> output(total * 2);
  const double cpu_start = cpu_now();
  for (int call = 0; call < calls; ++call) {
    for (int n = 0; n < kBinauralCall; ++n)
      input[static_cast<std::size_t>(n) * kChannels] = noise[call * kBinauralCall + n];
    if (tavr_binaural_renderer_process(
            renderer.get(), input.data(), filters.data(), sends.data(), 1.0,
            output.data() + static_cast<std::size_t>(call) * kBinauralCall * 2) != 0) {
      throw host::host_error(std::string("binaural renderer: ") +
                             tavr_binaural_renderer_last_error(renderer.get()));
    }
  }
  reconstruction result;
  result.stats.cpu_seconds = cpu_now() - cpu_start;
  result.stats.audio_seconds = static_cast<double>(total) / kSampleRate;

  double error = 0.0, signal = 0.0;
  for (std::size_t n = kernels.delay + kReconstructionSettle; n < total; ++n) {
    const double reference = noise[n - kernels.delay];
    for (int ear = 0; ear < 2; ++ear) {
      const double difference = output[2 * n + ear] - reference;
      error += difference * difference;
      signal += reference * reference;
    }
  }
  result.error_db = 10.0 * std::log10(std::max(error, 1e-300) / signal);
  return result;
}

// The JOC renderer on a 5.1 fold-down of the speaker feeds, each of the five
// channels reconstructed as one object by a unit upmix, to time it.
host::render_stats time_joc(const std::vector<double>& feeds, const host::layout_info& layout,
                            double seconds) {
  const std::size_t channels = layout.channels.size();
  const std::size_t frames =
      std::min(feeds.size() / channels, static_cast<std::size_t>(seconds * kSampleRate));
  auto feed = [&](std::size_t n, const char* name) {
    const int c = host::channel_index(layout, name);
    return c < 0 ? 0.0 : feeds[n * channels + static_cast<std::size_t>(c)];
  };
  constexpr double kFold = 0.70710678118654752;
  host::audio_buffer five_one;
  five_one.channels = 6;
  five_one.samples.resize(frames * 6);
  for (std::size_t n = 0; n < frames; ++n) {
    const double fold[6] = {feed(n, "L") + kFold * feed(n, "Ltf"),
                            feed(n, "R") + kFold * feed(n, "Rtf"),
                            feed(n, "C"),
                            feed(n, "LFE"),
                            kFold * (feed(n, "Ls") + feed(n, "Lb") + feed(n, "Ltb")),
                            kFold * (feed(n, "Rs") + feed(n, "Rb") + feed(n, "Rtb"))};
    for (int c = 0; c < 6; ++c) five_one.samples[n * 6 + c] = static_cast<float>(fold[c]);
  }
  // Inputs are L, R, C, Ls, Rs (the LFE goes its own way); object i takes input i.
  host::joc_frame_params params;
  constexpr int kObjects = 5;
  for (int i = 0; i < kObjects; ++i) {
    params.object_mask |= 1u << i;
    params.num_bands[i] = 1;
    params.n_dpoints[i] = 1;
    params.matrix[((i * 2) * 5 + i) * 23] = 1.0;
  }
  const std::size_t joc_frames = (frames + host::kJocFrame - 1) / host::kJocFrame;
  host::render_stats stats;
  host::render_joc(five_one, std::vector<host::joc_frame_params>(joc_frames, params),
                   host::joc_settings{}, nullptr, &stats);
  return stats;
}

// The speaker feeds on their way into their file: the level of every feed in
// windows of kLevelWindowSeconds, and the first seconds, which time the JOC
// renderer, are kept; the rest streams through.
class feed_tap final : public host::frame_sink {
 public:
  feed_tap(host::frame_sink& file, const host::layout_info& layout, double kept_seconds)
      : file_(file), channels_(layout.channels.size()),
        kept_frames_(static_cast<std::size_t>(kept_seconds * kSampleRate)),
        window_(static_cast<std::size_t>(kLevelWindowSeconds * kSampleRate)),
        energy_(channels_, 0.0) {
    for (std::string_view name : layout.channels) levels_.channels.emplace_back(name);
    levels_.seconds_per_frame = kLevelWindowSeconds;
  }

  void write(const double* interleaved, std::size_t frames) override {
    file_.write(interleaved, frames);
    const std::size_t keep = std::min(frames, kept_frames_ - std::min(kept_frames_, kept_.size() / channels_));
    kept_.insert(kept_.end(), interleaved, interleaved + keep * channels_);
    for (std::size_t n = 0; n < frames; ++n) add_frame(interleaved + n * channels_);
  }
  void write(const float* interleaved, std::size_t frames) override { file_.write(interleaved, frames); }

  // Windows by channel, in dB full scale: whole windows only.
  host::level_map levels() const {
    host::level_map levels = levels_;
    const std::size_t windows = window_db_.size() / channels_;
    levels.db.assign(channels_ * windows, 0.0);
    for (std::size_t w = 0; w < windows; ++w) {
      for (std::size_t c = 0; c < channels_; ++c) levels.db[c * windows + w] = window_db_[w * channels_ + c];
    }
    return levels;
  }
  const std::vector<double>& first_feeds() const { return kept_; }

 private:
  void add_frame(const double* frame) {
    for (std::size_t c = 0; c < channels_; ++c) energy_[c] += frame[c] * frame[c];
    if (++in_window_ < window_) return;
    for (std::size_t c = 0; c < channels_; ++c) {
      window_db_.push_back(10.0 * std::log10(std::max(energy_[c] / static_cast<double>(window_), 1e-20)));
      energy_[c] = 0.0;
    }
    in_window_ = 0;
  }

  host::frame_sink& file_;
  std::size_t channels_;
  std::size_t kept_frames_;
  std::size_t window_;
  std::vector<double> energy_;
  std::size_t in_window_ = 0;
  std::vector<double> window_db_;  // window by window, channel by channel
  std::vector<double> kept_;
  host::level_map levels_;
};

std::vector<host::source_track> source_tracks(const host::scene& scene) {
  constexpr double kStep = 0.1;
  std::vector<host::source_track> tracks;
  for (const host::scene_object& object : scene.objects) {
    if (object.lfe) continue;  // the LFE has no place
    host::source_track track;
    track.label = object.name;
    track.seconds_per_point = kStep;
    for (double t = 0.0; t <= scene.duration; t += kStep) {
      const std::array<double, 3> p = host::object_position_at(object, t);
      track.x.push_back(p[0]);
      track.y.push_back(p[1]);
    }
    if (object.points.front().position.elevation > 0.0) track.label += " (overhead)";
    tracks.push_back(std::move(track));
  }
  return tracks;
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

std::string realtime_line(const char* engine, const host::render_stats& stats,
                          const std::string& what) {
  char text[256];
  std::snprintf(text, sizeof text, "  %-24s %8.1f x realtime  (%s)\n", engine,
                stats.realtime_factor(), what.c_str());
  return text;
}

std::string latency_line(const char* engine, uint32_t samples, const char* how) {
  char text[256];
  std::snprintf(text, sizeof text, "  %-24s %5u samples  %5.1f ms  %s\n", engine, samples,
                1000.0 * samples / kSampleRate, how);
  return text;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// What the summary reports.
struct demo_figures {
  double scene_seconds = 0.0;
  std::size_t sources = 0;
  host::render_stats joc, speakers, sofa;
  reconstruction kernel_check;
  uint32_t kernel_delay = 0;
  host::fit_report fit;
  int fitted_directions = 0;
};

std::string fit_text(const host::fit_report& fit, int directions) {
  char line[256];
  std::string text;
  std::snprintf(line, sizeof line, "field fit error: %.1f dB at the %d measured directions",
                mean(fit.band_error_db), directions);
  text += line;
  if (!fit.holdout_error_db.empty()) {
    std::snprintf(line, sizeof line, ", %.1f dB at held-out ones", mean(fit.holdout_error_db));
    text += line;
  }
  std::snprintf(line, sizeof line, " (mean over the %d bands)", kHybridBands);
  text += line;
  if (fit.delay_error_samples.size() == 2) {
    std::snprintf(line, sizeof line, "; arrival delay rms %.2f samples fitted, %.2f held out",
                  fit.delay_error_samples[0], fit.delay_error_samples[1]);
    text += line;
  }
  return text + "\n";
}

std::string summary_text(const demo_figures& f, const std::filesystem::path& out) {
  char line[512];
  std::string text;
  std::snprintf(
      line, sizeof line,
      "%s%.1f s scene of %zu sources rendered to %s and to binaural (KEMAR, medium room)\n",
      std::string(kSummaryHeading).c_str(), f.scene_seconds, f.sources, kLayout);
  text += line;
  text += "real-time factor (audio seconds rendered per CPU second):\n";
  text +=
      realtime_line("JOC object renderer", f.joc,
                    seconds_text(f.joc.audio_seconds) + " of a 5.1 fold-down, 5 objects, 1 thread");
  text += realtime_line("speaker renderer", f.speakers,
                        seconds_text(f.speakers.audio_seconds) + " to " + kLayout);
  text +=
      realtime_line("binaural renderer", f.kernel_check.stats,
                    seconds_text(f.kernel_check.stats.audio_seconds) + " of noise, 16 channels");
  text += realtime_line(
      "SOFA binaural renderer", f.sofa,
      seconds_text(f.sofa.audio_seconds) + " of the scene with reflections and late part");
  text += "latency:\n";
  text +=
      latency_line("JOC object renderer", static_cast<uint32_t>(host::kJocDelay), "every channel");
  text += latency_line("speaker renderer", 0, "none");
  text += latency_line("binaural renderer", f.kernel_delay, "the kernel set's delay");
  text += latency_line("SOFA binaural renderer", host::kSofaLatency,
                       "dropped by the renderer after every reset");
  std::snprintf(line, sizeof line,
                "kernel reconstruction error: %.1f dB (noise through unit ear filters against the "
                "input delayed %u "
                "samples)\n",
                f.kernel_check.error_db, f.kernel_delay);
  text += line;
  text += fit_text(f.fit, f.fitted_directions);
  text += "files in " + out.string() + ":\n";
  text += "  sources.wav, speakers_" + std::string(kLayout) + ".wav, binaural.wav\n";
  text += "  hrtf_magnitudes.png, source_paths.png, speaker_levels.png\n";
  text += "  kernels/ and kemar/ (table folders for the example hosts), summary.txt\n";
  return text;
}

// `file` is where it goes now, `named` what the message calls it.
void write_text(const std::filesystem::path& file, const std::filesystem::path& named,
                const std::string& text) {
  std::FILE* stream = std::fopen(file.c_str(), "w");
  const bool written = stream != nullptr && std::fputs(text.c_str(), stream) >= 0;
  if (stream == nullptr || std::fclose(stream) != 0 || !written)
    host::fail(named.string(), "", "cannot be written");
}

// The feed levels on a range from the loudest window (rounded up to 5 dB) down.
void plot_feed_levels(const std::filesystem::path& file, const host::level_map& levels) {
  double loudest = -200.0;
  for (double v : levels.db) loudest = std::max(loudest, v);
  const double top = std::ceil(loudest / 5.0) * 5.0;
  host::plot_level_map(file, std::string("speaker feeds of the ") + kLayout + " render", levels,
                       top - kLevelRangeDb, top);
}

// Why an existing folder is not an earlier demo's output: only the files the
// demo writes, with its summary, are replaced.
std::string foreign_to_demo_folder(const std::filesystem::path& folder) {
  const std::string files[] = {"sources.wav", std::string("speakers_") + kLayout + ".wav", "binaural.wav",
                               "hrtf_magnitudes.png", "source_paths.png", "speaker_levels.png", kSummaryName};
  std::error_code error;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const std::filesystem::file_status status = entry.symlink_status(error);
    std::string problem;
    if (name == kKernelsName || name == kFieldName) {
      problem = std::filesystem::is_directory(status) ? (name == kKernelsName ? host::foreign_to_kernel_folder(entry.path())
                                                                              : host::foreign_to_field_folder(entry.path()))
                                                      : "is not a folder";
    } else if (std::find(std::begin(files), std::end(files), name) == std::end(files) ||
               !std::filesystem::is_regular_file(status)) {
      problem = "is not one of the demo's files";
    }
    if (!problem.empty()) return "is not a demo output: " + name + " " + problem;
  }
  if (error) return "cannot be read: " + error.message();
  std::ifstream summary(folder / kSummaryName);
  std::string heading(kSummaryHeading.size(), '\0');
  if (!summary.read(heading.data(), static_cast<std::streamsize>(heading.size())) || heading != kSummaryHeading) {
    return "is not a demo output (no demo summary)";
  }
  return "";
}

// The 7.1.4 render, streamed into its file through the tap.
host::level_map render_speaker_file(const host::demo_scene& demo, const std::filesystem::path& dir,
                                    const run_choices& run, demo_figures& figures) {
  const host::layout_info& layout = host::find_layout(kLayout);
  host::wav_options options;
  options.format = host::sample_format::pcm24;
  options.channel_mask = host::speaker_channel_mask(layout.channels);
  host::wav_writer file((dir / (std::string("speakers_") + kLayout + ".wav")).string(),
                        static_cast<int>(layout.channels.size()), kSampleRate, options);
  feed_tap tap(file, layout, std::min(kJocSeconds, demo.description.duration));
  host::buffer_source source(demo.audio);
  host::progress bar(std::string("rendering ") + kLayout, run.quiet);
  host::render_speakers(demo.description, source, host::speaker_settings{layout.id, run.threads}, tap, &bar,
                        &figures.speakers);
  file.finish();
  figures.joc = time_joc(tap.first_feeds(), layout, kJocSeconds);
  return tap.levels();
}

void render_binaural_file(const host::demo_scene& demo, const host::kernel_set& kernels,
                          const host::hrtf_field& field, const std::filesystem::path& dir, const run_choices& run,
                          demo_figures& figures) {
  host::binaural_settings binaural;
  binaural.kernels = &kernels;
  binaural.field = &field;
  binaural.room = host::room_preset("medium");
  binaural.threads = run.threads;
  host::wav_options options;
  options.format = host::sample_format::pcm24;
  options.gain_db = kBinauralFileGainDb;
  options.channel_mask = kEarMask;
  host::wav_writer file((dir / "binaural.wav").string(), 2, kSampleRate, options);
  host::buffer_source source(demo.audio);
  host::progress bar("rendering binaural", run.quiet);
  host::render_binaural(demo.description, source, binaural, file, &bar, &figures.sofa);
  file.finish();
}

}  // namespace

int run_demo(std::span<const std::string> words) {
  const arguments args(words, kOptions, 0);
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::filesystem::path out = args.value("out").value_or(kDefaultOut);
  const double seconds = args.number("seconds", host::kDemoDefaultSeconds, host::kDemoMinSeconds,
                                     host::kDemoMaxSeconds);
  host::check_folder_destination(out, foreign_to_demo_folder);
  const run_choices run{thread_count(args, kMaxRenderThreads), args.has("quiet")};

  host::progress bar("demo", run.quiet);
  constexpr std::size_t kSteps = 6;
  std::size_t step = 0;
  bar.start(kSteps);
  auto next_step = [&] { bar.update(++step); };

  host::staged_output folder(out, true, foreign_to_demo_folder);
  const std::filesystem::path dir = folder.path();
  demo_figures figures;

  const host::demo_scene demo = host::make_demo_scene(seconds);
  figures.scene_seconds = demo.description.duration;
  figures.sources = demo.description.objects.size();
  host::write_wav((dir / "sources.wav").string(), demo.audio.samples, demo.audio.channels,
                  kSampleRate, host::sample_format::pcm24);
  const host::kernel_set kernels = host::design_kernel_set();
  figures.kernel_delay = kernels.delay;
  host::write_kernel_folder(kernels, dir / kKernelsName);
  const host::hrir_set measured = host::read_sofa(kKemar);
  const host::hrtf_field field = host::fit_field(measured, kernels);
  figures.fit = field.fit;
  figures.fitted_directions = field.source.directions;
  host::write_field_folder(field, dir / kFieldName);
  next_step();

  const host::level_map levels = render_speaker_file(demo, dir, run, figures);
  next_step();
  render_binaural_file(demo, kernels, field, dir, run, figures);
  next_step();
  figures.kernel_check = kernel_reconstruction(kernels);
  next_step();

  host::plot_magnitude_panels(dir / "hrtf_magnitudes.png",
                              "KEMAR: measured and rendered ear responses",
                              hrtf_panels(measured, kernels, field), kProbeMinHz, kProbeMaxHz);
  next_step();
  host::plot_source_paths(dir / "source_paths.png", "demo scene: where the sources go",
                          source_tracks(demo.description));
  plot_feed_levels(dir / "speaker_levels.png", levels);
  next_step();

  const std::string summary = summary_text(figures, out);
  write_text(dir / kSummaryName, out / kSummaryName, summary);
  folder.commit();
  bar.finish();
  std::fputs(summary.c_str(), stdout);
  return 0;
}

}  // namespace tavr::render
