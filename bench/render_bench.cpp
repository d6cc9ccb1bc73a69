// Whole renders as tavr-render runs them (the block loop, the worker pool, the
// handles of every object group), on generated input in place of the file
// reader and a sink that only counts, so that an hour of 128 tracks needs no
// file. Reports the speed against real time, and the peak memory of the run
// (the process's resident peak, reset before each run).
//
//   build/release/bench/render_bench                                  all of it (an hour or more of work)
//   build/release/bench/render_bench --benchmark_filter='/1/'         the one-minute renders
//   build/release/bench/render_bench --benchmark_filter='speakers/60/128'
// Arguments: minutes, objects, threads (0: the cores the process may use).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "host/design/field_fit.h"
#include "host/design/kernel_design.h"
#include "host/rendering/render.h"
#include "host/rendering/worker_pool.h"

namespace tavr::host {
namespace {

constexpr double kSecondsPerMinute = 60.0;
constexpr const char* kKemar = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

// Deterministic noise on every track, made block by block.
class generated_source final : public frame_source {
 public:
  generated_source(int channels, int64_t frames) : channels_(channels), frames_(frames) {}
  int channels() const override { return channels_; }
  int64_t frames() const override { return frames_; }
  void read(float* into, std::size_t count) override {
    for (std::size_t i = 0; i < count * static_cast<std::size_t>(channels_); ++i) {
      seed_ = seed_ * 1664525u + 1013904223u;
      into[i] = static_cast<float>(seed_ >> 8) / 16777216.0f * 0.2f - 0.1f;
    }
  }

 private:
  int channels_;
  int64_t frames_;
  uint32_t seed_ = 1;
};

// Counts what comes out, keeping one value so that nothing is optimised away.
class counting_sink final : public frame_sink {
 public:
  void write(const double* interleaved, std::size_t frames) override {
    frames_ += frames;
    last_ = frames > 0 ? interleaved[0] : last_;
  }
  void write(const float* interleaved, std::size_t frames) override {
    frames_ += frames;
    last_ = frames > 0 ? interleaved[0] : last_;
  }
  std::size_t frames() const { return frames_; }
  double last() const { return last_; }

 private:
  std::size_t frames_ = 0;
  double last_ = 0.0;
};

// Objects circling the listener at their own speeds and heights, a point
// every two seconds gliding to the next, every fourth at rest.
scene circling_scene(int objects, double seconds) {
  scene result;
  result.channels = objects;
  result.duration = seconds;
  for (int j = 0; j < objects; ++j) {
    scene_object object;
    object.name = "object " + std::to_string(j + 1);
    object.track = j;
    for (double t = 0.0; t < seconds; t += 2.0) {
      scene_point point;
      point.time = t;
      point.position.azimuth = std::remainder(37.0 * j + (j % 4 == 3 ? 0.0 : t * (10.0 + j % 7)), 360.0);
      point.position.elevation = (j % 3) * 25.0;
      point.interpolation_length = 2.0;
      object.points.push_back(point);
      if (j % 4 == 3) break;
    }
    result.objects.push_back(object);
  }
  return result;
}

// VmHWM, the resident peak since the last reset, in bytes.
double peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0.0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct binaural_tables {
  kernel_set kernels = design_kernel_set();
  hrtf_field field = fit_sofa_file(kKemar, kernels);
};

const binaural_tables& tables() {
  static const binaural_tables loaded;
  return loaded;
}

template <typename Render>
void run_render(benchmark::State& state, Render render) {
  const double seconds = static_cast<double>(state.range(0)) * kSecondsPerMinute;
  const int objects = static_cast<int>(state.range(1));
  const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2)) : available_cores();
  const scene moving = circling_scene(objects, seconds);
  double peak = 0.0;
  render_stats stats;
  for (auto _ : state) {
    reset_peak_resident();
    generated_source source(objects, static_cast<int64_t>(seconds * kSampleRate));
    counting_sink sink;
    render(moving, source, threads, sink, stats);
    benchmark::DoNotOptimize(sink.last());
    peak = std::max(peak, peak_resident_bytes());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peak / (1024.0 * 1024.0);
  state.counters["threads"] = stats.threads;  // those used: at most one per handle and one more
}

void speakers(benchmark::State& state) {
  run_render(state, [](const scene& moving, frame_source& source, int threads, frame_sink& sink,
                       render_stats& stats) {
    render_speakers(moving, source, {0xa1f, threads}, sink, nullptr, &stats);
  });
}

void binaural(benchmark::State& state) {
  const binaural_tables& loaded = tables();
  run_render(state, [&loaded](const scene& moving, frame_source& source, int threads, frame_sink& sink,
                              render_stats& stats) {
    binaural_settings settings;
    settings.kernels = &loaded.kernels;
    settings.field = &loaded.field;
    settings.room = room_preset("medium");
    settings.threads = threads;
    render_binaural(moving, source, settings, sink, nullptr, &stats);
  });
}

// Minutes x objects at every core, and the one-minute 64-object render on one
// thread, two and all for the speed-up.
void grid(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"minutes", "objects", "threads"});
  for (const int64_t minutes : {1, 10, 60}) {
    for (const int64_t objects : {16, 64, 128}) bench->Args({minutes, objects, 0});
  }
  for (const int64_t threads : {1, 2}) bench->Args({1, 64, threads});
  bench->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

BENCHMARK(speakers)->Apply(grid);
BENCHMARK(binaural)->Apply(grid);

}  // namespace
}  // namespace tavr::host
