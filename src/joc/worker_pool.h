// Worker threads that share a frame's work items with the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "joc/frame_barrier.h"
#include "joc/joc_constants.h"

namespace tavr::joc {

struct renderer_engine;

enum class work_stage : uint8_t { input_analysis = 0, object = 1 };
inline constexpr int kWorkStages = 2;

// The items of one stage and the counter that hands them out.
struct stage_work {
  // On a cache line of its own: every take writes it, while the items are only read.
  alignas(64) std::atomic<int32_t> next_work_item{0};
  alignas(64) int32_t work_items[kObjectSlots] = {};
  int32_t work_item_count = 0;
};

// Hooks for tests only; a default pool never consults anything but defaults.
struct worker_pool_test_seam {
  // The worker start with this zero-based index fails as a failed native
  // thread start would; negative means never.
  int32_t fail_thread_start_at = -1;
  // When set, each worker counts itself in on start and out when it ends.
  std::atomic<int32_t>* live_workers = nullptr;
};

struct worker_pool {
  std::vector<std::thread> workers;
  std::unique_ptr<frame_barrier> barrier;
  // Written by the controlling thread while the workers are outside a cycle.
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> started{0};
  // Indexed by work_stage; both stages of a frame are set before its cycle.
  stage_work stages[kWorkStages];
  worker_pool_test_seam seam;

  worker_pool();
  // Stops and joins the workers, so that destroy returns only after they ended.
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;
};

// Threads in all, the caller's included: 0 becomes 1, above 15 (every
// negative count read as unsigned) becomes 15.
int32_t thread_count_for_request(int32_t count);
// Replaces the workers by count - 1 new ones; -1 with a message when they
// cannot be started, leaving the engine single-threaded.
int32_t set_thread_count(renderer_engine& engine, int32_t count);
// Workers + 1.
int32_t thread_count(const worker_pool& pool);
// Stops and joins every worker and frees the barrier.
void stop_workers(worker_pool& pool);
// A frame's work runs in one cycle: the input items, a barrier (the objects
// read every input spectrum), the object items. Both stages' items are set
// before begin_frame_work.
// Releases the workers into the frame's cycle; the caller may then do work of
// its own that no item touches while they wake, before finish_frame_work.
void begin_frame_work(renderer_engine& engine);
// Takes items with the workers until both stages are done; returns when all are.
void finish_frame_work(renderer_engine& engine);

}  // namespace tavr::joc
