// Worker threads of the JOC object renderer: thread counts, identical output
// for every count, stopping and joining, and the failed-start path.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "joc/frame_barrier.h"
#include "joc/frame_stages.h"
#include "joc/joc_constants.h"
#include "joc/renderer.h"
#include "joc/renderer_engine.h"
#include "tavrine_core.h"

namespace {

using tavr::joc::kFrameSamples;
using tavr::joc::kInputChannels;
using tavr::joc::kMaxParameterBands;
using tavr::joc::kObjectSlots;
using tavr::joc::kOutputChannels;

constexpr uint32_t kAllObjects = 0x7FFFu;
constexpr const char* kThreadStartFailure = "failed to create native worker threads";

tavr::joc::worker_pool& pool_of(tavr_renderer handle) {
  return reinterpret_cast<tavr::joc::renderer_engine*>(handle)->pool;
}

// Deterministic noise, so that two renderers get the same frames.
class noise {
 public:
  explicit noise(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  double uniform(double low, double high) {
    return low + (high - low) * static_cast<double>(next() >> 11) * 0x1.0p-53;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t state_;
};

// One frame of valid arguments: noise PCM and LFE, random upmix matrices and
// per-object modes.
struct frame_input {
  std::vector<float> pcm = std::vector<float>(kInputChannels * kFrameSamples);
  std::vector<float> lfe = std::vector<float>(kFrameSamples);
  uint8_t num_bands[kObjectSlots] = {};
  uint8_t n_dpoints[kObjectSlots] = {};
  uint8_t slope_idx[kObjectSlots] = {};
  uint8_t offset_ts[kObjectSlots * 2] = {};
  std::vector<double> matrix = std::vector<double>(kObjectSlots * 2 * 5 * kMaxParameterBands);

  explicit frame_input(uint64_t seed) {
    static constexpr uint8_t kBandCounts[] = {1, 3, 5, 7, 9, 12, 15, 23};
    noise n(seed);
    for (float& s : pcm) s = static_cast<float>(n.uniform(-0.5, 0.5));
    for (float& s : lfe) s = static_cast<float>(n.uniform(-0.5, 0.5));
    for (int i = 0; i < kObjectSlots; ++i) {
      num_bands[i] = kBandCounts[n.below(8)];
      n_dpoints[i] = static_cast<uint8_t>(1 + n.below(2));
      slope_idx[i] = static_cast<uint8_t>(n.below(2));
      offset_ts[2 * i] = static_cast<uint8_t>(n.below(12));
      offset_ts[2 * i + 1] = static_cast<uint8_t>(12 + n.below(12));
    }
    for (double& g : matrix) g = n.uniform(-1.0, 1.0);
  }
};

using frame_output = std::vector<float>;

frame_output render(tavr_renderer handle, uint64_t seed, uint32_t mask) {
  const frame_input in(seed);
  frame_output out(kOutputChannels * kFrameSamples, -7.0f);
  const int32_t result =
      tavr_renderer_process(handle, in.pcm.data(), in.lfe.data(), mask, in.num_bands, in.n_dpoints,
                            in.slope_idx, in.offset_ts, in.matrix.data(), 0.8,
                            static_cast<float>(0.0625 * (1 + seed % 3)), 1.25f, out.data());
  EXPECT_EQ(result, 0) << tavr_renderer_last_error(handle);
  return out;
}

// Bit-for-bit equality, so that -0.0 against 0.0 or differing NaNs count.
void expect_identical(const std::vector<frame_output>& a, const std::vector<frame_output>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t f = 0; f < a.size(); ++f) {
    ASSERT_EQ(a[f].size(), b[f].size());
    EXPECT_EQ(std::memcmp(a[f].data(), b[f].data(), a[f].size() * sizeof(float)), 0)
        << "frame " << f;
  }
}

// Whether any object channel of any frame holds a non-zero sample, so that a
// comparison of silent frames cannot pass for a comparison of rendered ones.
bool carries_objects(const std::vector<frame_output>& frames) {
  for (const frame_output& frame : frames) {
    for (size_t n = kFrameSamples; n < frame.size(); ++n) {
      if (frame[n] != 0.0f) return true;
    }
  }
  return false;
}

struct renderer_deleter {
  void operator()(tavr_renderer_s* handle) const { tavr_renderer_destroy(handle); }
};
using renderer_ptr = std::unique_ptr<tavr_renderer_s, renderer_deleter>;

renderer_ptr make_renderer(int32_t threads) {
  renderer_ptr handle(tavr_renderer_create());
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(tavr_renderer_set_threads(handle.get(), threads), 0);
  return handle;
}

std::vector<frame_output> render_frames(int32_t threads, const std::vector<uint32_t>& masks) {
  renderer_ptr handle = make_renderer(threads);
  std::vector<frame_output> frames;
  for (size_t f = 0; f < masks.size(); ++f) frames.push_back(render(handle.get(), f, masks[f]));
  return frames;
}

TEST(JocWorkerPool, RequestedCountMapsToThreadsInAll) {
  struct mapping {
    int32_t requested;
    int32_t threads;
  };
  const mapping cases[] = {{0, 1},   {1, 1},   {2, 2},     {3, 3},   {4, 4},
                           {15, 15}, {16, 15}, {1000, 15}, {-1, 15}, {INT32_MIN, 15}};
  renderer_ptr handle(tavr_renderer_create());
  EXPECT_EQ(tavr_renderer_thread_count(handle.get()), 1);
  for (const mapping& c : cases) {
    EXPECT_EQ(tavr_renderer_set_threads(handle.get(), c.requested), 0) << c.requested;
    EXPECT_EQ(tavr_renderer_thread_count(handle.get()), c.threads) << c.requested;
    EXPECT_STREQ(tavr_renderer_last_error(handle.get()), "");
  }
}

TEST(JocWorkerPool, NullHandle) {
  EXPECT_EQ(tavr_renderer_set_threads(nullptr, 4), -1);
  EXPECT_EQ(tavr_renderer_thread_count(nullptr), 0);
}

// Frame sequences with no, one and several active objects, and a mix.
TEST(JocWorkerPool, OutputIsIdenticalForEveryThreadCount) {
  const std::vector<std::vector<uint32_t>> sequences = {
      {0, 0, 0, 0},
      {1u << 4, 1u << 4, 1u << 4, 1u << 4},
      {0x0013u, 0x5A5Au, kAllObjects, 0x4001u},
      {kAllObjects, 0, 1u << 14, 0x2222u, kAllObjects},
  };
  for (const auto& masks : sequences) {
    const std::vector<frame_output> reference = render_frames(1, masks);
    EXPECT_EQ(carries_objects(reference), masks != std::vector<uint32_t>(masks.size(), 0));
    for (int32_t threads : {2, 5, 15}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << ", first mask " << masks[0]);
      expect_identical(render_frames(threads, masks), reference);
    }
  }
}

// The slot ranges of a channel are separate work items, taken in whatever
// order the threads come: each reads only the history set its frame reads, and
// only the last range writes the set the next frame reads. Frames with gain
// ramps, so that the ramp's samples and the delay lines both cross ranges.
TEST(JocWorkerPool, InputSlotRangesGiveTheSameSpectraInAnyOrder) {
  using tavr::joc::frame_spectrum;
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  const float gains[] = {0.0625f, 0.5f, 0.5f, 0.125f, 1.0f};
  constexpr int kFrames = 4;
  std::vector<frame_input> inputs;
  for (int f = 0; f < kFrames; ++f) inputs.emplace_back(f);
  std::vector<std::vector<uint8_t>> reference;
  for (const std::vector<int>& order : orders) {
    SCOPED_TRACE(::testing::Message() << "ranges " << order[0] << order[1] << order[2]);
    tavr::joc::renderer_engine* engine = tavr::joc::create_renderer();
    ASSERT_NE(engine, nullptr);
    std::vector<std::vector<uint8_t>> spectra;
    for (int f = 0; f < kFrames; ++f) {
      engine->frame.input = inputs[f].pcm.data();
      engine->frame.ramp_start_gain = gains[f];
      engine->frame.ramp_target_gain = gains[f + 1];
      engine->frame.input_history = static_cast<uint8_t>(f % 2);
      for (int c = 0; c < kInputChannels; ++c) {
        for (int range : order) tavr::joc::analyse_input_range(*engine, c, range);
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(engine->state.input_spectra);
      spectra.emplace_back(bytes, bytes + sizeof engine->state.input_spectra);
    }
    tavr::joc::destroy_renderer(engine);
    if (reference.empty()) {
      reference = spectra;
      // Slot 23 of band 5 of channel 0 holds the delayed input from the second frame on.
      const frame_spectrum* last = reinterpret_cast<const frame_spectrum*>(spectra.back().data());
      EXPECT_NE(last[0][5].re[23], 0.0);
      continue;
    }
    for (int f = 0; f < kFrames; ++f) EXPECT_TRUE(spectra[f] == reference[f]) << "frame " << f;
  }
}

// The channels no work item writes (the LFE without an LFE buffer, inactive
// slots) are cleared on the calling thread while the workers render.
TEST(JocWorkerPool, UnwrittenChannelsAreZeroOnEveryThreadCount) {
  constexpr uint32_t kMask = 0x2C31u;
  const frame_input in(3);
  for (int32_t threads : {1, 2, 5}) {
    renderer_ptr handle = make_renderer(threads);
    frame_output out(kOutputChannels * kFrameSamples, -7.0f);
    for (int f = 0; f < 2; ++f) {
      ASSERT_EQ(tavr_renderer_process(handle.get(), in.pcm.data(), nullptr, kMask, in.num_bands,
                                      in.n_dpoints, in.slope_idx, in.offset_ts, in.matrix.data(),
                                      0.8, 0.0625f, 1.0f, out.data()),
                0);
    }
    for (int c = 0; c < kOutputChannels; ++c) {
      const bool written = c > 0 && (kMask & (1u << (c - 1))) != 0;
      if (written) continue;
      for (int n = 0; n < kFrameSamples; ++n) {
        ASSERT_EQ(out[c * kFrameSamples + n], 0.0f) << threads << " threads, channel " << c;
      }
    }
    EXPECT_NE(out[2 * kFrameSamples - 1], 0.0f) << threads << " threads";
  }
}

TEST(JocWorkerPool, ChangingThreadsBetweenFramesKeepsOutput) {
  const int32_t counts[] = {3, 3, 15, 1, 2, 2, 0, 8};
  const uint32_t masks[] = {kAllObjects, 0x00F0u, 1u << 2, kAllObjects,
                            0,           0x7001u, 0x1111u, kAllObjects};
  renderer_ptr changing(tavr_renderer_create());
  renderer_ptr single(tavr_renderer_create());
  for (int f = 0; f < 8; ++f) {
    ASSERT_EQ(tavr_renderer_set_threads(changing.get(), counts[f]), 0);
    EXPECT_EQ(tavr_renderer_thread_count(changing.get()), counts[f] == 0 ? 1 : counts[f]);
    expect_identical({render(changing.get(), f, masks[f])}, {render(single.get(), f, masks[f])});
  }
}

TEST(JocWorkerPool, ResetKeepsWorkers) {
  renderer_ptr handle = make_renderer(6);
  render(handle.get(), 1, kAllObjects);
  EXPECT_EQ(tavr_renderer_reset(handle.get()), 0);
  EXPECT_EQ(tavr_renderer_thread_count(handle.get()), 6);
  renderer_ptr fresh(tavr_renderer_create());
  expect_identical({render(handle.get(), 2, kAllObjects)}, {render(fresh.get(), 2, kAllObjects)});
}

TEST(JocWorkerPool, StopAndDestroyJoinEveryWorker) {
  std::atomic<int32_t> live{0};
  tavr_renderer handle = tavr_renderer_create();
  ASSERT_NE(handle, nullptr);
  pool_of(handle).seam.live_workers = &live;
  ASSERT_EQ(tavr_renderer_set_threads(handle, 15), 0);
  EXPECT_EQ(live.load(), 14);
  render(handle, 0, kAllObjects);
  ASSERT_EQ(tavr_renderer_set_threads(handle, 4), 0);
  EXPECT_EQ(live.load(), 3);
  ASSERT_EQ(tavr_renderer_set_threads(handle, 1), 0);
  EXPECT_EQ(live.load(), 0);
  ASSERT_EQ(tavr_renderer_set_threads(handle, 9), 0);
  render(handle, 1, 0x0F0Fu);
  tavr_renderer_destroy(handle);
  EXPECT_EQ(live.load(), 0);
}

// A spinning barrier would burn a core per worker while the renderer is idle,
// whichever kind of frame came last.
TEST(JocWorkerPool, IdleWorkersBlock) {
  auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  renderer_ptr handle = make_renderer(15);
  for (uint32_t mask : {kAllObjects, 1u << 3, 0u}) {
    render(handle.get(), 0, mask);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(cpu_seconds() - before, 0.1) << "after mask " << mask;
  }
}

// The k-th worker start fails: the earlier workers end, the engine runs on the
// calling thread alone and renders what a single-threaded one does.
TEST(JocWorkerPool, FailedThreadStartLeavesSingleThreadedEngine) {
  struct failure {
    int32_t requested;
    int32_t failing_start;
  };
  const failure cases[] = {{2, 0}, {15, 0}, {15, 1}, {15, 13}, {6, 3}};
  const std::vector<uint32_t> masks = {kAllObjects, 1u << 9, 0x0C30u};
  const std::vector<frame_output> reference = render_frames(1, masks);
  for (const failure& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.requested << " threads, start " << c.failing_start);
    std::atomic<int32_t> live{0};
    renderer_ptr handle = make_renderer(5);
    pool_of(handle.get()).seam = {c.failing_start, &live};
    EXPECT_EQ(tavr_renderer_set_threads(handle.get(), c.requested), -1);
    EXPECT_STREQ(tavr_renderer_last_error(handle.get()), kThreadStartFailure);
    EXPECT_EQ(tavr_renderer_thread_count(handle.get()), 1);
    EXPECT_EQ(live.load(), 0);
    std::vector<frame_output> frames;
    for (size_t f = 0; f < masks.size(); ++f) frames.push_back(render(handle.get(), f, masks[f]));
    expect_identical(frames, reference);
  }
}

TEST(JocWorkerPool, SuccessfulSetThreadsKeepsEarlierMessage) {
  renderer_ptr handle(tavr_renderer_create());
  pool_of(handle.get()).seam.fail_thread_start_at = 2;
  EXPECT_EQ(tavr_renderer_set_threads(handle.get(), 8), -1);
  pool_of(handle.get()).seam.fail_thread_start_at = -1;
  EXPECT_EQ(tavr_renderer_set_threads(handle.get(), 8), 0);
  EXPECT_EQ(tavr_renderer_thread_count(handle.get()), 8);
  EXPECT_STREQ(tavr_renderer_last_error(handle.get()), kThreadStartFailure);
}

// Every participant writes its round number, then after the barrier reads all
// of them: no one may pass before the last has written, nor write the next
// round before the others have read.
TEST(JocFrameBarrier, NoParticipantPassesEarly) {
  constexpr int kParticipants = 6;
  constexpr int kRounds = 2000;
  tavr::joc::frame_barrier barrier(kParticipants);
  int rounds[kParticipants] = {};
  std::atomic<int> mismatches{0};
  auto participant = [&](int self) {
    for (int r = 1; r <= kRounds; ++r) {
      rounds[self] = r;
      barrier.arrive_and_wait();
      for (int other : rounds) {
        if (other != r) mismatches.fetch_add(1);
      }
      barrier.arrive_and_wait();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < kParticipants; ++t) threads.emplace_back(participant, t);
  participant(0);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
