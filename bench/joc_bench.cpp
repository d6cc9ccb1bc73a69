// Speed of the JOC object renderer: whole frames with 15 active objects, and
// the analysis, upmix and synthesis stages on their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "frame/processor_features.h"
#include "joc/filter_bank.h"
#include "joc/frame_barrier.h"
#include "joc/frame_stages.h"
#include "joc/renderer.h"
#include "joc/upmix.h"
#include "plain_joc.h"
#include "subnormal_census.h"
#include "tavrine_core.h"

namespace {

using namespace tavr::joc;

constexpr double kFrameSeconds = 1536.0 / 48000.0;
constexpr uint32_t kAllObjects = 0x7FFFu;

// One frame's arguments: 15 objects, 23 bands, two data points, smooth.
struct frame_inputs {
  std::vector<float> pcm = std::vector<float>(kInputChannels * kFrameSamples);
  std::vector<float> lfe = std::vector<float>(kFrameSamples);
  std::vector<uint8_t> num_bands = std::vector<uint8_t>(kObjectSlots, 23);
  std::vector<uint8_t> n_dpoints = std::vector<uint8_t>(kObjectSlots, 2);
  std::vector<uint8_t> slope_idx = std::vector<uint8_t>(kObjectSlots, 0);
  std::vector<uint8_t> offset_ts = std::vector<uint8_t>(2 * kObjectSlots, 0);
  std::vector<double> matrix =
      std::vector<double>(kObjectSlots * kDataPoints * kInputChannels * kMaxParameterBands);
  std::vector<float> output = std::vector<float>(kOutputChannels * kFrameSamples);

  frame_inputs() {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    for (float& v : pcm) v = sample(generator);
    for (float& v : lfe) v = sample(generator);
    std::uniform_real_distribution<double> gain(0.0, 0.4);
    for (double& v : matrix) v = gain(generator);
  }

  int32_t process(tavr_renderer renderer) {
    return tavr_renderer_process(renderer, pcm.data(), lfe.data(), kAllObjects, num_bands.data(),
                                 n_dpoints.data(), slope_idx.data(), offset_ts.data(),
                                 matrix.data(), 1.0, 0.0625f, 1.0f, output.data());
  }
};

void set_real_time_factor(benchmark::State& state) {
  state.counters["realtime_factor"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameSeconds, benchmark::Counter::kIsRate);
}

void BM_RenderFrame(benchmark::State& state) {
  tavr_renderer renderer = tavr_renderer_create();
  tavr_renderer_set_threads(renderer, static_cast<int32_t>(state.range(0)));
  frame_inputs inputs;
  for (auto _ : state) benchmark::DoNotOptimize(inputs.process(renderer));
  set_real_time_factor(state);
  tavr_renderer_destroy(renderer);
}
BENCHMARK(BM_RenderFrame)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

// The same frames through the plain reference renderer (bench/plain), the
// yardstick of BM_RenderFrame/threads:1.
void BM_PlainRenderFrame(benchmark::State& state) {
  tavr_plain::plain_joc_renderer plain;
  frame_inputs in;
  for (auto _ : state) {
    plain.process(in.pcm.data(), in.lfe.data(), kAllObjects, in.num_bands.data(),
                  in.n_dpoints.data(), in.slope_idx.data(), in.offset_ts.data(), in.matrix.data(),
                  1.0, 0.0625f, 1.0f, in.output.data());
    benchmark::ClobberMemory();
  }
  set_real_time_factor(state);
}
BENCHMARK(BM_PlainRenderFrame)->UseRealTime();

// As a host calls it: a pause between frames, so that the workers are asleep
// when each frame starts and their wake-up counts. Only the calls are timed.
void BM_RenderFrameAfterPause(benchmark::State& state) {
  constexpr auto kPause = std::chrono::microseconds(300);
  tavr_renderer renderer = tavr_renderer_create();
  tavr_renderer_set_threads(renderer, static_cast<int32_t>(state.range(0)));
  frame_inputs inputs;
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(inputs.process(renderer));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
  }
  tavr_renderer_destroy(renderer);
}
BENCHMARK(BM_RenderFrameAfterPause)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime();

// The stages below run on an engine primed by one whole frame, as in
// BM_RenderFrame. Their lanes argument picks the kernel form: 0 what the
// processor runs, 2 the baseline (16-byte vectors), 4 AVX2, 8 AVX-512.
struct primed_engine {
  renderer_engine* engine = create_renderer();
  frame_inputs inputs;

  primed_engine() {
    process_frame(*engine,
                  {inputs.pcm.data(), inputs.lfe.data(), kAllObjects, inputs.num_bands.data(),
                   inputs.n_dpoints.data(), inputs.slope_idx.data(), inputs.offset_ts.data(),
                   inputs.matrix.data(), 1.0, 0.0625f, 1.0f, inputs.output.data()});
  }
  ~primed_engine() { destroy_renderer(engine); }

  // False (and the case skipped) when the processor lacks the form.
  bool use_lanes(benchmark::State& state) {
    const struct {
      int lanes;
      kernel_form form;
      bool available;
    } forms[] = {{2, kernel_form::baseline, true},
                 {4, kernel_form::avx2, tavr::processor_has_avx2()},
                 {8, kernel_form::avx512, tavr::processor_has_avx512()}};
    const int lanes = static_cast<int>(state.range(0));
    if (lanes == 0) return true;
    for (const auto& f : forms) {
      if (f.lanes != lanes) continue;
      if (!f.available) break;
      engine->tables.kernels = f.form;
      return true;
    }
    state.SkipWithError("the processor lacks this kernel form");
    return false;
  }
};

void lane_forms(benchmark::internal::Benchmark* b) { b->ArgName("lanes")->Arg(0)->Arg(2)->Arg(4)->Arg(8); }

// Input stage of all five channels for one frame.
void BM_Analysis(benchmark::State& state) {
  primed_engine primed;
  if (!primed.use_lanes(state)) return;
  for (auto _ : state) {
    for (int c = 0; c < kInputChannels; ++c) analyse_input_channel(*primed.engine, c);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Analysis)->Apply(lane_forms);

// One slot range of channels 0 to 2, the work item that threads share in the
// input stage; the last range also writes the next frame's history.
void BM_InputSlotRange(benchmark::State& state) {
  primed_engine primed;
  const int range = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int c = 0; c < kDelayedInputChannels; ++c) analyse_input_range(*primed.engine, c, range);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InputSlotRange)->ArgName("range")->DenseRange(0, kInputSlotRanges - 1);

void BM_PhaseShiftAndLfe(benchmark::State& state) {
  primed_engine primed;
  for (auto _ : state) {
    apply_phase_shift_filter(*primed.engine);
    run_lfe_path(*primed.engine, primed.inputs.lfe.data(), 1.0f, primed.inputs.output.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PhaseShiftAndLfe);

// Matrix interpolation and application of all 15 objects for one frame.
void BM_Upmix(benchmark::State& state) {
  primed_engine primed;
  if (!primed.use_lanes(state)) return;
  alignas(64) static frame_spectrum object;
  for (auto _ : state) {
    for (int i = 0; i < kObjectSlots; ++i) build_object(*primed.engine, i, object);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Upmix)->Apply(lane_forms);

// Synthesis of all 15 objects for one frame, without the output conversion.
void BM_Synthesis(benchmark::State& state) {
  primed_engine primed;
  if (!primed.use_lanes(state)) return;
  alignas(64) static double y[kFrameSamples];
  alignas(64) static frame_spectrum object;
  build_object(*primed.engine, 0, object);
  signal_state& s = primed.engine->state;
  for (auto _ : state) {
    for (int i = 0; i < kObjectSlots; ++i) {
      synthesise_frame(object, s.synthesis_history[i], primed.engine->tables, y);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Synthesis)->Apply(lane_forms);

// The object stage of all 15 objects: upmix, synthesis and output conversion.
void BM_ObjectStage(benchmark::State& state) {
  primed_engine primed;
  if (!primed.use_lanes(state)) return;
  for (auto _ : state) {
    for (int i = 0; i < kObjectSlots; ++i) render_object(*primed.engine, i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ObjectStage)->Apply(lane_forms);

// ---- what the machine leaves a multi-threaded frame ----

// Runs one frame per timed iteration on each of `threads` threads, the
// calling thread first among them, all meeting at the worker pool's own
// barrier before each frame and waiting as the pool's threads wait inside a
// frame. make_frame(index) is called on the thread that runs the frames; what
// it returns owns that thread's state and runs a frame when called with the
// barrier, which a frame may meet at on its own too.
template <class MakeFrame>
void run_in_lockstep(benchmark::State& state, int threads, const MakeFrame& make_frame) {
  frame_barrier barrier(threads);
  // The number of frames, once the calling thread knows it. A thread may read
  // it late, after the calling thread has run ahead into its last frame, so a
  // thread compares it with its own count instead of taking it as "stop now",
  // which would leave the calling thread alone at the last barrier.
  std::atomic<int64_t> frames{std::numeric_limits<int64_t>::max()};
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) {
    others.emplace_back([&, i] {
      auto run_frame = make_frame(i);
      for (int64_t frame = 0;; ++frame) {
        barrier.arrive_and_wait(barrier_wait::yield_then_block);
        if (frame >= frames.load()) break;
        run_frame(barrier);
      }
    });
  }
  auto run_frame = make_frame(0);
  int64_t frames_run = 0;
  for (auto _ : state) {
    barrier.arrive_and_wait(barrier_wait::yield_then_block);
    run_frame(barrier);
    ++frames_run;
  }
  frames.store(frames_run);
  barrier.arrive_and_wait(barrier_wait::yield_then_block);
  for (std::thread& t : others) t.join();
}

// A single-threaded renderer of its own, one frame per call.
struct lockstep_renderer {
  tavr_renderer renderer = tavr_renderer_create();
  frame_inputs inputs;

  lockstep_renderer() = default;
  lockstep_renderer(const lockstep_renderer&) = delete;
  lockstep_renderer& operator=(const lockstep_renderer&) = delete;
  ~lockstep_renderer() { tavr_renderer_destroy(renderer); }
  void operator()(frame_barrier&) { benchmark::DoNotOptimize(inputs.process(renderer)); }
};

// Arg: renderers, each single-threaded on a thread of its own, all meeting
// once per frame, so that a frame lasts as long as the slowest of them. They
// share nothing: the time over BM_RenderFrame/threads:1 is what running that
// many cores together costs a frame on this machine, whatever the work split.
void BM_LockstepRenderers(benchmark::State& state) {
  run_in_lockstep(state, static_cast<int>(state.range(0)),
                  [](int) { return lockstep_renderer{}; });
}
BENCHMARK(BM_LockstepRenderers)->ArgName("renderers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// One thread's part in moving a frame's input spectra: it writes its share of
// the five spectra, meets the others, and reads all five, as every object
// reads every band of every channel.
class spectrum_exchange {
 public:
  static constexpr size_t kValues = sizeof(frame_spectrum) * kInputChannels / sizeof(double);

  spectrum_exchange(std::vector<double>& spectra, int index, int threads)
      : spectra_(spectra),
        first_(kValues * static_cast<size_t>(index) / static_cast<size_t>(threads)),
        end_(kValues * static_cast<size_t>(index + 1) / static_cast<size_t>(threads)) {}

  void operator()(frame_barrier& barrier) {
    frame_value_ += 1.0;
    std::fill(spectra_.begin() + static_cast<std::ptrdiff_t>(first_),
              spectra_.begin() + static_cast<std::ptrdiff_t>(end_), frame_value_);
    barrier.arrive_and_wait(barrier_wait::yield_then_block);
    // Bits rather than a sum of doubles: a sum in order would be bound by the
    // adder's latency, not by the reads.
    uint64_t bits = 0;
    for (const double v : spectra_) bits ^= std::bit_cast<uint64_t>(v);
    benchmark::DoNotOptimize(bits);
  }

 private:
  std::vector<double>& spectra_;
  size_t first_;
  size_t end_;
  double frame_value_ = 0.0;
};

// Arg: threads. The data a frame moves between cores, without its arithmetic.
// No split of the work items moves less; the time over threads:1 is what
// moving it costs on its own, part of which a frame hides behind its
// arithmetic.
void BM_SpectrumExchange(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<double> spectra(spectrum_exchange::kValues, 0.0);
  run_in_lockstep(state, threads,
                  [&](int index) { return spectrum_exchange(spectra, index, threads); });
}
BENCHMARK(BM_SpectrumExchange)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

constexpr int kSpectraLocal = 0;
constexpr int kSpectraHandedOver = 1;

// One object (upmix, synthesis, output), timed right after the input stage
// wrote the spectra it reads: on this thread (arg 0), or on another thread (arg
// 1), as a worker's first object of a frame reads the channels other threads
// analysed. The difference is the price of moving the spectra between cores.
void BM_ObjectAfterSpectrumHandoff(benchmark::State& state) {
  primed_engine primed;
  renderer_engine& engine = *primed.engine;
  const bool handed_over = state.range(0) == kSpectraHandedOver;
  std::atomic<int> requested{0};
  std::atomic<int> written{0};
  std::thread analyst([&] {
    for (int round = 1;; ++round) {
      int request = 0;
      while ((request = requested.load(std::memory_order_acquire)) >= 0 && request < round) {
        std::this_thread::yield();
      }
      if (request < 0) return;
      for (int c = 0; c < kInputChannels; ++c) analyse_input_channel(engine, c);
      written.store(round, std::memory_order_release);
    }
  });
  int round = 0;
  for (auto _ : state) {
    if (handed_over) {
      requested.store(++round, std::memory_order_release);
      while (written.load(std::memory_order_acquire) < round) std::this_thread::yield();
    } else {
      for (int c = 0; c < kInputChannels; ++c) analyse_input_channel(engine, c);
    }
    const auto start = std::chrono::steady_clock::now();
    render_object(engine, 0);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
  }
  requested.store(-1, std::memory_order_release);
  analyst.join();
}
BENCHMARK(BM_ObjectAfterSpectrumHandoff)
    ->ArgName("spectra")
    ->Arg(kSpectraLocal)
    ->Arg(kSpectraHandedOver)
    ->UseManualTime();

}  // namespace

// ---- after the signal stops ----

namespace {

constexpr int kTailLive = 0;
constexpr int kTailDecayed = 1;
constexpr int kTailFrames = 100;     // timed frames of either kind
constexpr long kDecayLimit = 10000;  // frames of silence at most

// The filter-bank histories, the phase-shift filter and the LFE delay: every
// value a frame carries to the next.
tavr_bench::subnormal_census joc_census(const renderer_engine& engine) {
  tavr_bench::subnormal_census c;
  const signal_state& s = engine.state;
  for (const input_history& h : s.input_histories) {
    c.add(&h.analysis[0][0], sizeof h.analysis / sizeof(double));
  }
  for (const phase_shift_state& p : s.phase_shift) {
    c.add(&p.slot_delay[0][0].re, 2 * kBands * std::size(p.slot_delay));
    c.add(&p.band0_history[0].re, 2 * std::size(p.band0_history));
  }
  c.add(s.lfe_delay, kLfeDelay);
  c.add(&s.synthesis_history[0][0], sizeof s.synthesis_history / sizeof(double));
  return c;
}

// Arg 0: frames of noise. Arg 1: frames of silence once every carried value
// is below the smallest normal number or zero (the census counters tell which:
// the histories only delay and filter, without feedback, so they empty to
// exact zeros).
void BM_JocDecayedTail(benchmark::State& state) {
  renderer_engine* engine = create_renderer();
  frame_inputs live;
  frame_inputs silent;
  std::fill(silent.pcm.begin(), silent.pcm.end(), 0.0f);
  std::fill(silent.lfe.begin(), silent.lfe.end(), 0.0f);
  tavr_renderer handle = reinterpret_cast<tavr_renderer>(engine);
  for (int frame = 0; frame < 4; ++frame) live.process(handle);
  const bool tail = state.range(0) == kTailDecayed;
  const long decay_frames =
      tail ? tavr_bench::decay([&] { silent.process(handle); }, [&] { return joc_census(*engine); }, kDecayLimit) : 0;
  const tavr_bench::subnormal_census before = joc_census(*engine);
  frame_inputs& inputs = tail ? silent : live;
  for (auto _ : state) benchmark::DoNotOptimize(inputs.process(handle));
  tavr_bench::report_census(state, decay_frames, before, joc_census(*engine));
  destroy_renderer(engine);
}
BENCHMARK(BM_JocDecayedTail)->ArgName("tail")->Arg(kTailLive)->Arg(kTailDecayed)->Iterations(kTailFrames);

}  // namespace
