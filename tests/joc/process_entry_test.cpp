// The entry checks of tavr_renderer_process: order, messages, and that a
// refused call writes nothing and changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "joc/test_frame.h"

namespace tavr::joc {
namespace {

using testing::fill_noise;
using testing::renderer_handle;
using testing::same_bits;
using testing::test_frame;

constexpr const char* kNullPointer = "null pointer passed to tavr_renderer_process";
constexpr const char* kMaskAbove14 = "object_mask contains an object index above 14";
constexpr const char* kNotFinite = "clipgain, phase_new, and output_scale must be finite";
constexpr const char* kBandCount = "unsupported parameter-band count";
constexpr const char* kDataPoints = "n_dpoints must be 1 or 2";
constexpr const char* kSlope = "slope_idx must be 0 or 1";
constexpr float kSentinel = 7.0f;
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// A valid frame with objects 0, 2 and 5 active.
test_frame valid_frame() {
  test_frame f;
  fill_noise(f.pcm.data(), kInputChannels * kFrameSamples, 1, 0.5f);
  fill_noise(f.lfe.data(), kFrameSamples, 2, 0.5f);
  for (const int slot : {0, 2, 5}) {
    f.activate(slot, 12, 2, 0);
    f.set_gain(slot, slot % kInputChannels, 0.5);
  }
  return f;
}

// Calls process with the frame after the change; pointers can be nulled one by one.
struct refusal_case {
  const char* label;
  std::function<void(test_frame&)> change;
  const char* message;
  int null_pointer =
      -1;  // 0 pcm, 1 num_bands, 2 n_dpoints, 3 slope_idx, 4 offset_ts, 5 matrix, 6 output
};

int32_t process_with_nulls(tavr_renderer handle, test_frame& f, int null_pointer) {
  auto pick = [&](int index, auto* pointer) { return index == null_pointer ? nullptr : pointer; };
  return tavr_renderer_process(handle, pick(0, f.pcm.data()), f.lfe.data(), f.object_mask,
                               pick(1, f.num_bands), pick(2, f.n_dpoints), pick(3, f.slope_idx),
                               pick(4, f.offset_ts), pick(5, f.matrix.data()), f.clipgain,
                               f.phase_new, f.output_scale, pick(6, f.output.data()));
}

std::vector<refusal_case> refusal_cases() {
  auto nothing = [](test_frame&) {};
  std::vector<refusal_case> cases;
  const char* pointer_names[] = {"pcm",       "num_bands", "n_dpoints", "slope_idx",
                                 "offset_ts", "matrix",    "output"};
  for (int p = 0; p < 7; ++p) cases.push_back({pointer_names[p], nothing, kNullPointer, p});
  cases.push_back({"null pointer before mask", [](test_frame& f) { f.object_mask |= 1u << 15; },
                   kNullPointer, 5});
  cases.push_back({"bit 15", [](test_frame& f) { f.object_mask |= 1u << 15; }, kMaskAbove14});
  cases.push_back({"bit 31", [](test_frame& f) { f.object_mask = 1u << 31; }, kMaskAbove14});
  cases.push_back({"mask before finiteness",
                   [](test_frame& f) {
                     f.object_mask |= 1u << 20;
                     f.clipgain = kNan;
                   },
                   kMaskAbove14});
  cases.push_back({"clipgain NaN", [](test_frame& f) { f.clipgain = kNan; }, kNotFinite});
  cases.push_back({"clipgain -inf", [](test_frame& f) { f.clipgain = -kInf; }, kNotFinite});
  cases.push_back({"phase_new NaN", [](test_frame& f) { f.phase_new = kNanF; }, kNotFinite});
  cases.push_back({"phase_new inf", [](test_frame& f) { f.phase_new = kInfF; }, kNotFinite});
  cases.push_back({"output_scale inf", [](test_frame& f) { f.output_scale = kInfF; }, kNotFinite});
  cases.push_back({"finiteness before object checks",
                   [](test_frame& f) {
                     f.output_scale = kNanF;
                     f.num_bands[0] = 2;
                   },
                   kNotFinite});
  for (const uint8_t bands : {0, 2, 4, 24}) {
    cases.push_back({"band count", [bands](test_frame& f) { f.num_bands[2] = bands; }, kBandCount});
  }
  for (const uint8_t points : {0, 3}) {
    cases.push_back(
        {"data points", [points](test_frame& f) { f.n_dpoints[5] = points; }, kDataPoints});
  }
  cases.push_back({"slope 2", [](test_frame& f) { f.slope_idx[0] = 2; }, kSlope});
  cases.push_back({"band count first within a slot",
                   [](test_frame& f) {
                     f.num_bands[2] = 4;
                     f.n_dpoints[2] = 0;
                     f.slope_idx[2] = 9;
                   },
                   kBandCount});
  cases.push_back({"data points before slope",
                   [](test_frame& f) {
                     f.n_dpoints[2] = 0;
                     f.slope_idx[2] = 9;
                   },
                   kDataPoints});
  cases.push_back({"lowest active slot decides",
                   [](test_frame& f) {
                     f.slope_idx[2] = 3;
                     f.num_bands[5] = 2;
                   },
                   kSlope});
  return cases;
}

TEST(JocProcessEntry, RefusalsInOrderWriteNothingAndChangeNoState) {
  renderer_handle renderer;
  test_frame primer = valid_frame();
  ASSERT_EQ(primer.process(renderer), 0);  // state that a refusal could disturb
  for (const refusal_case& c : refusal_cases()) {
    test_frame f = valid_frame();
    c.change(f);
    for (float& v : f.output) v = kSentinel;
    static signal_state state_before;
    state_before = renderer.engine().state;
    const frame_parameters frame_before = renderer.engine().frame;
    EXPECT_EQ(process_with_nulls(renderer, f, c.null_pointer), -1) << c.label;
    EXPECT_STREQ(tavr_renderer_last_error(renderer), c.message) << c.label;
    for (float v : f.output) ASSERT_EQ(v, kSentinel) << c.label;
    EXPECT_TRUE(same_bits(&state_before, &renderer.engine().state, sizeof(signal_state)))
        << c.label;
    EXPECT_TRUE(same_bits(&frame_before, &renderer.engine().frame, sizeof(frame_parameters)))
        << c.label;
  }
}

TEST(JocProcessEntry, AcceptsWhatTheChecksLeaveOpen) {
  const struct {
    const char* label;
    std::function<void(test_frame&)> change;
  } cases[] = {
      {"null lfe", [](test_frame& f) { f.with_lfe = false; }},
      {"inactive slots hold anything",
       [](test_frame& f) {
         f.num_bands[1] = 0;
         f.n_dpoints[1] = 7;
         f.slope_idx[14] = 200;
       }},
      {"phase_new 0", [](test_frame& f) { f.phase_new = 0.0f; }},
      {"clipgain finite as a double only", [](test_frame& f) { f.clipgain = 1e300; }},
      {"any offsets and NaN matrix entries",
       [](test_frame& f) {
         f.offset_ts[0] = 255;
         f.gain(2, 0, 0, 22) = kNan;
       }},
      {"no objects", [](test_frame& f) { f.object_mask = 0; }},
      {"all 15 objects",
       [](test_frame& f) {
         for (int i = 0; i < kObjectSlots; ++i) f.activate(i, 1, 1, 1);
       }},
  };
  for (const auto& c : cases) {
    renderer_handle renderer;
    test_frame f = valid_frame();
    c.change(f);
    EXPECT_EQ(f.process(renderer), 0) << c.label;
    EXPECT_STREQ(tavr_renderer_last_error(renderer), "") << c.label;
  }
}

TEST(JocProcessEntry, ProcessAndResetClearTheErrorText) {
  renderer_handle renderer;
  test_frame bad = valid_frame();
  bad.object_mask = 1u << 16;
  test_frame good = valid_frame();

  ASSERT_EQ(bad.process(renderer), -1);
  ASSERT_STREQ(tavr_renderer_last_error(renderer), kMaskAbove14);
  EXPECT_EQ(good.process(renderer), 0);
  EXPECT_STREQ(tavr_renderer_last_error(renderer), "");

  ASSERT_EQ(bad.process(renderer), -1);
  EXPECT_EQ(tavr_renderer_reset(renderer), 0);
  EXPECT_STREQ(tavr_renderer_last_error(renderer), "");

  // A later refusal replaces the earlier message.
  ASSERT_EQ(bad.process(renderer), -1);
  bad.object_mask = 1;
  bad.clipgain = kInf;
  ASSERT_EQ(bad.process(renderer), -1);
  EXPECT_STREQ(tavr_renderer_last_error(renderer), kNotFinite);
}

TEST(JocProcessEntry, NullHandle) {
  test_frame f = valid_frame();
  EXPECT_EQ(f.process(nullptr), -1);
  EXPECT_EQ(tavr_renderer_reset(nullptr), -1);
  EXPECT_STREQ(tavr_renderer_last_error(nullptr), "null renderer handle");
  tavr_renderer_destroy(nullptr);
}

// Every output sample is written: channels of inactive slots and a missing LFE give zeros.
TEST(JocProcessEntry, SuccessfulCallOverwritesTheWholeOutput) {
  renderer_handle renderer;
  test_frame f = valid_frame();
  f.with_lfe = false;
  f.object_mask = 1u << 2;
  for (float& v : f.output) v = kSentinel;
  ASSERT_EQ(f.process(renderer), 0);
  for (int n = 0; n < kOutputChannels * kFrameSamples; ++n) {
    if (n / kFrameSamples == 3) {
      ASSERT_NE(f.output[n], kSentinel) << n;
    } else {
      ASSERT_EQ(f.output[n], 0.0f) << n;
    }
  }
}

}  // namespace
}  // namespace tavr::joc
