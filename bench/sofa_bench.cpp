// Speed of the SOFA binaural renderer's source update and render pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "plain_sofa.h"
#include "sofa/render_pass.h"
#include "sofa_workload.h"
#include "subnormal_census.h"
#include "tavrine_core.h"

namespace {

// A dense, reproducible configuration: random kernels and field, a furnished
// room; the reflections and the late part on unless asked otherwise.
struct configured_renderer {
  tavr_sofa_binaural handle = tavr_sofa_binaural_create();

  explicit configured_renderer(bool room = true) { tavr_plain::sofa_workload().configure(handle, room); }
  ~configured_renderer() { tavr_sofa_binaural_destroy(handle); }

  void set_source(int32_t source, const double* position, int32_t smooth) {
    tavr_sofa_binaural_set_source(handle, source, position, 1, 0.7, 1, 0, smooth);
  }
  int32_t process(const double* input, double* output) {
    return tavr_sofa_binaural_process(handle, input, tavr_plain::sofa_workload::kCallFrames, 1.0, output);
  }
};

// The same scene through the plain renderer (bench/plain).
struct configured_plain_renderer {
  std::unique_ptr<tavr_plain::plain_sofa_renderer> plain = std::make_unique<tavr_plain::plain_sofa_renderer>();

  explicit configured_plain_renderer(bool room = true) { tavr_plain::sofa_workload().configure(*plain, room); }

  void set_source(int32_t source, const double* position, int32_t smooth) {
    plain->set_source(source, position, 1, 0.7, 1, 0, smooth);
  }
  int32_t process(const double* input, double* output) {
    return plain->process(input, tavr_plain::sofa_workload::kCallFrames, 1.0, output);
  }
};

void BM_SetSourceWithImageSources(benchmark::State& state) {
  configured_renderer renderer;
  int32_t source = 0;
  double angle = 0.0;
  for (auto _ : state) {
    const double position[3] = {2.0 * std::cos(angle), 2.0 * std::sin(angle), 0.3};
    benchmark::DoNotOptimize(
        tavr_sofa_binaural_set_source(renderer.handle, source, position, 1, 0.8, 1, 0, 1));
    source = (source + 1) % 16;
    angle += 0.01;
  }
}
BENCHMARK(BM_SetSourceWithImageSources)->Unit(benchmark::kMicrosecond);

constexpr uint32_t kCallFrames = tavr_plain::sofa_workload::kCallFrames;
constexpr int kSources = tavr_plain::sofa_workload::kSources;

template <class Renderer>
void place(Renderer& renderer, int32_t source, double angle, int32_t smooth) {
  double position[3];
  tavr_plain::sofa_workload::source_position(source, angle, position);
  renderer.set_source(source, position, smooth);
}

std::vector<double> noise_input() { return tavr_plain::sofa_workload::noise_input(); }

// Every source placed straight, then enough calls to pass the dropped latency.
template <class Renderer>
void render_past_latency(Renderer& renderer, const std::vector<double>& input,
                         std::vector<double>& output) {
  for (int32_t s = 0; s < kSources; ++s) place(renderer, s, 0.0, 0);
  for (int call = 0; call < 4; ++call) renderer.process(input.data(), output.data());
}

// Audio seconds rendered per second of CPU time.
void count_real_time(benchmark::State& state) {
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCallFrames / 48000.0, benchmark::Counter::kIsRate);
}

enum class updates { untimed, timed };

// 512-frame calls of 16 moving sources; before every call all of them move, a
// quarter smoothly, so a crossfade runs on those throughout. With untimed
// updates the counter is the render pass alone.
template <class Renderer>
void process_moving_sources(benchmark::State& state, bool room, updates timing) {
  Renderer renderer(room);
  std::vector<double> input = noise_input();
  std::vector<double> output(2 * kCallFrames);
  render_past_latency(renderer, input, output);
  int32_t first = 0;
  double angle = 0.0;
  for (auto _ : state) {
    if (timing == updates::untimed) state.PauseTiming();
    angle += 0.02;
    for (int32_t s = 0; s < kSources; ++s) {
      const bool smooth = (s - first + kSources) % kSources < kSources / 4;
      place(renderer, s, angle, smooth ? 1 : 0);
    }
    first = (first + kSources / 4) % kSources;
    if (timing == updates::untimed) state.ResumeTiming();
    benchmark::DoNotOptimize(renderer.process(input.data(), output.data()));
    benchmark::ClobberMemory();
  }
  count_real_time(state);
}

// The full job: seven paths per source and the late reverberator.
void BM_ProcessMovingSources(benchmark::State& state) {
  process_moving_sources<configured_renderer>(state, true, updates::untimed);
}
BENCHMARK(BM_ProcessMovingSources)->Unit(benchmark::kMicrosecond);

// The direct path alone (no reflections, no late part): the workload of the
// peer convolver in peer_convolver.cpp.
void BM_ProcessDirectPath(benchmark::State& state) {
  process_moving_sources<configured_renderer>(state, false, updates::untimed);
}
BENCHMARK(BM_ProcessDirectPath)->Unit(benchmark::kMicrosecond);

// The yardsticks: the same calls through the plain renderer, and both with
// the 16 source updates of each call timed as well.
void BM_PlainProcessMovingSources(benchmark::State& state) {
  process_moving_sources<configured_plain_renderer>(state, true, updates::untimed);
}
BENCHMARK(BM_PlainProcessMovingSources)->Unit(benchmark::kMicrosecond);

void BM_PlainProcessDirectPath(benchmark::State& state) {
  process_moving_sources<configured_plain_renderer>(state, false, updates::untimed);
}
BENCHMARK(BM_PlainProcessDirectPath)->Unit(benchmark::kMicrosecond);

void BM_UpdateAndProcessMovingSources(benchmark::State& state) {
  process_moving_sources<configured_renderer>(state, true, updates::timed);
}
BENCHMARK(BM_UpdateAndProcessMovingSources)->Unit(benchmark::kMicrosecond);

void BM_PlainUpdateAndProcessMovingSources(benchmark::State& state) {
  process_moving_sources<configured_plain_renderer>(state, true, updates::timed);
}
BENCHMARK(BM_PlainUpdateAndProcessMovingSources)->Unit(benchmark::kMicrosecond);

// What a caller pays per call when it moves some sources: kMoving of the 16
// sources turn smoothly before every 512-frame call, and the updates run
// inside the timed region with the process call. Arg sent: how many sources
// the caller updates per call; with 16 the other twelve are sent again where
// they already are, as a host that forwards every object's metadata does.
constexpr int32_t kMoving = 4;

template <class Renderer>
void process_with_updates(benchmark::State& state) {
  Renderer renderer(true);
  std::vector<double> input = noise_input();
  std::vector<double> output(2 * kCallFrames);
  render_past_latency(renderer, input, output);
  const int32_t sent = static_cast<int32_t>(state.range(0));
  double angle = 0.0;
  for (auto _ : state) {
    angle += 0.02;
    for (int32_t s = 0; s < sent; ++s) place(renderer, s, s < kMoving ? angle : 0.0, 1);
    benchmark::DoNotOptimize(renderer.process(input.data(), output.data()));
    benchmark::ClobberMemory();
  }
  count_real_time(state);
}

void BM_ProcessWithUpdates(benchmark::State& state) { process_with_updates<configured_renderer>(state); }
BENCHMARK(BM_ProcessWithUpdates)->ArgName("sent")->Arg(kMoving)->Arg(kSources)->Unit(benchmark::kMicrosecond);

void BM_PlainProcessWithUpdates(benchmark::State& state) {
  process_with_updates<configured_plain_renderer>(state);
}
BENCHMARK(BM_PlainProcessWithUpdates)->ArgName("sent")->Arg(kMoving)->Arg(kSources)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The render pass stage by stage on the same scene, for the share of each.
enum stage : int64_t { send_and_late, analysis, split, paths, map, synthesis };

void BM_RenderStage(benchmark::State& state) {
  configured_renderer renderer;
  std::vector<double> input = noise_input();
  std::vector<double> output(2 * kCallFrames);
  render_past_latency(renderer, input, output);
  for (int32_t s = 0; s < kSources; s += 4) place(renderer, s, 0.5, 1);
  auto& engine = *reinterpret_cast<tavr::sofa::sofa_engine*>(renderer.handle);
  auto& scratch = engine.scratch;
  if (state.range(1) != 0) engine.filterbank.lane_width = static_cast<int>(state.range(1));
  constexpr int kBlocks = kCallFrames / 64;
  const auto order = tavr::subband::evaluation_order::sofa;
  for (auto _ : state) {
    switch (state.range(0)) {
      case send_and_late:
        tavr::sofa::mix_send(engine, input.data(), kCallFrames);
        tavr::sofa::run_late_reverb(engine, kCallFrames);
        break;
      case analysis:
        tavr::subband::qmf_analysis(engine.kernels, engine.fft, order, engine.filterbank,
                                    input.data(), kBlocks, scratch.qmf);
        break;
      case split:
        tavr::subband::hybrid_split(engine.kernels, order, engine.filterbank, scratch.qmf, kBlocks,
                                    scratch.hybrid);
        break;
      case paths:  // with the band history writes
        tavr::sofa::render_sources(engine, kBlocks);
        break;
      case map:
        tavr::sofa::map_bands(engine, kBlocks);
        break;
      case synthesis:
        tavr::subband::qmf_synthesis(engine.kernels, engine.filterbank, scratch.ear_bands, kBlocks,
                                     scratch.synthesis);
        break;
    }
    benchmark::ClobberMemory();
  }
}
// Arg lanes: 0 as the processor allows; 4 the AVX2 forms; 8 the AVX-512 forms
// (only where the processor has them) of the hybrid split and the synthesis.
void stage_arguments(benchmark::internal::Benchmark* b) {
  for (int64_t stage = send_and_late; stage <= synthesis; ++stage) {
    b->Args({stage, 0});
    if (stage == analysis || stage == split || stage == synthesis) {
      b->Args({stage, tavr::subband::kNarrowLanes});
      if (tavr::processor_has_avx512()) b->Args({stage, tavr::subband::kWideLanes});
    }
  }
}
BENCHMARK(BM_RenderStage)
    ->ArgNames({"stage", "lanes"})
    ->Apply(stage_arguments)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- a decayed late tail ----

namespace {

constexpr int kTailLive = 0;
constexpr int kTailDecayed = 1;
constexpr int kWholeCall = 0;
constexpr int kLateOnly = 1;
constexpr int kTailCalls = 100;      // timed calls of either kind
constexpr long kDecayLimit = 50000;  // calls of silence at most

// Short lines, so that the tail reaches subnormal numbers in a few seconds.
void configure_short_late_room(tavr_sofa_binaural handle) {
  const double room_size[3] = {6.0, 8.0, 3.0}, listener[3] = {3.0, 3.5, 1.6};
  const double reflectance[6] = {0.8, 0.8, 0.7, 0.7, 0.5, 0.6};
  const uint32_t fdn_delays[4] = {149, 211, 263, 293}, diffuser_delays[2] = {31, 47};
  const double fdn_gains[4] = {0.8, 0.8, 0.8, 0.8}, diffuser_gains[2] = {0.6, 0.5};
  tavr_sofa_binaural_configure_room(handle, room_size, listener, reflectance, 343.0, fdn_delays,
                                    fdn_gains, 0.3, 0.4, diffuser_delays, diffuser_gains, 1, 1);
}

tavr_bench::subnormal_census late_census(const tavr::sofa::sofa_engine& engine) {
  tavr_bench::subnormal_census c;
  const auto& late = engine.late;
  for (const auto& line : late.fdn_lines) c.add(line.data(), line.size());
  for (const auto& line : late.diffuser_lines) c.add(line.data(), line.size());
  c.add(late.fdn_lowpass, tavr::sofa::kFdnLines);
  c.add(&late.alignment_line[0][0], sizeof late.alignment_line / sizeof(double));
  c.add(&engine.filterbank.synthesis_history[0][0][0],
        sizeof engine.filterbank.synthesis_history / sizeof(double));
  return c;
}

// Arg tail 0: calls with a live signal; 1: calls of silence once every value
// of the late reverberator and the synthesis histories is below the smallest
// normal number. Arg stage 0: whole process calls; 1: the send and the late
// reverberator alone.
void BM_SofaDecayedTail(benchmark::State& state) {
  configured_renderer renderer;
  configure_short_late_room(renderer.handle);
  std::vector<double> input = noise_input();
  const std::vector<double> silence(input.size(), 0.0);
  std::vector<double> output(2 * kCallFrames);
  render_past_latency(renderer, input, output);
  auto& engine = *reinterpret_cast<tavr::sofa::sofa_engine*>(renderer.handle);
  const auto render = [&](const std::vector<double>& samples) {
    tavr_sofa_binaural_process(renderer.handle, samples.data(), kCallFrames, 1.0, output.data());
  };
  const bool tail = state.range(0) == kTailDecayed;
  const long decay_calls =
      tail ? tavr_bench::decay([&] { render(silence); }, [&] { return late_census(engine); }, kDecayLimit) : 0;
  const tavr_bench::subnormal_census before = late_census(engine);
  const std::vector<double>& samples = tail ? silence : input;
  for (auto _ : state) {
    if (state.range(1) == kWholeCall) {
      render(samples);
    } else {
      tavr::sofa::mix_send(engine, samples.data(), kCallFrames);
      tavr::sofa::run_late_reverb(engine, kCallFrames);
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  tavr_bench::report_census(state, decay_calls, before, late_census(engine));
}
BENCHMARK(BM_SofaDecayedTail)
    ->ArgNames({"tail", "stage"})
    ->ArgsProduct({{kTailLive, kTailDecayed}, {kWholeCall, kLateOnly}})
    ->Iterations(kTailCalls)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
