// Speed of the SOFA binaural renderer's source update and render pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "sofa/render_pass.h"
#include "tavrine_core.h"

namespace {

// A dense, reproducible configuration: random kernels and field, a furnished room.
struct configured_renderer {
  tavr_sofa_binaural handle = tavr_sofa_binaural_create();

  configured_renderer() {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-0.1, 0.1);
    const auto random = [&](std::size_t n) {
      std::vector<double> v(n);
      for (double& x : v) x = value(rng);
      return v;
    };
    const std::vector<double> analysis = random(640), hybrid = random(2496),
                              matrix = random(256 * 128), window = random(2560);
    std::vector<int16_t> indices;
    std::vector<double> weights;
    for (int16_t band = 0; band < 77; ++band) {
      for (int16_t part = 0; part < 2; ++part) {
        indices.insert(indices.end(), {band, part, static_cast<int16_t>(band < 16 ? band / 6 : band - 13), part});
        weights.push_back(value(rng));
      }
    }
    tavr_sofa_binaural_configure_kernels(handle, analysis.data(), hybrid.data(), indices.data(),
                                         weights.data(), static_cast<uint32_t>(weights.size()),
                                         matrix.data(), window.data());
    std::vector<double> hrtf = random(36 * 2 * 77 * 2), delays = random(72), frequencies(77);
    delays[0] = 60.0;
    delays[1] = 80.0;
    for (int b = 0; b < 77; ++b) frequencies[b] = 93.75 + 281.25 * b;
    const double limits[4] = {0.0, 120.0, 0.0, 120.0};
    tavr_sofa_binaural_configure_field(handle, hrtf.data(), delays.data(), limits,
                                       frequencies.data(), 1.0);
    const double room_size[3] = {6.0, 8.0, 3.0}, listener[3] = {3.0, 3.5, 1.6};
    const double reflectance[6] = {0.8, 0.8, 0.7, 0.7, 0.5, 0.6};
    const uint32_t fdn_delays[4] = {1031, 1327, 1523, 1871}, diffuser_delays[2] = {113, 337};
    const double fdn_gains[4] = {0.82, 0.8, 0.78, 0.76}, diffuser_gains[2] = {0.6, 0.5};
    tavr_sofa_binaural_configure_room(handle, room_size, listener, reflectance, 343.0, fdn_delays,
                                      fdn_gains, 0.3, 0.4, diffuser_delays, diffuser_gains, 1, 1);
  }
  ~configured_renderer() { tavr_sofa_binaural_destroy(handle); }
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

constexpr uint32_t kCallFrames = 512;
constexpr int kSources = 16;

void place(tavr_sofa_binaural handle, int32_t source, double angle, int32_t smooth) {
  const double position[3] = {2.5 * std::cos(angle + source), 2.5 * std::sin(angle + source),
                              0.1 * (source % 5)};
  tavr_sofa_binaural_set_source(handle, source, position, 1, 0.7, 1, 0, smooth);
}

std::vector<double> noise_input() {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> sample(-0.5, 0.5);
  std::vector<double> input(kCallFrames * kSources);
  for (double& x : input) x = sample(rng);
  return input;
}

// Every source placed straight, then enough calls to pass the dropped latency.
void render_past_latency(configured_renderer& renderer, const std::vector<double>& input,
                         std::vector<double>& output) {
  for (int32_t s = 0; s < kSources; ++s) place(renderer.handle, s, 0.0, 0);
  for (int call = 0; call < 4; ++call) {
    tavr_sofa_binaural_process(renderer.handle, input.data(), kCallFrames, 1.0, output.data());
  }
}

// 512-frame calls of 16 moving sources, seven paths each; before every call all
// of them move, a quarter smoothly, so a crossfade runs on those throughout.
// The updates run outside the timed region: the counter is the render pass alone.
void BM_ProcessMovingSources(benchmark::State& state) {
  configured_renderer renderer;
  std::vector<double> input = noise_input();
  std::vector<double> output(2 * kCallFrames);
  render_past_latency(renderer, input, output);
  int32_t first = 0;
  double angle = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    angle += 0.02;
    for (int32_t s = 0; s < kSources; ++s) {
      const bool smooth = (s - first + kSources) % kSources < kSources / 4;
      place(renderer.handle, s, angle, smooth ? 1 : 0);
    }
    first = (first + kSources / 4) % kSources;
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        tavr_sofa_binaural_process(renderer.handle, input.data(), kCallFrames, 1.0, output.data()));
  }
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kCallFrames / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessMovingSources)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The render pass stage by stage on the same scene, for the share of each.
enum stage : int64_t { send_and_late, analysis, split, paths, map, synthesis };

void BM_RenderStage(benchmark::State& state) {
  configured_renderer renderer;
  std::vector<double> input = noise_input();
  std::vector<double> output(2 * kCallFrames);
  render_past_latency(renderer, input, output);
  for (int32_t s = 0; s < kSources; s += 4) place(renderer.handle, s, 0.5, 1);
  auto& engine = *reinterpret_cast<tavr::sofa::sofa_engine*>(renderer.handle);
  auto& scratch = engine.scratch;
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
        tavr::subband::band_map(engine.kernels, scratch.ear_hybrid, kBlocks, scratch.ear_bands);
        break;
      case synthesis:
        tavr::subband::qmf_synthesis(engine.kernels, engine.filterbank, scratch.ear_bands, kBlocks,
                                     scratch.synthesis);
        break;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RenderStage)
    ->ArgName("stage")
    ->DenseRange(send_and_late, synthesis)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
