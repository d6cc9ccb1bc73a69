// What every engine family shares, checked through the shared library itself:
// null handles, the last-error texts and the lifecycle of a fresh handle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tavrine_core.h"

namespace {

// One row of the table that drives these tests: a family's C exports behind a common void*
// signature, so each test can loop over families() and run the same steps on every handle type. A
// row owns no handle; whoever calls create must pass the result to destroy of the same row. The
// calls in null_handle_calls take no argument because each supplies the null handle itself.
struct family {
  std::string name;
  std::function<void*()> create;
  std::function<void(void*)> destroy;
  std::function<int32_t(void*)> reset;
  std::function<const char*(void*)> last_error;
  const char* null_handle_text;
  // Every other export that takes a handle, called with a null one.
  std::vector<std::function<int32_t()>> null_handle_calls;
};

// The type is named by the caller, since it cannot be deduced from a void*. The cast checks
// nothing at run time, so p must be null or come from the create function of the same family.
template <class Handle>
Handle as(void* p) {
  return static_cast<Handle>(p);
}

std::vector<family> families() {
  // Captured by value below, so the speaker closure carries its own copy. A reference would dangle
  // once families() has returned.
  float pcm[16] = {};
  return {
      {"joc",
       [] { return static_cast<void*>(tavr_renderer_create()); },
       [](void* h) { tavr_renderer_destroy(as<tavr_renderer>(h)); },
       [](void* h) { return tavr_renderer_reset(as<tavr_renderer>(h)); },
       [](void* h) { return tavr_renderer_last_error(as<tavr_renderer>(h)); },
       "null renderer handle",
       {[] { return tavr_renderer_set_threads(nullptr, 2); },
        [] {
          return tavr_renderer_process(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, 1.0, 0.0625f, 1.0f, nullptr);
        }}},
      {"speaker",
       [] { return static_cast<void*>(tavr_speaker_renderer_create(0xf)); },
       [](void* h) { tavr_speaker_renderer_destroy(as<tavr_speaker_renderer>(h)); },
       [](void* h) { return tavr_speaker_renderer_reset(as<tavr_speaker_renderer>(h)); },
       [](void* h) { return tavr_speaker_renderer_last_error(as<tavr_speaker_renderer>(h)); },
       "speaker renderer handle is null",
       {[pcm] {
         // Here pcm and out are real storage, while the handle and the remaining pointers are
         // null.
         double out[6] = {};
         return tavr_speaker_renderer_process(nullptr, pcm, 0, 0, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, out);
       }}},
      {"binaural",
       [] { return static_cast<void*>(tavr_binaural_renderer_create()); },
       [](void* h) { tavr_binaural_renderer_destroy(as<tavr_binaural_renderer>(h)); },
       [](void* h) { return tavr_binaural_renderer_reset(as<tavr_binaural_renderer>(h)); },
       [](void* h) { return tavr_binaural_renderer_last_error(as<tavr_binaural_renderer>(h)); },
       "null binaural renderer handle",
       {[] {
          return tavr_binaural_renderer_configure_kernels(nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, 0, nullptr, nullptr);
        },
        [] {
          return tavr_binaural_renderer_configure_room(nullptr, 64, 0, nullptr, nullptr, nullptr,
                                                       nullptr, 0, nullptr, nullptr, nullptr, 0,
                                                       nullptr, nullptr, nullptr);
        },
        [] {
          return tavr_binaural_renderer_process(nullptr, nullptr, nullptr, nullptr, 1.0, nullptr);
        }}},
      {"sofa",
       [] { return static_cast<void*>(tavr_sofa_binaural_create()); },
       [](void* h) { tavr_sofa_binaural_destroy(as<tavr_sofa_binaural>(h)); },
       [](void* h) { return tavr_sofa_binaural_reset(as<tavr_sofa_binaural>(h)); },
       [](void* h) { return tavr_sofa_binaural_last_error(as<tavr_sofa_binaural>(h)); },
       "null handle",
       {[] {
          return tavr_sofa_binaural_configure_kernels(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      0, nullptr, nullptr);
        },
        [] {
          return tavr_sofa_binaural_configure_field(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    1.0);
        },
        [] {
          return tavr_sofa_binaural_configure_room(nullptr, nullptr, nullptr, nullptr, 343.0,
                                                   nullptr, nullptr, 0.0, 1.0, nullptr, nullptr, 0,
                                                   0);
        },
        [] {
          // A real position makes the handle the only null pointer in this call.
          const double position[3] = {0.0, 1.0, 0.0};
          return tavr_sofa_binaural_set_source(nullptr, 0, position, 1, 1.0, 1, 0, 0);
        },
        [] { return tavr_sofa_binaural_process(nullptr, nullptr, 64, 1.0, nullptr); },
        [] { return tavr_sofa_binaural_finish(nullptr, 64, nullptr, 64); }}},
  };
}

TEST(EngineFamilies, NullHandlesAreRefusedWithoutEffect) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    // Destroying null has no result to check; the test only has to get past it.
    f.destroy(nullptr);
    EXPECT_EQ(f.reset(nullptr), -1);
    ASSERT_NE(f.last_error(nullptr), nullptr);
    EXPECT_STREQ(f.last_error(nullptr), f.null_handle_text);
    // EXPECT rather than ASSERT, so that one wrong result does not hide those of the calls after
    // it.
    for (const auto& call : f.null_handle_calls) EXPECT_EQ(call(), -1);
  }
  // Kept out of the table because this export answers a null handle with 0, a thread count, and
  // not with -1.
  EXPECT_EQ(tavr_renderer_thread_count(nullptr), 0);
}

TEST(EngineFamilies, AFreshHandleHasAnEmptyErrorTextAndResets) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    void* handle = f.create();
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(f.last_error(handle), nullptr);
    EXPECT_STREQ(f.last_error(handle), "");
    EXPECT_EQ(f.reset(handle), 0);
    // The text is fetched again after the reset, which must not leave a message behind when it
    // succeeds.
    EXPECT_STREQ(f.last_error(handle), "");
    f.destroy(handle);
  }
}

TEST(EngineFamilies, HandlesOfOneFamilyShareNothing) {
  for (const family& f : families()) {
    SCOPED_TRACE(f.name);
    void* first = f.create();
    void* second = f.create();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both handles are alive at this point, so equal addresses could not come from memory being
    // reused.
    EXPECT_NE(first, second);
    // This compares addresses, not characters: a handle's text must not sit in the storage that
    // serves the null handle.
    EXPECT_NE(f.last_error(first), f.last_error(nullptr));
    // The order matters: the second handle is used only after the first is gone, so state that
    // belonged to the first and was shared would have a chance to show up in the reset.
    f.destroy(first);
    EXPECT_EQ(f.reset(second), 0);
    f.destroy(second);
  }
}

}  // namespace
