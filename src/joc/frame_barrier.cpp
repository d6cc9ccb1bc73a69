#include "joc/frame_barrier.h"

#include <chrono>
#include <thread>

namespace tavr::joc {
namespace {

// Covers the gaps inside one frame (the calling thread's steps between the
// two stages, the last items of a stage) with room to spare; a worker left
// idle after a frame goes to sleep almost at once. Yielding rather than
// pausing keeps a busy thread from being starved when there are more
// threads than processors.
constexpr std::chrono::microseconds kYieldBeforeBlocking{50};

}  // namespace

frame_barrier::frame_barrier(int32_t participants)
    : participants_(static_cast<uint64_t>(participants)), word_(participants_) {}

uint64_t frame_barrier::yield_while_in_phase(uint64_t current, uint64_t phase) const {
  const auto deadline = std::chrono::steady_clock::now() + kYieldBeforeBlocking;
  while ((current & kPhaseBit) == phase && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    current = word_.load(std::memory_order_acquire);
  }
  return current;
}

void frame_barrier::arrive_and_wait(barrier_wait how) {
  uint64_t seen = word_.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    const bool last = (seen & kCountMask) == 1;
    next = last ? ((seen & kPhaseBit) ^ kPhaseBit) | participants_ : seen - 1;
  } while (!word_.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
  const uint64_t phase = seen & kPhaseBit;
  if ((next & kPhaseBit) != phase) {
    word_.notify_all();
    return;
  }
  uint64_t current = next;
  if (how == barrier_wait::yield_then_block) current = yield_while_in_phase(current, phase);
  // Every later arrival in this phase changes the word without waking us, so
  // the loop looks again whenever the wait returns on a value it did not expect.
  while ((current & kPhaseBit) == phase) {
    word_.wait(current, std::memory_order_acquire);
    current = word_.load(std::memory_order_acquire);
  }
}

}  // namespace tavr::joc
