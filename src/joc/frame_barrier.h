// A reusable barrier for the caller and the workers of one renderer.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavr::joc {

// How a participant waits for the others. A wait inside a frame ends within
// about one work item's time, sooner than a sleeping thread wakes, so it first
// looks again for a short while, yielding the processor in between; a wait
// between frames lasts as long as the host likes and blocks at once.
enum class barrier_wait : uint8_t { block, yield_then_block };

// Each arrive_and_wait blocks until all participants have arrived in the
// current phase; the last one to arrive opens the next phase and wakes the
// rest. The phase bit and the remaining count share one word so that the last
// arrival flips the phase and refills the count in a single step.
class frame_barrier {
 public:
  explicit frame_barrier(int32_t participants);
  frame_barrier(const frame_barrier&) = delete;
  frame_barrier& operator=(const frame_barrier&) = delete;

  void arrive_and_wait(barrier_wait how = barrier_wait::block);

 private:
  static constexpr uint64_t kPhaseBit = uint64_t{1} << 63;
  static constexpr uint64_t kCountMask = kPhaseBit - 1;

  // Returns the last word seen; its phase is still `phase` when time ran out.
  uint64_t yield_while_in_phase(uint64_t current, uint64_t phase) const;

  const uint64_t participants_;
  std::atomic<uint64_t> word_;
};

}  // namespace tavr::joc
