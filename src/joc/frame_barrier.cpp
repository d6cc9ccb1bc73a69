#include "joc/frame_barrier.h"

namespace tavr::joc {

frame_barrier::frame_barrier(int32_t participants)
    : participants_(static_cast<uint64_t>(participants)), word_(participants_) {}

void frame_barrier::arrive_and_wait() {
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
  // Every later arrival in this phase changes the word without waking us, so
  // the loop looks again whenever the wait returns on a value it did not expect.
  uint64_t current = next;
  while ((current & kPhaseBit) == phase) {
    word_.wait(current, std::memory_order_acquire);
    current = word_.load(std::memory_order_acquire);
  }
}

}  // namespace tavr::joc
