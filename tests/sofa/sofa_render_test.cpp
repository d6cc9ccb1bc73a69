// Process and finish: validation, latency, whole-stream equalities, path
// rendering with crossfades, the reverberation send and the late reverberator.
#include <cmath>
#include <cstring>
#include <limits>

#include "frame/processor_features.h"
#include "sofa/render_pass.h"
#include "sofa_test_support.h"

namespace sofa_test {
namespace {

using tavr::sofa::sofa_engine;
using tavr::sofa::sofa_path;

// Pushes audio through process and finish and checks the output and the engine state they leave.
// Input is interleaved over 16 sources and output over two ears; calls take 64 to 512 frames in
// steps of 64. The first 961 output frames are dropped, so the return value tells how many frames
// were written. Some tests compare whole streams for exact equality, others set histories, paths
// or send gains in the engine by hand and run a single rendering stage. Such hand-made source
// state has to come after configure(), which forgets sources.
const char* const kAlignmentMessage = "sofa binaural process requires 64-sample alignment";
const char* const kFinishMessage = "invalid sofa binaural finish request";

std::vector<double> noise_input(uint64_t seed, int frames) {
  std::mt19937_64 rng(seed);
  return random_values(rng, static_cast<std::size_t>(frames) * 16, 1.0);
}

// A handle with dense random kernels and field, a room with reflections and
// late reverberation, and a few placed sources.
class SofaRender : public sofa_fixture {
 protected:
  // Changes the data sets without applying them, so a test can still edit the room or field before
  // configure() or make_scene().
  void SetUp() override {
    sofa_fixture::SetUp();
    kernels = random_kernels(11);
    field = random_field(12);
  }
  // The caller owns the new handle and must destroy it. The vector choice is set before any
  // configuration, and sources come last because a configuration forgets them. The checks are
  // EXPECT because ASSERT needs a function that returns void.
  tavr_sofa_binaural make_scene(bool wide_vectors = tavr::processor_has_avx2()) {
    tavr_sofa_binaural h = tavr_sofa_binaural_create();
    engine_of(h).wide_vectors = wide_vectors;
    EXPECT_EQ(kernels.apply(h), 0);
    EXPECT_EQ(field.apply(h), 0);
    EXPECT_EQ(room.apply(h), 0);
    place_sources(h, 0);
    return h;
  }
  // Places sources 0, 3, 6, 9, 12 and 15. A nonzero smooth also shifts the angle of the x position
  // by 0.3, so the update really moves them: source 0 goes from x = 2.0 to about 1.91.
  static void place_sources(tavr_sofa_binaural h, int32_t smooth) {
    for (int32_t s = 0; s < 16; s += 3) {
      const double position[3] = {std::cos(s + 0.3 * smooth) * 2.0, std::sin(s) * 1.5, 0.2 * s - 1.0};
      EXPECT_EQ(tavr_sofa_binaural_set_source(h, s, position, s % 3, 0.5 + 0.1 * s, 1, s == 0, smooth), 0);
    }
  }
  // Renders `input` in calls of `frames`, gathering what the calls return.
  static std::vector<double> render(tavr_sofa_binaural h, const std::vector<double>& input,
                                    uint32_t frames) {
    std::vector<double> out;
    std::vector<double> buffer(2 * frames);
    // The step is counted in values, 16 per frame, and leftover input shorter than one call is not
    // rendered.
    for (std::size_t start = 0; start + frames * 16 <= input.size(); start += frames * 16) {
      const int32_t written = tavr_sofa_binaural_process(h, input.data() + start, frames, 1.0, buffer.data());
      EXPECT_GE(written, 0);
      // Just the frames reported as written are kept, so the dropped latency frames leave no gap
      // in the joined stream.
      out.insert(out.end(), buffer.begin(), buffer.begin() + 2 * written);
    }
    return out;
  }
};

TEST_F(SofaRender, ValidationOrderAndMessages) {
  std::vector<double> out(2 * 1024);
  ASSERT_EQ(kernels.apply(handle), 0);
  ASSERT_EQ(field.apply(handle), 0);
  EXPECT_EQ(tavr_sofa_binaural_process(nullptr, nullptr, 64, 1.0, out.data()), -1);
  EXPECT_EQ(tavr_sofa_binaural_finish(nullptr, 64, out.data(), 64), -1);
  // 65 frames is wrong too, yet the text names the missing configuration: that is checked before
  // the arguments.
  EXPECT_EQ(tavr_sofa_binaural_process(handle, nullptr, 65, 1.0, out.data()), -1);
  EXPECT_EQ(last_error(), "sofa binaural renderer is not configured");
  EXPECT_EQ(tavr_sofa_binaural_finish(handle, 0, nullptr, 0), -1);
  EXPECT_EQ(last_error(), "sofa binaural renderer is not configured");
  ASSERT_EQ(room.apply(handle), 0);

  // Zero and uneven lengths fail, and so does 576, which is 9 * 64 but longer than the 512-frame
  // limit.
  for (uint32_t frames : {0u, 65u, 576u, 520u, 1u}) {
    EXPECT_EQ(tavr_sofa_binaural_process(handle, nullptr, frames, 1.0, out.data()), -1) << frames;
    EXPECT_EQ(last_error(), kAlignmentMessage);
    EXPECT_EQ(tavr_sofa_binaural_finish(handle, frames, out.data(), 1024), -1) << frames;
    EXPECT_EQ(last_error(), kFinishMessage);
  }
  EXPECT_EQ(tavr_sofa_binaural_process(handle, nullptr, 64, 1.0, nullptr), -1);
  EXPECT_EQ(last_error(), kAlignmentMessage);
  EXPECT_EQ(tavr_sofa_binaural_finish(handle, 128, nullptr, 128), -1);
  // The capacity must cover the 128 frames asked for, even though latency would leave none to
  // write.
  EXPECT_EQ(tavr_sofa_binaural_finish(handle, 128, out.data(), 127), -1);
  EXPECT_EQ(last_error(), kFinishMessage);
  EXPECT_EQ(engine().latency_remaining, 961u);  // refused calls moved nothing
  EXPECT_EQ(engine().blocks_processed, 0u);

  EXPECT_EQ(tavr_sofa_binaural_finish(handle, 128, out.data(), 128), 0);
  EXPECT_EQ(last_error(), kFinishMessage);  // success leaves the text
  EXPECT_EQ(engine().samples_processed, 128u);
}

TEST_F(SofaRender, LatencyOfSmallCalls) {
  configure();
  std::vector<double> out(128);
  // 15 calls of 64 make 960 frames, one short of the latency. The 16th call drops its first frame
  // and returns 63, and the next returns all 64.
  for (int call = 0; call < 15; ++call) {
    EXPECT_EQ(tavr_sofa_binaural_process(handle, nullptr, 64, 1.0, out.data()), 0) << call;
  }
  EXPECT_EQ(tavr_sofa_binaural_process(handle, nullptr, 64, 1.0, out.data()), 63);
  EXPECT_EQ(tavr_sofa_binaural_process(handle, nullptr, 64, 1.0, out.data()), 64);
  EXPECT_EQ(engine().samples_processed, 17u * 64u);
  EXPECT_EQ(engine().blocks_processed, 17u);
  ASSERT_EQ(tavr_sofa_binaural_reset(handle), 0);
  // The reset restored the latency, so these 512 frames are dropped again.
  EXPECT_EQ(tavr_sofa_binaural_finish(handle, 512, out.data() , 512), 0);
}

TEST_F(SofaRender, LatencyOfLargeCallsDropsTheFirst961Frames) {
  tavr_sofa_binaural h = make_scene();
  const std::vector<double> input = noise_input(1, 1024);
  // The buffer is marked with a fixed value, so a call that returns 0 can be seen to leave it
  // alone.
  std::vector<double> out(1024, -7.0);
  EXPECT_EQ(tavr_sofa_binaural_process(h, input.data(), 512, 1.0, out.data()), 0);
  EXPECT_EQ(out[0], -7.0);  // nothing written
  EXPECT_EQ(tavr_sofa_binaural_process(h, input.data() + 512 * 16, 512, 1.0, out.data()), 63);
  const auto& staging = engine_of(h).scratch.staging;
  bool any_signal = false;
  // The first call used up 512 of the 961 latency frames, so the second drops 449 more; its 63
  // written frames are the end of the staging buffer, from 449 to 511.
  for (int n = 0; n < 63; ++n) {
    EXPECT_EQ(out[2 * n], staging[449 + n][0]);
    EXPECT_EQ(out[2 * n + 1], staging[449 + n][1]);
    any_signal = any_signal || out[2 * n] != 0.0;
  }
  EXPECT_TRUE(any_signal);
  tavr_sofa_binaural_destroy(h);
}

TEST_F(SofaRender, OneLargeCallEqualsEightSmallOnes) {
  // Two separate engines take the same input. Equality is exact, so the result may not depend on
  // how blocks are grouped into calls: ring position, histories and late lines must carry over
  // alike.
  tavr_sofa_binaural large = make_scene();
  tavr_sofa_binaural small = make_scene();
  const std::vector<double> input = noise_input(2, 4 * 512);
  const std::vector<double> a = render(large, input, 512);
  const std::vector<double> b = render(small, input, 64);
  ASSERT_EQ(a.size(), 2u * (4 * 512 - 961));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_TRUE(a == b);
  bool filter_bank_signal = false;  // not only the late part
  for (double v : engine_of(large).scratch.synthesis[7].sample[1]) filter_bank_signal |= v != 0.0;
  EXPECT_TRUE(filter_bank_signal);
  tavr_sofa_binaural_destroy(large);
  tavr_sofa_binaural_destroy(small);
}

TEST_F(SofaRender, WideAndPortableStreamsAgree) {
  if (!tavr::processor_has_avx2()) GTEST_SKIP() << "no avx2 on this processor";
  tavr_sofa_binaural wide = make_scene(true);
  tavr_sofa_binaural portable = make_scene(false);
  const std::vector<double> input = noise_input(8, 3 * 512);
  std::vector<double> a = render(wide, input, 512);
  std::vector<double> b = render(portable, input, 512);
  // The second round continues on the same handles after smooth updates and with calls of 256
  // frames, so crossfades and another call length are compared too, not just steady paths.
  place_sources(wide, 1);
  place_sources(portable, 1);
  const std::vector<double> a2 = render(wide, input, 256);
  const std::vector<double> b2 = render(portable, input, 256);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a2 == b2);
  tavr_sofa_binaural_destroy(wide);
  tavr_sofa_binaural_destroy(portable);
}

TEST_F(SofaRender, NullInputEqualsFinishAndZeroGainStillAdvances) {
  tavr_sofa_binaural a = make_scene();
  tavr_sofa_binaural b = make_scene();
  const std::vector<double> input = noise_input(3, 1536);
  std::vector<double> out_a(1024), out_b(1024);
  // Identical histories, then silence through either export.
  ASSERT_EQ(tavr_sofa_binaural_process(a, input.data(), 512, 1.0, out_a.data()), 0);
  // Gain 0 silences the output alone: the input must still enter the histories and the late
  // reverberator, or the tails compared below would differ.
  ASSERT_EQ(tavr_sofa_binaural_process(b, input.data(), 512, 0.0, out_b.data()), 0);
  place_sources(a, 1);  // smooth updates: crossfades and send ramps run
  place_sources(b, 1);
  ASSERT_EQ(tavr_sofa_binaural_process(a, input.data() + 512 * 16, 512, 1.0, out_a.data()), 63);
  ASSERT_EQ(tavr_sofa_binaural_process(b, input.data() + 512 * 16, 512, 0.0, out_b.data()), 63);
  for (int i = 0; i < 126; ++i) EXPECT_EQ(out_b[i], 0.0);
  // Both handles now play out their tails at full level; finish takes no gain and so matches
  // process with null input and gain 1.0.
  EXPECT_EQ(tavr_sofa_binaural_process(a, nullptr, 512, 1.0, out_a.data()), 512);
  EXPECT_EQ(tavr_sofa_binaural_finish(b, 512, out_b.data(), 512), 512);
  EXPECT_TRUE(out_a == out_b);
  bool any_signal = false;
  for (double v : out_a) any_signal = any_signal || v != 0.0;
  EXPECT_TRUE(any_signal);
  tavr_sofa_binaural_destroy(a);
  tavr_sofa_binaural_destroy(b);
}

TEST_F(SofaRender, UntouchedSourcesGiveExactZeros) {
  configure();  // random kernels and field, late reverb on, no set_source
  const std::vector<double> input = noise_input(4, 2048);
  const std::vector<double> out = render(handle, input, 512);
  ASSERT_EQ(out.size(), 2u * (2048 - 961));
  // Without placed sources there is no path to render and nothing is sent to the late
  // reverberator, so the noise must not leak through, not even as a rounding residue.
  for (double v : out) ASSERT_EQ(v, 0.0);
}

TEST_F(SofaRender, ClampedDelaysRenderInsideTheRing) {
  // The maximum of -300 gives ceil(-4.6875) = -4 extra blocks, a ring of 252 slots. The slow sound
  // speed below pushes delays the other way, so both ends of the delay range are tried.
  field.limits = {-500.0, -300.0, -500.0, -300.0};  // negative arrival delays
  room.speed_of_sound = 2.0;                          // reflections far beyond the ring
  room.room_size[0] = 40.0;
  configure();
  for (int32_t s = 0; s < 16; ++s) ASSERT_EQ(set_source(s, 0.3 * s - 2.0, 1.0, 0.5, 1, 1.0, 1, 0, 0), 0);
  const std::vector<double> input = noise_input(5, 512 * 8);
  const std::vector<double> out = render(handle, input, 512);
  // A history read outside the ring could bring in arbitrary values; finite output is the sign
  // looked for here.
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(engine().ring_slots, 252u);
}

TEST_F(SofaRender, UnitPathPassesTheBlockBeingRendered) {
  configure();
  ASSERT_EQ(set_source(4, 0, 1, 0), 0);
  // set_source builds the list, and the test then reduces it to one path with no delay and a
  // filter of 1 + 0i, which turns the accumulators into a plain copy of source 4's bands.
  auto& paths = engine().sources[4].current_paths;
  paths.count = 1;
  paths.paths[0].delay_blocks[0] = paths.paths[0].delay_blocks[1] = 0;
  for (auto& ear : paths.paths[0].filters) {
    std::fill(std::begin(ear.re), std::end(ear.re), 1.0);
    std::fill(std::begin(ear.im), std::end(ear.im), 0.0);
  }
  const std::vector<double> input = noise_input(7, 128);
  std::vector<double> out(256);
  // The return is 0 because of latency, but the scratch buffers already hold both blocks of the
  // call.
  ASSERT_EQ(tavr_sofa_binaural_process(handle, input.data(), 128, 1.0, out.data()), 0);
  const auto& scratch = engine().scratch;
  bool any_signal = false;
  for (int b = 0; b < 2; ++b) {
    for (int e = 0; e < 2; ++e) {
      for (int k = 0; k < kHybridBands; ++k) {
        EXPECT_EQ(scratch.accumulators()[b].ear[e].re[k], scratch.hybrid[b].band[4][k].re);
        EXPECT_EQ(scratch.accumulators()[b].ear[e].im[k], scratch.hybrid[b].band[4][k].im);
        any_signal |= scratch.hybrid[b].band[4][k].re != 0.0;
      }
    }
  }
  EXPECT_TRUE(any_signal);
}

// Band history of source 2 holds the block number + 1 in every band, and both
// ears' paths read it unit-gain, so the accumulators show what was read.
class SofaPathRender : public sofa_fixture {
 protected:
  void SetUp() override {
    sofa_fixture::SetUp();
    configure();
    for (uint32_t slot = 0; slot < engine().ring_slots; ++slot) {
      tavr::sofa::band_values& h = *engine().band_history(2, slot);
      for (int k = 0; k < kHybridBands; ++k) {
        h.re[k] = slot + 1.0;
        // The imaginary part depends on the band, so reading the wrong band is noticed as well as
        // reading the wrong slot.
        h.im[k] = -k * 0.5;
      }
    }
  }
  // The imaginary filter part is zero, so a path scales what it reads by gain and does not mix
  // real and imaginary parts.
  static sofa_path unit_path(double gain, int32_t delay0, int32_t delay1) {
    sofa_path p{};
    p.delay_blocks[0] = delay0;
    p.delay_blocks[1] = delay1;
    for (auto& ear : p.filters) {
      std::fill(std::begin(ear.re), std::end(ear.re), gain);
      std::fill(std::begin(ear.im), std::end(ear.im), 0.0);
    }
    return p;
  }
  // Starts from zero sums for one block. The write slot is not moved, so repeated calls read the
  // same slots while the source's crossfade goes on.
  tavr::sofa::band_accumulators render_block() {
    tavr::sofa::band_accumulators acc{};
    tavr::sofa::render_source(engine(), 2, acc);
    return acc;
  }
};

TEST_F(SofaPathRender, DelaysReadEarlierBlocks) {
  engine().ring_write_slot = 10;
  engine().sources[2].current_paths.push_back(unit_path(1.0, 3, 0));
  const auto acc = render_block();
  for (int k = 0; k < kHybridBands; ++k) {
    EXPECT_EQ(acc.ear[0].re[k], 8.0);  // slot 7, three blocks earlier
    EXPECT_EQ(acc.ear[1].re[k], 11.0);  // the block being rendered
    EXPECT_EQ(acc.ear[1].im[k], -k * 0.5);
  }
  // The oldest block of the ring wraps round from the newest slot.
  engine().sources[2].current_paths.clear();
  // Slot 10 - 255 wraps to 11 in a ring of 256, and slot 11 holds 12.
  engine().sources[2].current_paths.push_back(unit_path(1.0, 255, 0));
  EXPECT_EQ(render_block().ear[0].re[0], 12.0);
}

TEST_F(SofaPathRender, CrossfadeWeightsBlockByBlock) {
  engine().ring_write_slot = 0;  // every block reads value 1
  auto& source = engine().sources[2];
  source.current_paths.push_back(unit_path(1.0, 0, 0));
  source.pending_paths.push_back(unit_path(3.0, 0, 0));
  source.crossfade_blocks = 8;
  // The weight counts the block being rendered, so the first has 1/8 of the new list and the
  // eighth has all of it. Block 4 gives 0.5 * 1 + 0.5 * 3 = 2. These values are exact in binary,
  // hence the plain equality.
  for (int block = 1; block <= 8; ++block) {
    const double w = block / 8.0;
    EXPECT_EQ(render_block().ear[1].re[5], (1.0 - w) * 1.0 + w * 3.0) << block;
  }
  // After the last block the pending list has become the current one and the length is back to 0,
  // the state of no crossfade.
  EXPECT_TRUE(source.pending_paths.empty());
  EXPECT_EQ(source.crossfade_blocks, 0);
  EXPECT_EQ(render_block().ear[0].re[0], 3.0);

  // A crossfade of no length swaps in the next block.
  source.pending_paths.push_back(unit_path(5.0, 0, 0));
  EXPECT_EQ(render_block().ear[0].re[0], 5.0);
  EXPECT_TRUE(source.pending_paths.empty());
}

TEST_F(SofaPathRender, WideAndPortableFormsAgree) {
  if (!tavr::processor_has_avx2()) GTEST_SKIP() << "no avx2 on this processor";
  std::mt19937_64 rng(9);
  for (uint32_t slot = 0; slot < engine().ring_slots; ++slot) {
    tavr::sofa::band_values& h = *engine().band_history(2, slot);
    const auto values = random_values(rng, 2 * kHybridBands, 3.0);
    std::copy_n(values.begin(), kHybridBands, h.re);
    std::copy_n(values.begin() + kHybridBands, kHybridBands, h.im);
  }
  tavr::sofa::path_list paths;
  for (int i = 0; i < 7; ++i) {
    sofa_path p{};
    // Delays run from 0 to 180 for ear 0 and from 255 down to 249 for ear 1; those above the write
    // slot of 17 wrap round the ring.
    p.delay_blocks[0] = i * 30;
    p.delay_blocks[1] = 255 - i;
    for (auto& ear : p.filters) {
      const auto values = random_values(rng, 2 * kHybridBands, 2.0);
      std::copy_n(values.begin(), kHybridBands, ear.re);
      std::copy_n(values.begin() + kHybridBands, kHybridBands, ear.im);
    }
    paths.push_back(p);
  }
  engine().ring_write_slot = 17;
  // Weight 1 is a steady list, 0.375 a step within a crossfade and 0 a list faded out.
  for (double w : {1.0, 0.375, 0.0}) {
    tavr::sofa::band_accumulators portable{}, wide{}, widest{};
    // A nonzero starting sum makes a form that overwrites instead of adding give a different
    // result.
    portable.ear[1].re[3] = wide.ear[1].re[3] = widest.ear[1].re[3] = 0.25;
    tavr::sofa::render_path_list_portable(engine(), 2, paths, w, portable);
    tavr::sofa::render_path_list_avx2(engine(), 2, paths, w, wide);
    EXPECT_EQ(std::memcmp(&portable, &wide, sizeof portable), 0) << w;
    if (!tavr::processor_has_avx512()) continue;
    tavr::sofa::render_path_list_avx512(engine(), 2, paths, w, widest);
    EXPECT_EQ(std::memcmp(&portable, &widest, sizeof portable), 0) << w;
  }
}

// A call of one source through render_source_blocks in each form from the
// same state: the lane forms render runs of blocks at once, which must give
// the block-by-block sums, histories and crossfade state bit for bit. The
// history holds an infinity, so a zero weight times it (NaN) must stay.
TEST_F(SofaPathRender, RunsOfBlocksEqualTheBlockByBlockForm) {
  if (!tavr::processor_has_avx2()) GTEST_SKIP() << "no avx2 on this processor";
  struct call_case {
    const char* name;
    int blocks;
    int32_t pending;  // paths of the pending list, none without a crossfade
    int32_t crossfade_position;
    int32_t crossfade_blocks;
    int32_t longest_delay;
  };
  const uint32_t ring = engine().ring_slots;
  const int32_t last = static_cast<int32_t>(ring) - 1;
  // Longest delays of last - 8 and last - 3 keep reads clear of slots written later in the same
  // call. In the final case block 0 with delay last reads first_slot + 1, which block 1
  // overwrites, so the old value must be read first. For the crossfades, position 5 of 8 leaves
  // three blocks of mixing and then five of the new list.
  const call_case cases[] = {
      {"steady, eight blocks", 8, 0, 0, 0, last - 8},
      {"steady, three blocks", 3, 0, 0, 0, last - 3},
      {"steady, five blocks", 5, 0, 0, 0, 40},
      {"crossfade ends in the call", 8, 7, 5, 8, 100},
      {"crossfade ends on the call's last block", 8, 3, 0, 8, 7},
      {"crossfade runs past the call", 6, 7, 2, 20, 30},
      {"crossfade of no length", 8, 2, 0, 0, 60},
      {"delay reaching a slot the call writes later", 8, 4, 1, 4, last},
  };
  std::mt19937_64 rng(21);
  auto random_path = [&](int32_t longest_delay) {
    sofa_path p{};
    for (int ear = 0; ear < kEars; ++ear) {
      p.delay_blocks[ear] = static_cast<int32_t>(rng() % static_cast<uint64_t>(longest_delay + 1));
      const auto values = random_values(rng, 2 * kHybridBands, 2.0);
      std::copy_n(values.begin(), kHybridBands, p.filters[ear].re);
      std::copy_n(values.begin() + kHybridBands, kHybridBands, p.filters[ear].im);
    }
    return p;
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t slot = 0; slot < ring; ++slot) {
      tavr::sofa::band_values& h = *engine().band_history(2, slot);
      const auto values = random_values(rng, 2 * kHybridBands, 3.0);
      std::copy_n(values.begin(), kHybridBands, h.re);
      std::copy_n(values.begin() + kHybridBands, kHybridBands, h.im);
    }
    const uint32_t first_slot = ring - 2;  // the call's writes wrap round the ring
    // Ear 1 of path 1 is given delay 1 below, so block 0 is certain to read this infinity in band
    // 9.
    engine().band_history(2, first_slot - 1)->re[9] = std::numeric_limits<double>::infinity();
    tavr::subband::hybrid_block hybrid[8];
    for (auto& block : hybrid) {
      const auto values = random_values(rng, 2 * kHybridBands, 1.0);
      for (int k = 0; k < kHybridBands; ++k) block.band[2][k] = {values[2 * k], values[2 * k + 1]};
    }
    auto& source = engine().sources[2];
    source.current_paths.clear();
    source.pending_paths.clear();
    for (int i = 0; i < 7; ++i) source.current_paths.push_back(random_path(c.longest_delay));
    // Random delays might miss the longest one, on which the case depends, so it is forced.
    source.current_paths.paths[0].delay_blocks[0] = c.longest_delay;
    source.current_paths.paths[1].delay_blocks[1] = 1;  // past the newest slot, into the ring's top
    for (int i = 0; i < c.pending; ++i) source.pending_paths.push_back(random_path(c.longest_delay));
    source.crossfade_position = c.crossfade_position;
    source.crossfade_blocks = c.crossfade_blocks;

    // Rendering changes the history, the path lists and the crossfade position, so these are saved
    // here and put back before each form runs.
    const std::vector<tavr::sofa::band_values> histories = engine().band_histories;
    const tavr::sofa::sofa_source start = source;
    struct result {
      tavr::sofa::band_accumulators acc[8];
      std::vector<tavr::sofa::band_values> histories;
      tavr::sofa::sofa_source source;
    };
    auto render = [&](bool wide, int lane_width) {
      engine().band_histories = histories;
      source = start;
      engine().wide_vectors = wide;
      engine().filterbank.lane_width = lane_width;
      result r{};
      // The sums hold a negative zero at the start, whose sign a form could lose by adding 0.0 to
      // it.
      r.acc[0].ear[1].re[4] = -0.0;
      tavr::sofa::render_source_blocks(engine(), 2, first_slot, hybrid, c.blocks, r.acc);
      r.histories = engine().band_histories;
      r.source = source;
      return r;
    };
    const result portable = render(false, tavr::subband::kNarrowLanes);
    std::vector<int> widths = {tavr::subband::kNarrowLanes};
    if (tavr::processor_has_avx512()) widths.push_back(tavr::subband::kWideLanes);
    for (int width : widths) {
      const result wide = render(true, width);
      // The infinity can turn sums into NaN, which is unequal to itself, so the bytes are
      // compared.
      EXPECT_EQ(std::memcmp(portable.acc, wide.acc, sizeof portable.acc), 0) << width;
      EXPECT_TRUE(std::memcmp(portable.histories.data(), wide.histories.data(),
                              histories.size() * sizeof histories[0]) == 0) << width;
      // The sums alone would miss a wrong handover: position, length and both list sizes decide
      // what the next call renders.
      EXPECT_EQ(wide.source.crossfade_position, portable.source.crossfade_position) << width;
      EXPECT_EQ(wide.source.crossfade_blocks, portable.source.crossfade_blocks) << width;
      EXPECT_EQ(wide.source.pending_paths.count, portable.source.pending_paths.count) << width;
      EXPECT_EQ(wide.source.current_paths.count, portable.source.current_paths.count) << width;
    }
  }
}

// Every form writes the block's bands of its own source and zeros in the
// padding, over a history slot full of other values.
TEST(SofaBandHistory, StoreFormsAgreeAndZeroThePadding) {
  if (!tavr::processor_has_avx2()) GTEST_SKIP() << "no avx2 on this processor";
  std::mt19937_64 rng(4);
  // One band more than is stored gets random values, so a form that copies past its own source's
  // bands puts a nonzero value in the padding.
  const auto values = random_values(rng, 2 * kHybridBands + 2, 1.0);
  tavr::sofa::complex_value bands[kHybridBands + 1];
  for (int k = 0; k <= kHybridBands; ++k) bands[k] = {values[2 * k], values[2 * k + 1]};
  using store_form = void (*)(tavr::sofa::band_values&, const tavr::sofa::complex_value*);
  std::vector<store_form> forms = {tavr::sofa::store_band_history_portable,
                                   tavr::sofa::store_band_history_avx2};
  if (tavr::processor_has_avx512()) forms.push_back(tavr::sofa::store_band_history_avx512);
  for (std::size_t f = 0; f < forms.size(); ++f) {
    tavr::sofa::band_values history;
    // The old 7.0 shows up a padding entry that was left unwritten.
    std::fill(std::begin(history.re), std::end(history.re), 7.0);
    std::fill(std::begin(history.im), std::end(history.im), 7.0);
    forms[f](history, bands);
    for (int k = 0; k < tavr::sofa::kPaddedBands; ++k) {
      const bool band = k < kHybridBands;
      EXPECT_EQ(history.re[k], band ? bands[k].re : 0.0) << "form " << f << ", band " << k;
      EXPECT_EQ(history.im[k], band ? bands[k].im : 0.0) << "form " << f << ", band " << k;
    }
  }
}

// The band map of a call in lanes, in every form, against the block-by-block
// map over the same sums: entries in random order crossing parts and sharing
// targets, with negative zeros and a NaN among the sums.
class SofaBandMap : public sofa_fixture {};

TEST_F(SofaBandMap, CallInLanesEqualsTheBlockByBlockMap) {
  std::mt19937_64 rng(31);
  kernels = random_kernels(21);
  kernels.band_map_indices.clear();
  kernels.band_map_weights.clear();
  std::uniform_int_distribution<int> source_band(0, kHybridBands - 1), target_band(0, 63), part(0, 2);
  // 300 entries onto 64 target bands in three parts, 192 places, must share targets.
  // Floating-point sums depend on the order of addition, so a lane form that changed the order of
  // entries could differ in the last bits.
  for (int i = 0; i < 300; ++i) {
    kernels.band_map_indices.insert(kernels.band_map_indices.end(),
                                    {static_cast<int16_t>(source_band(rng)), static_cast<int16_t>(part(rng)),
                                     static_cast<int16_t>(target_band(rng)), static_cast<int16_t>(part(rng))});
  }
  kernels.band_map_weights = random_values(rng, 300, 2.0);
  configure();
  // Calls of 1 and 3 blocks leave lanes unfilled at both widths, while 8 fills them.
  for (const int blocks : {1, 3, 8}) {
    tavr::sofa::band_accumulators* acc = engine().scratch.accumulators();
    tavr::subband::ear_hybrid in[tavr::subband::kMaxBlocks];
    for (int b = 0; b < blocks; ++b) {
      for (int e = 0; e < 2; ++e) {
        const auto values = random_values(rng, 2 * kHybridBands, 1.0);
        for (int k = 0; k < kHybridBands; ++k) {
          acc[b].ear[e].re[k] = values[2 * k];
          acc[b].ear[e].im[k] = values[2 * k + 1];
        }
      }
    }
    acc[0].ear[1].re[5] = -0.0;
    acc[0].ear[0].im[40] = -0.0;
    acc[blocks - 1].ear[1].im[70] = std::numeric_limits<double>::quiet_NaN();
    for (int b = 0; b < blocks; ++b) {
      for (int e = 0; e < 2; ++e) {
        for (int k = 0; k < kHybridBands; ++k) in[b].band[e][k] = {acc[b].ear[e].re[k], acc[b].ear[e].im[k]};
      }
    }
    tavr::subband::ear_qmf expected[tavr::subband::kMaxBlocks];
    tavr::subband::band_map(engine().kernels, in, blocks, expected);
    struct form {
      bool wide;
      int lane_width;
    };
    std::vector<form> forms = {{false, 4}};
    if (tavr::processor_has_avx2()) forms.push_back({true, 4});
    if (tavr::processor_has_avx512()) forms.push_back({true, 8});
    for (const form f : forms) {
      engine().wide_vectors = f.wide;
      engine().filterbank.lane_width = f.lane_width;
      tavr::sofa::map_bands(engine(), blocks);
      // Just one entry per block is compared, since expected is filled no further.
      EXPECT_EQ(std::memcmp(engine().scratch.ear_bands, expected, sizeof expected[0] * blocks), 0)
          << blocks << " blocks, lanes " << f.lane_width << (f.wide ? "" : ", portable");
    }
  }
}

// The send of source 1 ramps 0 to 1 over 512 samples on a constant input of 1.
class SofaSend : public sofa_fixture {
 protected:
  void SetUp() override {
    sofa_fixture::SetUp();
    configure();
    auto& s = engine().sources[1];
    s.send_gain_start = 0.0;
    s.send_gain_target = 1.0;
    s.send_ramp_length = 512;
    // Column 1 is source 1; the others stay 0, so the send shows its gain directly.
    for (int n = 0; n < 512; ++n) input[n * 16 + 1] = 1.0;
  }
  std::vector<double> input = std::vector<double>(512 * 16, 0.0);
};

TEST_F(SofaSend, RampRunsAcrossCalls) {
  tavr::sofa::mix_send(engine(), input.data(), 64);
  // Sample n already has n + 1 steps of the ramp, so sample 0 is 1/512 and sample 63 is 64/512,
  // the gain kept for the next call.
  for (int n = 0; n < 64; ++n) EXPECT_EQ(engine().scratch.send[n], (n + 1) / 512.0);
  auto& s = engine().sources[1];
  EXPECT_EQ(s.send_gain, 64 / 512.0);
  EXPECT_EQ(s.send_ramp_position, 64);
  tavr::sofa::mix_send(engine(), input.data(), 512);
  // 448 of the 512 steps are left, so index 447 completes the ramp and the rest of the call runs
  // at the target. Length 0 then marks a finished ramp.
  EXPECT_EQ(engine().scratch.send[447], 1.0);  // the ramp's 512th sample
  EXPECT_EQ(engine().scratch.send[511], 1.0);
  EXPECT_EQ(s.send_ramp_length, 0);
  EXPECT_EQ(s.send_gain, 1.0);
  EXPECT_EQ(s.send_gain_start, 1.0);
}

TEST_F(SofaSend, SilenceAdvancesTheRampAndGainsGate) {
  // A null input sends zeros but time passes: 128 of 512 steps bring the gain to 0.25.
  tavr::sofa::mix_send(engine(), nullptr, 128);
  auto& s = engine().sources[1];
  EXPECT_EQ(s.send_ramp_position, 128);
  EXPECT_EQ(s.send_gain, 0.25);
  EXPECT_EQ(engine().scratch.send[0], 0.0);

  s.send_ramp_length = 0;
  s.send_gain = 0.0;  // constant zero: the source is skipped
  // This is frame 1 of source 1. Infinity times 0 is NaN, so a 0 in the send proves that the
  // source was left out and not multiplied.
  input[16 + 1] = std::numeric_limits<double>::infinity();
  tavr::sofa::mix_send(engine(), input.data(), 64);
  EXPECT_EQ(engine().scratch.send[1], 0.0);
  s.send_gain = std::numeric_limits<double>::quiet_NaN();  // NaN is not zero
  tavr::sofa::mix_send(engine(), input.data(), 64);
  EXPECT_TRUE(std::isnan(engine().scratch.send[0]));
}

// Pure delays in the diffusers, no feedback and no damping: an impulse in the
// send comes out of each line once, 961 samples late (which the latency hides).
TEST_F(SofaRender, DiffuserAndNetworkImpulseTimings) {
  kernels = kernel_set{};
  room.diffuser_delays[0] = 5;
  room.diffuser_delays[1] = 7;
  room.diffuser_gains[0] = room.diffuser_gains[1] = 0.0;
  const uint32_t lines[4] = {20, 30, 40, 50};
  std::copy(lines, lines + 4, room.fdn_delays);
  std::fill(room.fdn_gains, room.fdn_gains + 4, 0.0);
  room.late_damping = 0.0;
  room.late_gain = 2.0;  // unit output scale
  configure();
  // Set after configure(), which forgets sources. The source is not placed and so has no paths:
  // the output is the late reverberator's alone.
  engine().sources[0].send_gain = 1.0;
  std::vector<double> input(3 * 512 * 16, 0.0);
  input[0] = 1.0;
  const std::vector<double> out = render(handle, input, 512);
  ASSERT_EQ(out.size(), 2u * (3 * 512 - 961));

  // Output frame t (after the dropped 961) is the network's sample t.
  const double line_value[4] = {0.5, -0.5, 0.5, 0.5};
  const double ear0_sign[4] = {1, 1, -1, -1};
  const double ear1_sign[4] = {1, -1, 1, -1};
  std::vector<double> expected(1024, 0.0);
  for (int i = 0; i < 4; ++i) {
    const int t = 12 + static_cast<int>(lines[i]);
    expected[2 * t] = ear0_sign[i] * line_value[i];
    expected[2 * t + 1] = ear1_sign[i] * line_value[i];
  }
  for (int t = 0; t < 512; ++t) {
    ASSERT_EQ(out[2 * t], expected[2 * t]) << t;
    ASSERT_EQ(out[2 * t + 1], expected[2 * t + 1]) << t;
  }
}

// A diffuser gain g answers an impulse with -g at once, then 1 - g^2 one delay later.
TEST_F(SofaRender, DiffuserIsAnAllPass) {
  kernels = kernel_set{};
  room.diffuser_delays[0] = 5;
  room.diffuser_delays[1] = 7;
  room.diffuser_gains[0] = 0.5;
  room.diffuser_gains[1] = 0.0;
  const uint32_t lines[4] = {20, 30, 40, 50};
  std::copy(lines, lines + 4, room.fdn_delays);
  std::fill(room.fdn_gains, room.fdn_gains + 4, 0.0);
  room.late_damping = 0.0;
  room.late_gain = 2.0;
  configure();
  engine().sources[0].send_gain = 1.0;
  std::vector<double> input(2 * 512 * 16, 0.0);
  input[0] = 1.0;
  const std::vector<double> out = render(handle, input, 512);
  // Only line 0 (half the network input) has answered before frame 37.
  EXPECT_EQ(out[2 * 26], 0.0);
  EXPECT_EQ(out[2 * 27], 0.5 * -0.5);
  EXPECT_EQ(out[2 * 32], 0.5 * 0.75);
  EXPECT_EQ(out[2 * 32 + 1], 0.5 * 0.75);
}

TEST_F(SofaRender, LateOutputSilentForTheFirst961Samples) {
  const uint32_t lines[4] = {20, 30, 40, 50};
  std::copy(lines, lines + 4, room.fdn_delays);
  configure();
  engine().sources[3].send_gain = 1.0;
  const std::vector<double> input = noise_input(6, 1024);
  std::vector<double> out(1024);
  const auto& late = engine().scratch.late_output;
  ASSERT_EQ(tavr_sofa_binaural_process(handle, input.data(), 512, 1.0, out.data()), 0);
  for (int n = 0; n < 512; ++n) ASSERT_EQ(late[n][0], 0.0) << n;
  ASSERT_EQ(tavr_sofa_binaural_process(handle, input.data() + 512 * 16, 512, 1.0, out.data()), 63);
  // The second call starts at sample 512, so the latency ends at its index 961 - 512 = 449.
  for (int n = 0; n < 449; ++n) {
    ASSERT_EQ(late[n][0], 0.0) << n;
    ASSERT_EQ(late[n][1], 0.0) << n;
  }
  // Line 0 answers 20 samples after the send starts.
  EXPECT_EQ(late[449 + 19][0], 0.0);
  // The diffusers add no delay to the first answer, since a nonzero gain passes part of the input
  // at once.
  EXPECT_NE(late[449 + 20][0], 0.0);
}

}  // namespace
}  // namespace sofa_test
