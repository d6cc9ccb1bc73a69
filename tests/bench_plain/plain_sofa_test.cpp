// The plain SOFA renderer of the benchmarks against the library, call by call,
// bit for bit: the speed ratio compares two implementations of one behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "plain_sofa.h"
#include "sofa_workload.h"
#include "tavrine_core.h"

namespace {

using tavr_plain::plain_sofa_renderer;
using tavr_plain::sofa_workload;

constexpr int kSources = sofa_workload::kSources;

// One source update, applied to both renderers alike.
struct source_update {
  int32_t source;
  double position[3];
  uint32_t distance_mode;
  double gain;
  int32_t active, lfe, smooth;
};

// One step of a script: the updates are applied in order, then one process call is made. Without
// input the renderers get a null pointer, which stands for silence.
struct call {
  std::vector<source_update> updates;
  uint32_t frames;
  bool with_input;
  double output_gain;
};

// The benchmark's calls: every source placed at once, then before each call
// all of them moved, a rotating quarter of them smoothly.
std::vector<call> moving_sources(int calls) {
  std::vector<call> script;
  call first{{}, sofa_workload::kCallFrames, true, 1.0};
  for (int32_t s = 0; s < kSources; ++s) {
    source_update u{s, {}, 1, 0.7, 1, 0, 0};
    sofa_workload::source_position(s, 0.0, u.position);
    first.updates.push_back(u);
  }
  script.push_back(first);
  int32_t quarter = 0;
  for (int c = 1; c < calls; ++c) {
    call next{{}, sofa_workload::kCallFrames, true, 1.0};
    for (int32_t s = 0; s < kSources; ++s) {
      // Adding kSources keeps the remainder from going negative. With 16 sources and quarter at
      // 12, source 0 gives (0 - 12 + 16) % 16 = 4 and is not smooth, while sources 12 to 15 give 0
      // to 3 and are.
      const bool smooth = (s - quarter + kSources) % kSources < kSources / 4;
      source_update u{s, {}, 1, 0.7, 1, 0, smooth ? 1 : 0};
      sofa_workload::source_position(s, 0.02 * c, u.position);
      next.updates.push_back(u);
    }
    quarter = (quarter + kSources / 4) % kSources;
    script.push_back(next);
  }
  return script;
}

// Every call length, silence, every distance mode, an LFE source, a muted
// one, a source at the listener, a crossfade cut short by the next update,
// and an output gain.
std::vector<call> varied_updates() {
  std::vector<call> script;
  call first{{}, 192, true, 1.0};
  for (int32_t s = 0; s < kSources; ++s) {
    source_update u{s, {}, static_cast<uint32_t>(s % 3), 0.5 + 0.05 * s, 1, 0, 1};
    sofa_workload::source_position(s, 0.3, u.position);
    first.updates.push_back(u);
  }
  // These changes come after the loop because it has already filled in every source. Source 5
  // stays muted until c = 2 and source 7 at the listener until c = 1, when the loop below first
  // updates them.
  first.updates[3].lfe = 1;
  first.updates[5].active = 0;
  first.updates[7].position[0] = first.updates[7].position[1] = first.updates[7].position[2] = 0.0;
  script.push_back(first);
  const uint32_t lengths[] = {512, 64, 320, 512, 128, 448, 512, 512};
  for (int c = 0; c < 8; ++c) {
    call next{{}, lengths[c], c != 3, c == 5 ? 0.5 : 1.0};
    // Only every third source is updated, from a start that moves with c: 0, 3, 6 and so on at c =
    // 0, then 1, 4, 7 at c = 1. The others keep what they were last given.
    for (int32_t s = c % 4; s < kSources; s += 3) {
      source_update u{s, {}, static_cast<uint32_t>((s + c) % 3), 0.8, 1, s == 3 ? 1 : 0, (s + c) % 2};
      sofa_workload::source_position(s, 0.4 * c, u.position);
      // Stretches one axis by 1, 1.5 or 2, so the distance changes along with the direction.
      u.position[1] *= 1.0 + 0.5 * (c % 3);
      next.updates.push_back(u);
      // Source 9 is reached at c = 0, 3, 4 and 7. The flag (9 + c) % 2 makes the repeated update
      // smooth at 0 and 4 and immediate at 3 and 7.
      if (s == 9) next.updates.push_back(u);  // two smooth updates with no block between
    }
    script.push_back(next);
  }
  return script;
}

struct sofa_case {
  const char* name;
  bool room;
  std::vector<call> script;
};

TEST(PlainSofaRenderer, GivesTheLibrarysBits) {
  const sofa_workload workload;
  // Every call with input reads this buffer from its start, so it must cover the longest call in
  // the scripts.
  const std::vector<double> noise = sofa_workload::noise_input();
  const sofa_case cases[] = {
      {"16 moving sources, reflections and late part", true, moving_sources(8)},
      {"16 moving sources, direct path", false, moving_sources(4)},
      {"varied updates and call lengths", true, varied_updates()},
  };
  for (const sofa_case& c : cases) {
    SCOPED_TRACE(c.name);
    tavr_sofa_binaural library = tavr_sofa_binaural_create();
    ASSERT_NE(library, nullptr);
    auto plain = std::make_unique<plain_sofa_renderer>();
    workload.configure(library, c.room);
    workload.configure(*plain, c.room);
    // Two interleaved ears per frame. No call in a script may yield more than kCallFrames frames,
    // or both buffers would overflow.
    std::vector<double> expected(2 * sofa_workload::kCallFrames);
    std::vector<double> actual(2 * sofa_workload::kCallFrames);
    int written_in_all = 0;
    for (std::size_t n = 0; n < c.script.size(); ++n) {
      const call& k = c.script[n];
      for (const source_update& u : k.updates) {
        // Each update goes to both renderers before the next one, so they see the same sequence,
        // repeated updates included.
        ASSERT_EQ(tavr_sofa_binaural_set_source(library, u.source, u.position, u.distance_mode,
                                                u.gain, u.active, u.lfe, u.smooth),
                  0);
        plain->set_source(u.source, u.position, u.distance_mode, u.gain, u.active, u.lfe, u.smooth);
      }
      const double* input = k.with_input ? noise.data() : nullptr;
      // A negative result is an error; otherwise it is the number of frames written. The plain
      // renderer must return the same count, and only that part of the buffers is compared.
      const int32_t written =
          tavr_sofa_binaural_process(library, input, k.frames, k.output_gain, expected.data());
      ASSERT_GE(written, 0) << tavr_sofa_binaural_last_error(library);
      ASSERT_EQ(plain->process(input, k.frames, k.output_gain, actual.data()), written);
      written_in_all += written;
      // Index 5, for example, is reported as frame 2, ear 1.
      for (int i = 0; i < 2 * written; ++i) {
        if (std::memcmp(&expected[i], &actual[i], sizeof(double)) != 0) {
          FAIL() << "call " << n << ", frame " << i / 2 << ", ear " << i % 2 << ": library "
                 << expected[i] << ", plain " << actual[i] << ", difference "
                 << expected[i] - actual[i];
        }
      }
    }
    // Guards against an empty pass: if both sides kept returning 0 frames, nothing would have been
    // compared.
    EXPECT_GT(written_in_all, 1000);
    tavr_sofa_binaural_destroy(library);
  }
}

}  // namespace
