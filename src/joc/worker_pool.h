// Worker threads that share a frame's work items with the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "joc/joc_constants.h"

namespace tavr::joc {

struct renderer_engine;
class frame_barrier;

enum class work_stage : uint8_t { input_analysis = 0, object = 1 };

struct worker_pool {
  std::vector<std::thread> workers;
  std::unique_ptr<frame_barrier> barrier;
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> started{0};
  std::atomic<int32_t> next_work_item{0};
  int32_t work_items[kObjectSlots] = {};
  int32_t work_item_count = 0;
  work_stage stage = work_stage::object;

  worker_pool();
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;
};

// Runs every work item of the current stage; returns when all are done.
void run_work_items(renderer_engine& engine);

}  // namespace tavr::joc
