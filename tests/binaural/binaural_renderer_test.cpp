// The binaural renderer's exports: argument checks in their order, messages,
// error-text clearing, reset and reconfiguration.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "binaural/binaural_fixture.h"

// The storage cases ask for terabytes on purpose: under AddressSanitizer a
// non-throwing allocation must then return null as it does in a plain build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace binaural_test {
namespace {

// Drives the renderer through its exported C calls and checks return codes, exact error texts and
// sample-exact output. A renderer carries signal history from call to call, so an expected result
// often comes from a second renderer given the same configuration and the same accepted calls.
// Both must stay in step: a run on one side alone shifts every later comparison. A refused call
// must return -1, set its text and leave both the configuration and the history as they were.
constexpr const char* kKernelError = "invalid binaural kernel configuration";
constexpr const char* kRoomError = "invalid binaural room configuration";
constexpr const char* kAllpassError = "binaural allpass delay must be positive";
constexpr const char* kRoomDelayError = "binaural room delay must be positive";
constexpr const char* kNotConfigured = "binaural renderer is not configured";
constexpr const char* kProcessError = "invalid binaural process arguments";
constexpr const char* kStorageError = "binaural renderer storage could not be allocated";

// 64 sections of 2^32 - 1 blocks need 256 TB: no machine gives that, whatever
// its overcommit policy.
void make_huge_allpass(room_set& r) {
  // The delays are positive, so the zero-delay check passes and only the storage request can fail.
  // One block is 64 complex values of 16 bytes, 1024 bytes in all; 64 sections of about 2^32
  // blocks then need about 2^48 bytes.
  r.allpass_delays.assign(64, 0xFFFFFFFFu);
  r.allpass_gains.assign(64, 0.5);
}

// Gives each test a renderer that is configured but has processed nothing, with the kernels, room
// and call that belong to it. Tests rely on that empty history when they compare a first run with
// fresh_output.
class ConfiguredRenderer : public ::testing::Test {
 protected:
  ConfiguredRenderer() : rng_(42), kernels_(dense_kernels(rng_)), room_(dense_room(rng_)), call_(dense_call(rng_)) {}
  // The fatal checks sit here because a constructor cannot use them; if one fails, the test body
  // is skipped instead of running on a half-configured renderer.
  void SetUp() override {
    ASSERT_EQ(kernels_.configure(renderer_), 0);
    ASSERT_EQ(room_.configure(renderer_), 0);
  }
  // The first call's output of a fresh renderer with this configuration.
  std::vector<double> fresh_output(const call& c) const {
    // A new renderer on each call keeps the result free of history. The checks are EXPECT because
    // ASSERT can only return from a void function.
    renderer fresh;
    EXPECT_EQ(kernels_.configure(fresh), 0);
    EXPECT_EQ(room_.configure(fresh), 0);
    return c.run(fresh);
  }

  // Members are initialised in this order, so the generator must come first. The kernels, room and
  // call draw from it in turn, and reordering them would change all the test data.
  std::mt19937_64 rng_;
  kernel_set kernels_;
  room_set room_;
  call call_;
  renderer renderer_;
};

TEST(BinauralHandle, NullHandleIsRefusedWithoutARecord) {
  EXPECT_STREQ(tavr_binaural_renderer_last_error(nullptr), "null binaural renderer handle");
  tavr_binaural_renderer_destroy(nullptr);
  EXPECT_EQ(tavr_binaural_renderer_reset(nullptr), -1);
  // The kernels and the room passed here are valid, which leaves the null handle as the only
  // reason for refusal.
  std::mt19937_64 rng(1);
  EXPECT_EQ(dense_kernels(rng).configure(nullptr), -1);
  EXPECT_EQ(one_block_room().configure(nullptr), -1);
  EXPECT_EQ(call{}.run(nullptr)[0], 0.0);
  // Starts at 0 so that the -1 below must have been written by the run.
  int32_t result = 0;
  call{}.run(nullptr, &result);
  EXPECT_EQ(result, -1);
}

TEST(BinauralHandle, FreshHandleHasAnEmptyErrorText) {
  renderer r;
  ASSERT_NE(r.get(), nullptr);
  ASSERT_NE(r.error(), nullptr);
  EXPECT_STREQ(r.error(), "");
  // Reset succeeds before any kernels or room have been configured.
  EXPECT_EQ(tavr_binaural_renderer_reset(r), 0);
}

TEST(BinauralKernels, EachMissingTableOrZeroCountOrBandOutOfRangeIsRefused) {
  std::mt19937_64 rng(3);
  const kernel_set good = dense_kernels(rng);
  // Copies the good set and hands its pointers and count to `change` by reference, so a case can
  // spoil a single argument. The renderer is new in each case, so the text checked cannot be left
  // over from an earlier refusal.
  const auto refuse = [&](const char* what, auto change) {
    renderer r;
    kernel_set k = good;
    const double* analysis = k.analysis_window.data();
    const double* hybrid = k.hybrid_filter.data();
    const int16_t* indices = k.band_map_indices.data();
    const double* weights = k.band_map_weights.data();
    uint32_t count = static_cast<uint32_t>(k.band_map_weights.size());
    const double* matrix = k.synthesis_matrix.data();
    const double* window = k.synthesis_window.data();
    change(k, analysis, hybrid, indices, weights, count, matrix, window);
    EXPECT_EQ(tavr_binaural_renderer_configure_kernels(r, analysis, hybrid, indices, weights, count, matrix, window), -1)
        << what;
    EXPECT_STREQ(r.error(), kKernelError) << what;
  };
  using I = const int16_t*&;
  using D = const double*&;
  refuse("analysis", [](kernel_set&, D a, D, I, D, uint32_t&, D, D) { a = nullptr; });
  refuse("hybrid", [](kernel_set&, D, D h, I, D, uint32_t&, D, D) { h = nullptr; });
  refuse("indices", [](kernel_set&, D, D, I i, D, uint32_t&, D, D) { i = nullptr; });
  refuse("weights", [](kernel_set&, D, D, I, D w, uint32_t&, D, D) { w = nullptr; });
  refuse("count", [](kernel_set&, D, D, I, D, uint32_t& n, D, D) { n = 0; });
  refuse("matrix", [](kernel_set&, D, D, I, D, uint32_t&, D m, D) { m = nullptr; });
  refuse("window", [](kernel_set&, D, D, I, D, uint32_t&, D, D w) { w = nullptr; });
  // Each map entry is four indices. Slot 0 holds one of 77 hybrid bands, so 77 and -1 lie just
  // outside 0..76; slot 2 holds one of 64 QMF bands, so 64 is one too many and -32768 is the
  // lowest int16_t.
  for (const auto& [slot, value] : std::vector<std::pair<int, int16_t>>{{0, 77}, {0, -1}, {2, 64}, {2, -32768}}) {
    refuse("band range", [slot = slot, value = value](kernel_set& k, D, D, I i, D, uint32_t&, D, D) {
      // Entry 10 lies inside the list, so a check of the first entry alone would not find the bad
      // value.
      k.band_map_indices[4 * 10 + slot] = value;
      i = k.band_map_indices.data();
    });
  }
}

TEST_F(ConfiguredRenderer, RefusedKernelsKeepTheEarlierKernelsAndTheSignal) {
  const std::vector<double> first = call_.run(renderer_);
  kernel_set bad = kernels_;
  // Slot 2 of the first entry, one past the last QMF band; the rest of the set stays valid.
  bad.band_map_indices[2] = 64;
  EXPECT_EQ(bad.configure(renderer_), -1);
  EXPECT_STREQ(renderer_.error(), kKernelError);
  // The signal carries on as if the refused call had not happened.
  renderer reference;
  ASSERT_EQ(kernels_.configure(reference), 0);
  ASSERT_EQ(room_.configure(reference), 0);
  // Brings the reference to the same point, one call in. The next line then compares second calls,
  // which would differ if the refused configuration had cleared the history or replaced the
  // kernels.
  EXPECT_EQ(call_.run(reference), first);
  EXPECT_EQ(call_.run(renderer_), call_.run(reference));
  EXPECT_STREQ(renderer_.error(), kKernelError);  // process success leaves the text
}

TEST(BinauralRoom, ChecksRunInOrderWithTheirMessages) {
  struct room_case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(room_set&);
    const char* message;
  };
  // Each case starts from a room that is otherwise accepted. A cleared vector stands for the
  // missing table that the case names.
  const room_case cases[] = {
      {"band count 63", [](room_set& r) { r.band_count = 63; }, kRoomError},
      {"band count 65", [](room_set& r) { r.band_count = 65; }, kRoomError},
      {"null line delays", [](room_set& r) { r.line_delays.clear(); }, kRoomError},
      {"null feedback", [](room_set& r) { r.feedback_matrix.clear(); }, kRoomError},
      {"null line gains", [](room_set& r) { r.line_gains.clear(); }, kRoomError},
      {"null tap gains", [](room_set& r) { r.output_tap_gains.clear(); }, kRoomError},
      {"null output mix", [](room_set& r) { r.output_mix.clear(); }, kRoomError},
      {"allpass without gains",
       [](room_set& r) {
         // One delay makes the section count 1, and with that the gains become required; with no
         // sections they may be absent.
         r.allpass_delays = {2};
         r.allpass_gains.clear();
       },
       kRoomError},
      {"reflection without mix",
       [](room_set& r) {
         // The filter is complete, 64 complex values in 128 doubles, so the empty mix is the only
         // thing missing.
         r.add_reflection(0, std::vector<double>(128, 0.0), {});
       },
       kRoomError},
      {"allpass delay zero", [](room_set& r) { r.allpass_delays = {3, 0}, r.allpass_gains = {0.5, 0.5}; },
       kAllpassError},
      {"all line delays zero", [](room_set& r) { r.line_delays = {0, 0, 0, 0}; }, kRoomDelayError},
      // The argument check comes before the delay checks, the allpass check before the line check.
      {"band count before delays",
       [](room_set& r) {
         // Three faults at once: band count, allpass delay and line delays. The message shows
         // which check ran first.
         r.band_count = 0;
         r.allpass_delays = {0};
         r.allpass_gains = {0.5};
         r.line_delays = {0, 0, 0, 0};
       },
       kRoomError},
      {"allpass before lines",
       [](room_set& r) {
         // With the band count valid, the two delay faults compete and the allpass message must
         // win.
         r.allpass_delays = {0};
         r.allpass_gains = {0.5};
         r.line_delays = {0, 0, 0, 0};
       },
       kAllpassError},
      {"allpass memory beyond the address space", [](room_set& r) { make_huge_allpass(r); }, kStorageError},
  };
  for (const room_case& c : cases) {
    renderer r;
    room_set room = one_block_room();
    c.change(room);
    EXPECT_EQ(room.configure(r), -1) << c.name;
    EXPECT_STREQ(r.error(), c.message) << c.name;
    // Still without a room: processing stays refused.
    std::mt19937_64 rng(1);
    // With kernels in place, the room is all that is missing. This success also clears the room's
    // message, so the text checked below must come from the process call.
    ASSERT_EQ(dense_kernels(rng).configure(r), 0);
    int32_t result = 0;
    call{}.run(r, &result);
    EXPECT_EQ(result, -1) << c.name;
    EXPECT_STREQ(r.error(), kNotConfigured) << c.name;
  }
}

TEST(BinauralRoom, AcceptsEmptyAllpassAndReflectionsAndASingleNonZeroLineDelay) {
  renderer r;
  room_set room = one_block_room();
  // The ring takes the longest of the four delays, here 5. Zero delays are therefore refused only
  // when all four are zero.
  room.line_delays = {0, 5, 0, 0};
  EXPECT_EQ(room.configure(r), 0);
  EXPECT_STREQ(r.error(), "");
}

TEST_F(ConfiguredRenderer, RefusedRoomKeepsTheEarlierRoomRenderingExactlyAsBefore) {
  renderer reference;
  ASSERT_EQ(kernels_.configure(reference), 0);
  ASSERT_EQ(room_.configure(reference), 0);
  // Runs one call on both sides first, so the memories hold signal that a wrongly applied room
  // would disturb.
  EXPECT_EQ(call_.run(renderer_), call_.run(reference));
  const std::vector<void (*)(room_set&)> refusals = {
      [](room_set& r) { r.allpass_delays.back() = 0; },
      [](room_set& r) { r.line_delays = {0, 0, 0, 0}; },
      [](room_set& r) { make_huge_allpass(r); },
  };
  // The replacement differs from the current room in its sections, gains and tap, so even a partly
  // applied one would change the output. `change` runs last: zeroing the back element turns {1, 2,
  // 4, 8} into {1, 2, 4, 0}, where three valid sections precede the bad one.
  for (const auto change : refusals) {
    room_set replacement = room_;
    replacement.allpass_delays = {1, 2, 4, 8};
    replacement.allpass_gains = {0.1, 0.2, 0.3, 0.4};
    replacement.output_tap_delay = 3;
    change(replacement);
    EXPECT_EQ(replacement.configure(renderer_), -1);
    // Memories, positions and the write slot carry on as if nothing had happened.
    EXPECT_EQ(call_.run(renderer_), call_.run(reference));
  }
}

TEST(BinauralProcess, NotConfiguredComesBeforeBadArguments) {
  std::mt19937_64 rng(5);
  const kernel_set kernels = dense_kernels(rng);
  const room_set room = one_block_room();
  for (int configured = 0; configured < 3; ++configured) {  // none, kernels only, room only
    renderer r;
    if (configured == 1) {
      ASSERT_EQ(kernels.configure(r), 0);
    }
    if (configured == 2) {
      ASSERT_EQ(room.configure(r), 0);
    }
    call c;
    // 512 frames for two ears, filled with a marker value that shows any write by a refused call.
    std::vector<double> output(1024, 7.0);
    EXPECT_EQ(tavr_binaural_renderer_process(r, c.input.data(), c.ear_filters.data(), c.room_sends.data(), 1.0,
                                             output.data()),
              -1);
    EXPECT_STREQ(r.error(), kNotConfigured);
    // Every argument is bad here, yet the text stays the same, so the configuration check comes
    // before the argument checks.
    EXPECT_EQ(tavr_binaural_renderer_process(r, nullptr, nullptr, nullptr, NAN, nullptr), -1);
    EXPECT_STREQ(r.error(), kNotConfigured);
    EXPECT_EQ(output, std::vector<double>(1024, 7.0));
  }
}

TEST_F(ConfiguredRenderer, BadArgumentsAreRefusedAndWriteNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  // A false flag passes null for that pointer.
  struct argument_case {
    bool input, filters, sends, output;
    double gain;
  };
  const argument_case cases[] = {{false, true, true, true, 1.0}, {true, false, true, true, 1.0},
                                 {true, true, false, true, 1.0}, {true, true, true, false, 1.0},
                                 {true, true, true, true, inf},  {true, true, true, true, -inf},
                                 {true, true, true, true, NAN}};
  std::vector<double> output(1024, 7.0);
  for (const argument_case& c : cases) {
    EXPECT_EQ(tavr_binaural_renderer_process(renderer_, c.input ? call_.input.data() : nullptr,
                                             c.filters ? call_.ear_filters.data() : nullptr,
                                             c.sends ? call_.room_sends.data() : nullptr, c.gain,
                                             c.output ? output.data() : nullptr),
              -1);
    EXPECT_STREQ(renderer_.error(), kProcessError);
  }
  // One comparison after the loop covers all cases, since none of them may write.
  EXPECT_EQ(output, std::vector<double>(1024, 7.0));
  // A refused call changed no state either.
  EXPECT_EQ(call_.run(renderer_), fresh_output(call_));
}

TEST_F(ConfiguredRenderer, NegativeSubnormalAndZeroGainsAreAccepted) {
  const std::vector<double> unit_gain = fresh_output(call_);
  // The gains are finite, and that is all the check asks. The largest double may push a product to
  // infinity and the smallest may round it to zero, but the expected value is computed by the same
  // multiplication and matches exactly.
  for (const double gain : {-0.5, std::numeric_limits<double>::denorm_min(), 0.0,
                            std::numeric_limits<double>::max()}) {
    renderer r;
    ASSERT_EQ(kernels_.configure(r), 0);
    ASSERT_EQ(room_.configure(r), 0);
    call c = call_;
    c.output_gain = gain;
    // Starts at failure so that the 0 below must come from the run.
    int32_t result = -1;
    const std::vector<double> out = c.run(r, &result);
    EXPECT_EQ(result, 0);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], gain * unit_gain[i]);
  }
}

TEST_F(ConfiguredRenderer, ErrorTextStaysThroughProcessAndClearsOnResetAndConfigure) {
  int32_t result = 0;
  // Plants the process error again before each step, because the step before it has cleared the
  // text.
  const auto refuse_process = [&] {
    EXPECT_EQ(tavr_binaural_renderer_process(renderer_, nullptr, nullptr, nullptr, 1.0, nullptr), -1);
  };
  refuse_process();
  call_.run(renderer_, &result);
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(renderer_.error(), kProcessError);
  EXPECT_EQ(tavr_binaural_renderer_reset(renderer_), 0);
  EXPECT_STREQ(renderer_.error(), "");
  refuse_process();
  EXPECT_EQ(kernels_.configure(renderer_), 0);
  EXPECT_STREQ(renderer_.error(), "");
  refuse_process();
  EXPECT_EQ(room_.configure(renderer_), 0);
  EXPECT_STREQ(renderer_.error(), "");
}

TEST_F(ConfiguredRenderer, ResetAndEachReconfigurationReturnToTheFreshOutput) {
  const std::vector<double> fresh = fresh_output(call_);
  EXPECT_EQ(call_.run(renderer_), fresh);
  // Configuring the kernels alone must also clear the room's memories, and configuring the room
  // alone must clear the filterbank history; otherwise the output could not return to the fresh
  // one.
  const std::vector<std::function<int32_t()>> restarts = {
      [this] { return tavr_binaural_renderer_reset(renderer_); },
      [this] { return kernels_.configure(renderer_); },
      [this] { return room_.configure(renderer_); },
  };
  for (const auto& restart : restarts) {
    EXPECT_NE(call_.run(renderer_), fresh);  // the histories are not silent now
    EXPECT_EQ(restart(), 0);
    // This run also leaves signal behind for the next restart to clear.
    EXPECT_EQ(call_.run(renderer_), fresh);
  }
}

TEST_F(ConfiguredRenderer, SecondKernelSetWithFewerEntriesUsesExactlyTheNewEntries) {
  kernel_set fewer = kernels_;
  // Five entries of four indices each, matching the five weights kept below.
  fewer.band_map_indices.resize(4 * 5);
  fewer.band_map_weights.resize(5);
  ASSERT_EQ(fewer.configure(renderer_), 0);
  // The reference has never seen the longer list, so an old entry still in use on the other side
  // would show as a difference.
  renderer reference;
  ASSERT_EQ(fewer.configure(reference), 0);
  ASSERT_EQ(room_.configure(reference), 0);
  const std::vector<double> out = call_.run(renderer_);
  EXPECT_EQ(out, call_.run(reference));
  // Guards the test itself: the dropped entries must have mattered to the output.
  EXPECT_NE(out, fresh_output(call_));
}

TEST_F(ConfiguredRenderer, ZeroInputAfterResetGivesExactZeros) {
  // Fills the histories, so the reset has something to clear.
  call_.run(renderer_);
  ASSERT_EQ(tavr_binaural_renderer_reset(renderer_), 0);
  call silent = call_;
  std::fill(silent.input.begin(), silent.input.end(), 0.0);
  // Three calls are 24 passes, which gives a remnant held in a delay time to come out.
  for (int i = 0; i < 3; ++i) {
    for (const double v : silent.run(renderer_)) ASSERT_EQ(v, 0.0);
  }
}

TEST_F(ConfiguredRenderer, ZeroGainStillAdvancesEveryHistory) {
  call silent_gain = call_;
  silent_gain.output_gain = 0.0;
  for (const double v : silent_gain.run(renderer_)) ASSERT_EQ(v, 0.0);
  renderer reference;
  ASSERT_EQ(kernels_.configure(reference), 0);
  ASSERT_EQ(room_.configure(reference), 0);
  // The reference plays the same first call at its ordinary gain. Equal second calls then show
  // that the gain scales the output without reaching the stored history.
  call_.run(reference);
  EXPECT_EQ(call_.run(renderer_), call_.run(reference));
}

}  // namespace
}  // namespace binaural_test
