// The process pipeline end to end: a pass-by-pass model built from the
// one-channel filterbank forms, and filterbank and room responses read out
// through crafted kernel sets.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <utility>

#include "binaural/binaural_engine.h"
#include "binaural/binaural_fixture.h"

namespace binaural_test {
namespace {

using tavr::binaural::binaural_engine;
namespace subband = tavr::subband;

constexpr double kSendScale = 0.70710677;
constexpr int kPassFrames = 64;

struct engine_deleter {
  void operator()(binaural_engine* e) const { tavr::binaural::destroy_engine(e); }
};
using engine_ptr = std::unique_ptr<binaural_engine, engine_deleter>;

engine_ptr configured_engine(const kernel_set& k, const room_set& r) {
  engine_ptr engine(tavr::binaural::create_engine());
  const subband::kernel_source source{k.analysis_window.data(),  k.hybrid_filter.data(),
                                      k.band_map_indices.data(), k.band_map_weights.data(),
                                      static_cast<uint32_t>(k.band_map_weights.size()),
                                      k.synthesis_matrix.data(), k.synthesis_window.data()};
  EXPECT_EQ(tavr::binaural::configure_kernels(*engine, source), 0);
  const tavr::binaural::room_arguments room{
      r.band_count, static_cast<uint32_t>(r.allpass_delays.size()), r.allpass_delays.data(),
      r.allpass_gains.data(), r.line_delays.data(), r.feedback_matrix.data(), r.output_tap_delay,
      r.line_gains.data(), r.output_tap_gains.data(), r.output_mix.data(),
      static_cast<uint32_t>(r.reflection_delays.size()), r.reflection_delays.data(),
      r.reflection_filters.data(), r.reflection_mix.data()};
  EXPECT_EQ(tavr::binaural::configure_room(*engine, room), 0);
  return engine;
}

// One 64-frame pass as the pipeline reads: every stage on one block, sources
// summed from 15 down, room, band map, synthesis of ear 0 then ear 1.
void model_pass(binaural_engine& e, const call& c, int pass, double* output) {
  subband::qmf_block qmf;
  subband::hybrid_block hybrid;
  subband::scalar::qmf_analysis(e.kernels, e.tables, subband::evaluation_order::binaural, e.filterbank,
                                c.input.data() + pass * kPassFrames * kChannels, 1, &qmf);
  subband::scalar::hybrid_split(e.kernels, subband::evaluation_order::binaural, e.filterbank, &qmf, 1, &hybrid);
  using cplx = std::complex<double>;
  subband::ear_hybrid ears{};
  subband::complex_value send[kBands] = {};
  for (int i = kChannels - 1; i >= 0; --i) {
    for (int b = 0; b < kBands; ++b) {
      const subband::complex_value x = hybrid.band[i][b];
      send[b] = {send[b].re + x.re * c.room_sends[i], send[b].im + x.im * c.room_sends[i]};
      for (int ear = 0; ear < 2; ++ear) {
        const std::size_t f = 2 * (154 * static_cast<std::size_t>(i) + 77 * ear + b);
        const cplx product = cplx(x.re, x.im) * cplx(c.ear_filters[f], c.ear_filters[f + 1]);
        ears.band[ear][b].re = ears.band[ear][b].re + product.real();
        ears.band[ear][b].im = ears.band[ear][b].im + product.imag();
      }
    }
  }
  subband::ear_hybrid room_out;
  tavr::binaural::room_step(e.room, send, room_out);
  for (int ear = 0; ear < 2; ++ear) {
    for (int b = 0; b < kBands; ++b) {
      ears.band[ear][b].re = ears.band[ear][b].re + room_out.band[ear][b].re;
      ears.band[ear][b].im = ears.band[ear][b].im + room_out.band[ear][b].im;
    }
  }
  subband::ear_qmf bands;
  subband::band_map(e.kernels, &ears, 1, &bands);
  subband::ear_samples samples;
  subband::scalar::qmf_synthesis(e.kernels, e.filterbank, &bands, 1, &samples);
  for (int n = 0; n < kPassFrames; ++n) {
    for (int ear = 0; ear < 2; ++ear) output[2 * (kPassFrames * pass + n) + ear] = c.output_gain * samples.sample[ear][n];
  }
}

TEST(BinauralPipeline, TwoCallsEqualSixteenPassesWithoutACallBoundary) {
  std::mt19937_64 rng(17);
  const kernel_set kernels = dense_kernels(rng);
  const room_set room = dense_room(rng);
  const call first = dense_call(rng);
  call second_call = dense_call(rng);  // new filters and sends switch at the boundary
  second_call.output_gain = -0.75;
  const call& second = second_call;
  renderer r;
  ASSERT_EQ(kernels.configure(r), 0);
  ASSERT_EQ(room.configure(r), 0);
  engine_ptr model = configured_engine(kernels, room);
  for (const call* c : {&first, &second}) {
    std::vector<double> expected(2 * kFrames);
    for (int pass = 0; pass < 8; ++pass) model_pass(*model, *c, pass, expected.data());
    ASSERT_EQ(c->run(r), expected);
  }
}

// ---- responses read through the probe kernel set ----

using cplx = std::complex<double>;

constexpr int kChannel = 6;
constexpr int kImpulse = 21;
constexpr int kHybridDelayPasses = 6;

// Per pass, the value of each ear's probed band.
struct response {
  std::vector<cplx> ear[2];
};

void append_probed(const std::vector<double>& output, response& r) {
  for (int p = 0; p < 8; ++p) {
    for (int e = 0; e < 2; ++e) {
      r.ear[e].emplace_back(output[2 * (kPassFrames * p) + e], output[2 * (kPassFrames * p + 1) + e]);
    }
  }
}

// A unit impulse on kChannel at frame kImpulse, through a window that passes the
// block of age `age` alone; later calls bring silence with the same filters and sends.
response respond(kernel_set kernels, const room_set& room, call impulse, int calls, int age = 0) {
  for (int i = 0; i < 64; ++i) kernels.analysis_window[10 * i + age] = 1.0;
  renderer r;
  EXPECT_EQ(kernels.configure(r), 0);
  EXPECT_EQ(room.configure(r), 0);
  impulse.input[kChannels * kImpulse + kChannel] = 1.0;
  call silence = impulse;
  std::fill(silence.input.begin(), silence.input.end(), 0.0);
  response out;
  append_probed(impulse.run(r), out);
  for (int c = 1; c < calls; ++c) append_probed(silence.run(r), out);
  return out;
}

cplx modulation(int k, int i0) { return std::polar(1.0, -std::numbers::pi * (k + 0.5) * (2 * i0 + 3) / 128.0); }

// X[k] of the impulse seen through a window of age 0 alone.
cplx age0_value(int k) { return cplx(0.0, k % 2 == 0 ? 1.0 : -1.0) * modulation(k, kImpulse); }

void expect_response(const std::vector<cplx>& seen, const std::vector<cplx>& expected, const char* what) {
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t p = 0; p < seen.size(); ++p) {
    EXPECT_NEAR(std::abs(seen[p] - expected[p]), 0.0, 1e-12) << what << ", pass " << p << ": " << seen[p];
  }
}

// A response that is `value` at the given passes and 0 elsewhere.
std::vector<cplx> pulses(int passes, std::initializer_list<std::pair<int, cplx>> values) {
  std::vector<cplx> r(passes, 0.0);
  for (const auto& [p, v] : values) r.at(p) = v;
  return r;
}

// Upper band 16 + m is QMF band 3 + m six blocks late, weighted by the ear
// filter of its own channel and ear.
TEST(BinauralFilterbankThroughProcess, UpperBandArrivesSixBlocksLateThroughItsEarFilter) {
  const int m = 40;
  call c;
  c.set_filter(kChannel, 0, 16 + m, 2.0, 0.0);
  c.set_filter(kChannel, 1, 16 + m, 0.0, 1.0);
  c.set_filter(kChannel + 1, 0, 16 + m, 5.0, 5.0);  // a silent channel adds nothing
  for (const int age : {0, 1}) {
    const response r = respond(probe_kernels(16 + m), one_block_room(), c, 1, age);
    // Age 1 sees the impulse one block later, without the j(-1)^k factor.
    const cplx x = age == 0 ? age0_value(3 + m) : modulation(3 + m, kImpulse);
    const int due = kHybridDelayPasses + age;
    expect_response(r.ear[0], pulses(8, {{due, 2.0 * x}}), "left");
    expect_response(r.ear[1], pulses(8, {{due, cplx(0.0, 1.0) * x}}), "right");
  }
}

TEST(BinauralFilterbankThroughProcess, CentreTapMapsRealPartOfBandZeroInStepWithTheUpperBands) {
  kernel_set kernels = probe_kernels(0);
  kernels.hybrid_filter[416 * 0 + 32 * 6 + 2 * 0] = 1.0;
  call c;
  c.set_filter(kChannel, 0, 0, 1.0, 0.0);
  const response r = respond(kernels, one_block_room(), c, 1);
  expect_response(r.ear[0], pulses(8, {{kHybridDelayPasses, age0_value(0).real()}}), "left");
  expect_response(r.ear[1], pulses(8, {}), "right");
}

TEST(BinauralFilterbankThroughProcess, BandMapPartsSelectImaginaryAndEntriesAdd) {
  const int band = 30;
  kernel_set kernels = probe_kernels(band);
  kernels.band_map_indices = {band, 5, 0, -1,  // Im -> Im
                              band, 0, 0, 0,   // Re -> Re, twice: they add
                              band, 0, 0, 0};
  kernels.band_map_weights = {1.0, 1.0, 2.0};
  call c;
  c.set_filter(kChannel, 0, band, 1.0, 0.0);
  c.set_filter(kChannel, 1, band, -1.0, 0.0);
  const response r = respond(kernels, one_block_room(), c, 1);
  const cplx x = age0_value(band - 13);
  expect_response(r.ear[0], pulses(8, {{kHybridDelayPasses, cplx(3.0 * x.real(), x.imag())}}), "left");
  expect_response(r.ear[1], pulses(8, {{kHybridDelayPasses, -cplx(3.0 * x.real(), x.imag())}}), "right");
}

// ---- the room, fed by the impulse's channel alone ----

constexpr int kRoomProbeBand = 16 + 20;  // QMF band 23, in the room's range

response room_response(const room_set& room, int calls, int band = kRoomProbeBand) {
  call c;
  c.room_sends[kChannel] = 1.0;
  c.room_sends[kChannel + 1] = 9.0;  // silent channel
  return respond(probe_kernels(band), room, c, calls);
}

// h(t) of the room for the probed band, placed after the hybrid delay.
std::vector<cplx> room_pulses(int passes, std::initializer_list<std::pair<int, cplx>> h) {
  const cplx x = age0_value(kRoomProbeBand - 13);
  std::vector<cplx> r(passes, 0.0);
  for (const auto& [t, v] : h) r.at(kHybridDelayPasses + t) = kSendScale * v * x;
  return r;
}

TEST(BinauralRoomThroughProcess, OneBlockLineDelayPassesTheScaledSendOneStepLater) {
  const response r = room_response(one_block_room(), 1);
  expect_response(r.ear[0], room_pulses(8, {{1, 1.0}}), "left");
  expect_response(r.ear[1], room_pulses(8, {{1, 1.0}}), "right");
}

TEST(BinauralRoomThroughProcess, AllpassOfOneBlockGivesItsImpulseResponse) {
  const double g = 0.5;
  room_set room = one_block_room();
  room.allpass_delays = {1};
  room.allpass_gains = {g};
  const response r = room_response(room, 2);
  const double rest = 1.0 - g * g;
  expect_response(r.ear[0], room_pulses(16, {{1, g}, {2, rest}, {3, -g * rest}, {4, g * g * rest}, {5, -g * g * g * rest},
                                             {6, g * g * g * g * rest}, {7, -g * g * g * g * g * rest},
                                             {8, g * g * g * g * g * g * rest}, {9, -g * g * g * g * g * g * g * rest}}),
                  "left");
}

TEST(BinauralRoomThroughProcess, ReflectionOfDelayZeroSoundsInTheSameStep) {
  room_set room = one_block_room();
  room.line_delays = {4, 4, 4, 4};  // reflection delays count modulo the ring length
  std::fill(room.output_tap_gains.begin(), room.output_tap_gains.end(), 0.0);
  std::vector<double> filter(128);
  for (int m = 0; m < 64; ++m) {
    filter[2 * m] = 0.5;
    filter[2 * m + 1] = 0.25;
  }
  std::vector<double> mix(16, 0.0);
  mix[0] = 1.0;  // line 0 into component 0
  room.add_reflection(0, filter, mix);
  room.add_reflection(2, filter, mix);
  const response r = room_response(room, 2);
  const cplx phi(0.5, 0.25);
  expect_response(r.ear[0], room_pulses(16, {{0, phi}, {2, phi}}), "left");
}

TEST(BinauralRoomThroughProcess, OutputTapDelaysOfWholeRingsReadOneRingBack) {
  for (const uint32_t tap : {3u, 0u, 6u, 1u}) {
    room_set room = one_block_room();
    room.line_delays = {3, 3, 3, 3};
    room.output_tap_delay = tap;
    const response r = room_response(room, 2);
    const int t = tap % 3 == 0 ? 3 : static_cast<int>(tap);
    expect_response(r.ear[1], room_pulses(16, {{t, 1.0}}), "right");
  }
}

// Line 0 feeds itself, so its delay shows as the spacing of the echoes.
TEST(BinauralRoomThroughProcess, LineDelayZeroBesideSevenActsAsSeven) {
  room_set room = one_block_room();
  room.feedback_matrix[0] = 1.0;
  room.line_delays = {0, 7, 2, 2};
  const response zero = room_response(room, 3);
  expect_response(zero.ear[0], room_pulses(24, {{1, 1.0}, {8, 1.0}, {15, 1.0}}), "delay 0");
  room.line_delays = {7, 7, 2, 2};
  const response seven = room_response(room, 3);
  EXPECT_EQ(zero.ear[0], seven.ear[0]);
}

TEST(BinauralRoomThroughProcess, BandsAboveSixtyThreeNeitherFeedNorLeaveTheRoom) {
  room_set room = one_block_room();
  room.allpass_delays = {2};
  room.allpass_gains = {0.7};
  const response r = room_response(room, 2, 70);
  expect_response(r.ear[0], pulses(16, {}), "left");
  expect_response(r.ear[1], pulses(16, {}), "right");
}

}  // namespace
}  // namespace binaural_test
