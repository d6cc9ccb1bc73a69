// Rendering and source updates never allocate: every buffer is sized when the
// renderer is created or configured. Counted by replacing the global allocator
// of this test program.
#include <atomic>
#include <cstdlib>
#include <new>

#include "sofa_test_support.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// The sanitizers keep their own allocators; there the count is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOFA_COUNTS_ALLOCATIONS 0
#else
#define SOFA_COUNTS_ALLOCATIONS 1

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair above is malloc-based, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace sofa_test {
namespace {

using SofaAllocation = sofa_fixture;

TEST_F(SofaAllocation, ProcessFinishAndUpdatesAllocateNothing) {
  if (!SOFA_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocator owned by the sanitizer";
  kernels = random_kernels(31);
  field = random_field(32);
  configure();
  std::vector<double> input(512 * 16, 0.25);
  std::vector<double> output(1024);
  const long before = allocations.load();
  for (int32_t s = 0; s < 16; ++s) ASSERT_EQ(set_source(s, 0.2 * s - 1.5, 1.0, 0.3, s % 3, 1.0, 1, s == 5, 0), 0);
  for (int call = 0; call < 4; ++call) {
    for (int32_t s = 0; s < 16; s += 3) ASSERT_EQ(set_source(s, 1.0, 0.1 * call, 0.0, 1, 1.0, 1, 0, 1), 0);
    ASSERT_GE(tavr_sofa_binaural_process(handle, input.data(), 512, 1.0, output.data()), 0);
    ASSERT_GE(tavr_sofa_binaural_process(handle, nullptr, 64, 1.0, output.data()), 0);
    ASSERT_GE(tavr_sofa_binaural_finish(handle, 128, output.data(), 128), 0);
  }
  ASSERT_EQ(tavr_sofa_binaural_reset(handle), 0);
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace sofa_test
