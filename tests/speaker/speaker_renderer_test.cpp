// The speaker renderer through its exports: lifecycle, event timeline, ramps, LFE, validation
// and carry-over across calls.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "speaker/layout_table.h"
#include "speaker_test_support.h"

namespace {

using speaker_test::event;
using speaker_test::object_event;
using speaker_test::object_meta;
using speaker_test::speaker_handle;

// Drives the renderer through its C exports and checks the samples it writes. Many tests feed
// object 0 with a constant 1.0 at the left wall of 2.0, so output channel 0 reads back the gain in
// force and can be held against a closed form. Others run two handles on the same material and
// demand equal output: one call against several, null arrays against explicit defaults, a refused
// call against none. Gains and running ramps live in the handle and pass from call to call, so
// each case starts from a fresh handle.
constexpr uint32_t kStereo = 0x1;
// Prefilled into output buffers so that a frame the renderer did not write stands out from
// silence.
constexpr double kSentinel = -7.0;

// The step is the channel count: with 2 channels, channel 0 collects indices 0, 2, 4 and so on.
std::vector<double> channel_of(const std::vector<double>& out, int channels, int channel) {
  std::vector<double> values;
  for (std::size_t i = channel; i < out.size(); i += channels) values.push_back(out[i]);
  return values;
}

// On 2.0 an object at the left wall feeds output channel 0 with exactly its gain, so a
// constant 1.0 on object 0 shows the gain in force at every frame.
event left_gain_event(uint32_t offset, uint32_t ramp_duration, double gain) {
  // Position, region and elevation are fixed, so the gain is the sole thing that varies between
  // events made here. The other fourteen objects keep gain 0.
  return object_event(offset, ramp_duration, 0, object_meta{0, 0, 0, 0, 1, gain});
}

// The handle outlives each call to gains(), so a second call goes on from the gain and the ramp
// the first one left.
struct gain_probe {
  speaker_handle handle{kStereo};
  // Object 0's gain at every frame of one call.
  std::vector<double> gains(uint32_t samples, const std::vector<event>& events = {}) {
    // Object 0 is fed by input channel 1. Channel 0, which carries the LFE, stays at zero.
    const auto pcm = speaker_test::constant_pcm(samples, 1, 1.0f);
    return channel_of(handle.render(pcm, samples, events), 2, 0);
  }
};

// s + (m / 32) * (n - s) / L during the ramp, n from frame 32 L on.
double ramp_gain(double start, double target, int blocks, int m) {
  // Must come before the division: with blocks at 0 every frame returns here. From 0 to 1 over 2
  // blocks, frame 48 gives 1.5 * 0.5 = 0.75.
  if (m >= 32 * blocks) return target;
  return start + (m / 32.0) * ((target - start) / blocks);
}

// Covers unknown layout ids, calls on a null handle, and the error text of a new handle.
TEST(SpeakerLifecycle, HandlesAndTheirErrorTexts) {
  EXPECT_EQ(tavr_speaker_renderer_create(0x3), nullptr);
  EXPECT_EQ(tavr_speaker_renderer_create(-1), nullptr);
  EXPECT_STREQ(tavr_speaker_renderer_last_error(nullptr), "speaker renderer handle is null");
  EXPECT_EQ(tavr_speaker_renderer_reset(nullptr), -1);
  // There is no result to check; the call just has to return on null.
  tavr_speaker_renderer_destroy(nullptr);
  // Buffers large enough for one block of 32 frames, so the null handle is the one thing wrong
  // with the call below.
  float pcm[16 * 32] = {};
  double out[2 * 32] = {};
  EXPECT_EQ(tavr_speaker_renderer_process(nullptr, pcm, 32, 0, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, out),
            -1);
  // Every id in the layout table must create a handle, and a new handle's error text is an empty
  // string rather than null.
  for (const auto& layout : tavr::speaker::layout_table()) {
    speaker_handle handle(static_cast<int32_t>(layout.layout_id));
    ASSERT_NE(handle.get(), nullptr);
    const char* text = tavr_speaker_renderer_last_error(handle.get());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
  }
}

TEST(SpeakerLifecycle, ObjectsAreSilentUntilTheFirstEventAndAfterReset) {
  speaker_handle handle(0xa1f);
  const auto pcm = speaker_test::noise_pcm(256, 1);
  // Compares exactly: output channel 3 must be input channel 0 widened from float to double, and
  // the other eleven channels must be zero.
  auto expect_only_lfe = [&](const std::vector<double>& out) {
    for (std::size_t f = 0; f < 256; ++f) {
      for (int c = 0; c < 12; ++c) {
        const double expected = c == 3 ? static_cast<double>(pcm[f * 16]) : 0.0;
        ASSERT_EQ(out[f * 12 + c], expected) << "frame " << f << " channel " << c;
      }
    }
  };
  expect_only_lfe(handle.render(pcm, 256));
  // Offset and ramp length keep their default of 0, so the gains are in force from the first frame
  // and the reset has something to clear.
  event loud;
  for (auto& m : loud.objects) m = object_meta{12000, 9000, 20000, 0, 1, 0.8};
  handle.render(pcm, 256, {loud});
  // Leaves an error text behind on purpose, so that the empty text after the reset shows that the
  // reset cleared it.
  EXPECT_EQ(tavr_speaker_renderer_process(handle.get(), nullptr, 32, 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(tavr_speaker_renderer_reset(handle.get()), 0);
  EXPECT_STREQ(tavr_speaker_renderer_last_error(handle.get()), "");
  // The same samples fall silent again apart from the LFE, which they would not do if the gains of
  // the loud event had survived.
  expect_only_lfe(handle.render(pcm, 256));
}

// A tie goes to the earlier boundary, which matches (offset + 15) / 32 in whole numbers: 16 gives
// block 0, 17 gives block 1, 48 still block 1 and 49 block 2. From 113 on the result is block 4,
// which is the end of this 128-frame call.
TEST(SpeakerTimeline, EventsTakeEffectAtTheNearestBlockBoundary) {
  const uint32_t samples = 128;
  const struct {
    uint32_t offset;
    int first_frame;  // -1: from the next call
  } cases[] = {{0, 0},    {16, 0},   {17, 32},  {48, 32}, {49, 64},
               {112, 96}, {113, -1}, {127, -1}, {128, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    gain_probe probe;
    const auto gains = probe.gains(samples, {left_gain_event(c.offset, 0, 1.0)});
    // For an event that belongs to the next call the switch frame lies past the last one, so the
    // whole call is expected to be silent.
    const int from = c.first_frame < 0 ? static_cast<int>(samples) : c.first_frame;
    for (int f = 0; f < static_cast<int>(samples); ++f) {
      ASSERT_EQ(gains[f], f < from ? 0.0 : 1.0) << "frame " << f;
    }
    // With no new event the gain must be 1.0 from the first frame, which shows both that a late
    // event was held over and that an applied one persists.
    EXPECT_EQ(probe.gains(32), std::vector<double>(32, 1.0));
  }
}

// An empty call takes the event in but must not use up any of its ramp or write to out.
TEST(SpeakerTimeline, AnEventInACallOfZeroSamplesGlidesFromTheNextCall) {
  gain_probe probe;
  const event e = left_gain_event(0, 64, 1.0);
  // Built by hand so that the call can write into the small sentinel buffer below, which render()
  // would not expose.
  const speaker_test::event_arrays a({e});
  float pcm[16] = {};
  double out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  ASSERT_EQ(tavr_speaker_renderer_process(probe.handle.get(), pcm, 0, 1, a.offsets.data(),
                                          a.durations.data(), a.positions.data(), a.regions.data(),
                                          a.flags.data(), a.gains.data(), out),
            0);
  // A second empty call, now without metadata and with null arrays, must be accepted and must
  // leave the pending ramp where it is.
  ASSERT_EQ(tavr_speaker_renderer_process(probe.handle.get(), pcm, 0, 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, out),
            0);
  for (double v : out) EXPECT_EQ(v, kSentinel);
  // Duration 64 is two blocks, so the glide fills frames 0 to 63 and the third block sits on the
  // target. The steps are multiples of 1/64 and therefore exact.
  const auto gains = probe.gains(96);
  for (int t = 0; t < 32; ++t) {
    EXPECT_EQ(gains[t], t / 64.0);
    EXPECT_EQ(gains[32 + t], 0.5 + t / 64.0);
    EXPECT_EQ(gains[64 + t], 1.0);
  }
}

// Durations round as offsets do, with ties going down: 16 gives 0 blocks, 17 gives 1, 48 gives 1,
// 49 gives 2 and 100 gives 3.
TEST(SpeakerRamps, RampLengthIsTheDurationRoundedToBlocks) {
  const struct {
    uint32_t duration;
    int blocks;
  } cases[] = {{0, 0}, {16, 0}, {17, 1}, {48, 1}, {49, 2}, {100, 3}, {512, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    gain_probe probe;
    // 640 frames are 20 blocks, so even the 16-block ramp is followed by four blocks on its
    // target.
    const auto gains = probe.gains(640, {left_gain_event(0, c.duration, 1.0)});
    for (int m = 0; m < 640; ++m) {
      // A tolerance is needed because the three-block ramp has a step of 1/3, which a double
      // cannot hold exactly.
      ASSERT_NEAR(gains[m], ramp_gain(0.0, 1.0, c.blocks, m), 1e-12) << "frame " << m;
      if (m >= 32 * c.blocks) {
        // No rounding from the ramp may remain once it has ended.
        ASSERT_EQ(gains[m], 1.0) << "the ramp ends on its target";
      }
    }
  }
}

TEST(SpeakerRamps, TheLongestDurationGivesALongRampInsteadOfAJump) {
  gain_probe probe;
  // Rounding this duration by adding 15 in 32 bits would wrap to 14 and yield zero blocks, a jump.
  // The expected ramp has 2^27 blocks, so after one block the gain is 2^-27.
  const auto gains = probe.gains(64, {left_gain_event(0, 0xffffffffu, 1.0)});
  EXPECT_EQ(gains[0], 0.0);
  EXPECT_EQ(gains[32], std::ldexp(1.0, -27));  // one block of 2^27
}

// The threshold is bracketed from both sides: a change of 0.00009 is applied at once although the
// event asks for 512 frames, while a change of 0.0002 glides.
TEST(SpeakerRamps, ChangesBelowTheThresholdJump) {
  const struct {
    double target;
    bool glides;
  } cases[] = {{1.00009, false}, {0.99991, false}, {1.0002, true}, {0.9998, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    gain_probe probe;
    // Settles the gain at exactly 1.0 first, so the second event's change is the small difference
    // under test.
    probe.gains(32, {left_gain_event(0, 0, 1.0)});
    const auto gains = probe.gains(64, {left_gain_event(0, 512, c.target)});
    if (c.glides) {
      EXPECT_EQ(gains[0], 1.0);
      // Frame 63 lies in the second of 16 blocks. For target 1.0002 the step per block is
      // 0.0000125, and 63/32 of it gives about 1.0000246.
      EXPECT_NEAR(gains[63], ramp_gain(1.0, c.target, 16, 63), 1e-15);
    } else {
      EXPECT_EQ(gains[0], c.target);
      EXPECT_EQ(gains[63], c.target);
    }
  }
}

TEST(SpeakerRamps, ANewEventMidRampStartsFromThePartialGain) {
  gain_probe probe;
  // The first ramp climbs 0.25 per block over four blocks and is cut off after two, at 0.5. Its
  // target of 1.0 is dropped, and the second ramp falls by 0.25 per block to reach 0 at frame 128.
  const auto gains = probe.gains(192, {left_gain_event(0, 128, 1.0), left_gain_event(64, 64, 0.0)});
  for (int t = 0; t < 32; ++t) {
    EXPECT_EQ(gains[t], t / 128.0);
    EXPECT_EQ(gains[32 + t], 0.25 + t / 128.0);
    EXPECT_EQ(gains[64 + t], 0.5 - t / 128.0);  // from 0.5 towards 0 over two blocks
    EXPECT_EQ(gains[96 + t], 0.25 - t / 128.0);
    EXPECT_EQ(gains[128 + t], 0.0);
  }
}

// Offsets 0 and 16 both round to block 0. If the first event jumps, the second glides down from
// 1.0 to 0.5; if the first merely starts a ramp, no frame has passed and the second glides up from
// 0.0. At frame 32 that gives 0.75 against 0.25.
TEST(SpeakerRamps, TwoEventsInOneBlockApplyInArrayOrder) {
  const struct {
    const char* name;
    uint32_t first_duration;
    double start;  // the gain the second event's ramp starts from
  } cases[] = {{"first jumps", 0, 1.0}, {"first starts a ramp", 64, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gain_probe probe;
    const auto gains =
        probe.gains(128, {left_gain_event(0, c.first_duration, 1.0), left_gain_event(16, 64, 0.5)});
    for (int m = 0; m < 128; ++m) {
      ASSERT_EQ(gains[m], ramp_gain(c.start, 0.5, 2, m)) << "frame " << m;
    }
  }
}

// All fifteen objects play at unit gain, so a leak from them into channel 3, or any scaling of the
// LFE, breaks the exact comparison.
TEST(SpeakerMix, LfeIsCopiedToOutputChannelThreeOfEveryLayoutThatHasOne) {
  const uint32_t samples = 256;
  const auto pcm = speaker_test::noise_pcm(samples, 3);
  event busy;
  for (int j = 0; j < 15; ++j)
    busy.objects[j] = object_meta{uint16_t(j * 2000), 16000, 9000, 0, 1, 1.0};
  for (const auto& layout : tavr::speaker::layout_table()) {
    SCOPED_TRACE(layout.layout_id);
    speaker_handle handle(static_cast<int32_t>(layout.layout_id));
    const int channels = handle.channels();
    const auto out = handle.render(pcm, samples, {busy});
    // The busy objects would fill both stereo channels, so a fresh handle without events is used.
    // Its objects are silent, which leaves the LFE as the one possible source of sound.
    if (layout.layout_id == kStereo) {
      speaker_handle quiet(kStereo);
      for (double v : quiet.render(pcm, samples)) ASSERT_EQ(v, 0.0) << "the LFE is not heard";
      continue;
    }
    for (uint32_t f = 0; f < samples; ++f) {
      ASSERT_EQ(out[f * channels + 3], static_cast<double>(pcm[f * 16]));
    }
  }
}

// One handle gets the defaults spelled out and the other gets null pointers for regions, flags and
// gains; the outputs must be identical.
TEST(SpeakerMix, MissingOptionalArraysMeanRegionZeroElevationOnAndUnitGain) {
  const uint32_t samples = 256;
  const auto pcm = speaker_test::noise_pcm(samples, 4);
  std::vector<event> events(2);
  // Offset 100 rounds to frame 96 and duration 200 to six blocks, so the second event is still
  // gliding when the 256 frames end.
  events[1].offset = 100;
  events[1].ramp_duration = 200;
  for (int j = 0; j < 15; ++j) {
    events[0].objects[j] = object_meta{uint16_t(j * 2100), uint16_t(j * 1500), 30000, 0, 1, 1.0};
    events[1].objects[j] = object_meta{uint16_t(32767 - j * 2100), 4000, 12000, 0, 1, 1.0};
  }
  speaker_handle with_arrays(0xe9f), without(0xe9f);
  const auto expected = with_arrays.render(pcm, samples, events);
  const speaker_test::event_arrays a(events);
  std::vector<double> out(expected.size(), kSentinel);
  // Calls the export directly because speaker_handle::process passes all the arrays.
  ASSERT_EQ(tavr_speaker_renderer_process(without.get(), pcm.data(), samples, a.count(),
                                          a.offsets.data(), a.durations.data(), a.positions.data(),
                                          nullptr, nullptr, nullptr, out.data()),
            0);
  EXPECT_EQ(out, expected);
}

// A varied stream: every object moves, with regions, elevation, gains and ramp lengths mixed.
std::vector<event> varied_events(uint32_t samples, uint32_t seed) {
  // A fixed seed keeps the stream the same from run to run.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> q15(0, 32767), region(0, 6), coin(0, 1);
  std::uniform_real_distribution<double> gain(0.0, 1.5);
  // As ramps these are 0, 0, 1, 16 and 94 blocks. The longest outlasts several of the calls the
  // stream is split into.
  const uint32_t durations[] = {0, 10, 40, 512, 3000};
  // Chosen around block and call edges: 17 and 31 round up to frame 32, 1009 rounds up to 1024,
  // 1024 occurs twice, and the last one rounds to the end of the stream.
  std::vector<uint32_t> offsets = {0, 16, 17, 31, 479, 480, 1009, 1024, 1024, 2000, samples - 15};
  for (int i = 0; i < 20; ++i)
    offsets.push_back(std::uniform_int_distribution<uint32_t>(0, samples)(random));
  // The renderer refuses offsets that decrease; equal ones are allowed.
  std::sort(offsets.begin(), offsets.end());
  std::vector<event> events;
  for (uint32_t offset : offsets) {
    event e;
    e.offset = offset;
    e.ramp_duration = durations[std::uniform_int_distribution<int>(0, 4)(random)];
    for (auto& m : e.objects) {
      // Braces evaluate their contents from left to right, so the random draws reach the fields in
      // a fixed order.
      m = object_meta{uint16_t(q15(random)),   uint16_t(q15(random)), uint16_t(q15(random)),
                      uint8_t(region(random)), uint8_t(coin(random)), gain(random)};
    }
    events.push_back(e);
  }
  return events;
}

TEST(SpeakerStream, SplittingAStreamIntoCallsDoesNotChangeTheOutput) {
  const uint32_t samples = 4096;
  // The lengths add up to 4096 and include an empty call at the very start and another in
  // mid-stream.
  const uint32_t call_lengths[] = {0, 32, 480, 0, 512, 64, 1024, 1984};
  for (uint32_t layout_id : {0xe9fu, 0xfu}) {
    SCOPED_TRACE(layout_id);
    const auto pcm = speaker_test::noise_pcm(samples, 7);
    const auto events = varied_events(samples, 8);
    // Two handles, because each has to build up its own history from the first frame.
    speaker_handle whole(static_cast<int32_t>(layout_id)), split(static_cast<int32_t>(layout_id));
    const int channels = whole.channels();
    const auto expected = whole.render(pcm, samples, events);

    std::vector<double> joined;
    uint32_t start = 0;
    std::size_t next = 0;
    for (uint32_t length : call_lengths) {
      std::vector<event> local;
      // An event on the boundary between two calls may go to either; it goes to the first.
      while (next < events.size() && events[next].offset <= start + length) {
        local.push_back(events[next++]);
        // Makes the offset relative to this call. It cannot wrap, as events at or before start
        // went to an earlier call. In the call starting at 512, offset 1009 becomes 497 and still
        // rounds to the call's end, frame 1024 of the stream.
        local.back().offset -= start;
      }
      const std::vector<float> part(pcm.begin() + start * 16, pcm.begin() + (start + length) * 16);
      // An empty vector may return a null data(), so an empty call is given one spare element to
      // point at. That element is not joined to the result.
      std::vector<double> out(std::max<std::size_t>(1, std::size_t(length) * channels), kSentinel);
      ASSERT_EQ(split.process(part.empty() ? pcm.data() : part.data(), length, local, out.data()),
                0);
      joined.insert(joined.end(), out.begin(), out.begin() + std::size_t(length) * channels);
      start += length;
    }
    // These two checks make sure that the split run covered every frame and handed over every
    // event before the outputs are compared.
    ASSERT_EQ(start, samples);
    ASSERT_EQ(next, events.size());
    EXPECT_EQ(joined, expected);
  }
}

// One process call whose arrays a test can break one at a time.
struct call_arrays {
  static constexpr uint32_t kSamples = 64;
  std::vector<float> pcm = speaker_test::noise_pcm(kSamples, 11);
  std::vector<double> out = std::vector<double>(kSamples * 16, kSentinel);
  speaker_test::event_arrays a{three_events()};
  // The pointers refer to this object's own vectors and rely on being declared after them. A copy
  // would still point into the original, so make a new object instead of copying one.
  const float* pcm_ptr = pcm.data();
  uint32_t sample_count = kSamples;
  uint32_t metadata_count = 3;
  const uint32_t* offsets = a.offsets.data();
  const uint32_t* durations = a.durations.data();
  const uint16_t* positions = a.positions.data();
  const uint8_t* regions = a.regions.data();
  const uint8_t* flags = a.flags.data();
  const double* gains = a.gains.data();
  double* out_ptr = out.data();

  static std::vector<event> three_events() {
    std::vector<event> events(3);
    // The last offset equals the sample count, the largest that is accepted, and belongs to the
    // next call.
    const uint32_t offsets[] = {0, 20, kSamples};
    for (int e = 0; e < 3; ++e) {
      events[e].offset = offsets[e];
      events[e].ramp_duration = 300;
      for (int j = 0; j < 15; ++j) {
        events[e].objects[j] =
            object_meta{uint16_t(j * 2000 + e), uint16_t(30000 - j * 1000), 32767, 1, 1, 0.9};
      }
    }
    return events;
  }
  // Events come first, then objects, then axes: event 1, object 4, axis 0 is element (15 + 4) * 3
  // = 57.
  uint16_t& coordinate(int e, int j, int axis) { return a.positions[(e * 15 + j) * 3 + axis]; }
  uint8_t& region(int e, int j) { return a.regions[e * 15 + j]; }
  double& gain(int e, int j) { return a.gains[e * 15 + j]; }

  // Passes the pointers and counts as they stand, so a case can null one of them or edit the
  // vectors behind them.
  int32_t run(tavr_speaker_renderer handle) {
    return tavr_speaker_renderer_process(handle, pcm_ptr, sample_count, metadata_count, offsets,
                                         durations, positions, regions, flags, gains, out_ptr);
  }
};

constexpr double kInf = std::numeric_limits<double>::infinity();

// One way to break a valid call and the error text it must give. The lambdas capture nothing, so a
// plain function pointer can hold them.
struct refusal {
  const char* name;
  void (*spoil)(call_arrays&);
  const char* message;
};

// Cases that break two rules pin the order of the checks: PCM pointers, sample count, metadata
// pointers, then event by event. Within an event the offset comes before the objects, and within
// an object the region, then the gain, then the coordinates.
const refusal kRefusals[] = {
    {"null pcm before a bad sample count",
     [](call_arrays& c) {
       c.pcm_ptr = nullptr;
       c.sample_count = 33;
     },
     "null PCM pointer passed to tavr_speaker_renderer_process"},
    {"null out", [](call_arrays& c) { c.out_ptr = nullptr; },
     "null PCM pointer passed to tavr_speaker_renderer_process"},
    {"sample count before null metadata",
     [](call_arrays& c) {
       c.sample_count = 48;
       c.offsets = nullptr;
     },
     "sample_count must be a multiple of 32"},
    {"null offsets", [](call_arrays& c) { c.offsets = nullptr; },
     "metadata arrays are null while metadata_count is nonzero"},
    {"null durations", [](call_arrays& c) { c.durations = nullptr; },
     "metadata arrays are null while metadata_count is nonzero"},
    {"null positions", [](call_arrays& c) { c.positions = nullptr; },
     "metadata arrays are null while metadata_count is nonzero"},
    {"offset past the call", [](call_arrays& c) { c.a.offsets[2] = 65; },
     "metadata offset exceeds sample_count"},
    {"decreasing offset", [](call_arrays& c) { c.a.offsets[2] = 19; },
     "metadata offsets must be nondecreasing"},
    {"an earlier event's object decides",
     [](call_arrays& c) {
       // Offsets 20 and then 10 decrease at event 2, but event 1's last object is examined before
       // that and decides the message.
       c.a.offsets[2] = 10;
       c.region(1, 14) = 7;
     },
     "region index is above 6"},
    {"an event's offset before its objects",
     [](call_arrays& c) {
       c.a.offsets[1] = 65;
       c.region(1, 0) = 7;
     },
     "metadata offset exceeds sample_count"},
    {"the first object decides",
     [](call_arrays& c) {
       // Object 3 comes before object 5, so its coordinate is reported even though regions rank
       // first within a single object.
       c.coordinate(0, 3, 1) = 32768;
       c.region(0, 5) = 7;
     },
     "Q15 object coordinate is above 32767"},
    {"region before gain before coordinates",
     [](call_arrays& c) {
       c.region(1, 4) = 7;
       c.gain(1, 4) = kInf;
       c.coordinate(1, 4, 0) = 40000;
     },
     "region index is above 6"},
    {"gain before coordinates",
     [](call_arrays& c) {
       c.gain(1, 4) = -kInf;
       c.coordinate(1, 4, 0) = 40000;
     },
     "object gain is not finite"},
    {"gain NaN", [](call_arrays& c) { c.gain(2, 14) = std::nan(""); }, "object gain is not finite"},
    {"x", [](call_arrays& c) { c.coordinate(2, 0, 0) = 65535; },
     "Q15 object coordinate is above 32767"},
    {"z", [](call_arrays& c) { c.coordinate(2, 14, 2) = 32768; },
     "Q15 object coordinate is above 32767"},
};

// A handle with gains set and a long ramp still running, so that a refused call has state to spoil.
void warm_up(speaker_handle& handle) {
  event e;
  // About 156 blocks, of which this function renders two, so the ramp is still running in the
  // calls that follow.
  e.ramp_duration = 5000;
  for (int j = 0; j < 15; ++j)
    e.objects[j] = object_meta{uint16_t(j * 2300), 8000, 16000, 0, 1, 0.7};
  handle.render(speaker_test::noise_pcm(64, 12), 64, {e});
}

TEST(SpeakerValidation, TheFirstFailingCheckDecidesAndNothingChanges) {
  for (const refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    // Both handles get the same warm-up; one then suffers the refused call and the other does not.
    speaker_handle refused(0xe9f), untouched(0xe9f);
    warm_up(refused);
    warm_up(untouched);
    call_arrays spoiled;
    r.spoil(spoiled);
    EXPECT_EQ(spoiled.run(refused.get()), -1);
    EXPECT_STREQ(tavr_speaker_renderer_last_error(refused.get()), r.message);
    for (double v : spoiled.out) ASSERT_EQ(v, kSentinel) << "out is untouched";

    // The same valid call on both handles would differ if the refusal had moved a gain, a ramp or
    // a pending event. Success must also clear the error text.
    call_arrays good_for_refused, good_for_untouched;
    ASSERT_EQ(good_for_refused.run(refused.get()), 0);
    EXPECT_STREQ(tavr_speaker_renderer_last_error(refused.get()), "");
    ASSERT_EQ(good_for_untouched.run(untouched.get()), 0);
    EXPECT_EQ(good_for_refused.out, good_for_untouched.out);
  }
}

// Holds the far edge of each check: the top coordinate and region, the largest and the smallest
// positive gain, and a negative one. Acceptance is what counts here, so the samples are not
// examined.
TEST(SpeakerValidation, BoundaryValuesAreAccepted) {
  speaker_handle handle(0xe9f);
  call_arrays c;
  c.coordinate(0, 0, 0) = 32767;
  c.coordinate(1, 2, 2) = 32767;
  c.gain(0, 1) = DBL_MAX;
  c.gain(1, 2) = std::numeric_limits<double>::denorm_min();
  c.gain(2, 3) = -1.0;
  c.region(0, 0) = 6;
  EXPECT_EQ(c.run(handle.get()), 0) << tavr_speaker_renderer_last_error(handle.get());

  call_arrays without_metadata;
  // With a count of 0 the metadata pointers are not required, so all of them may be null.
  without_metadata.metadata_count = 0;
  without_metadata.offsets = nullptr;
  without_metadata.durations = nullptr;
  without_metadata.positions = nullptr;
  without_metadata.regions = nullptr;
  without_metadata.flags = nullptr;
  without_metadata.gains = nullptr;
  EXPECT_EQ(without_metadata.run(handle.get()), 0);
}

}  // namespace
