// The binaural renderer: create, reset, kernel configuration and the process
// pipeline of eight 64-frame passes per call.
#include <new>

#include "binaural/binaural_engine.h"
#include "binaural/lanes.h"
#include "frame/boundary.h"
#include "frame/finite.h"

namespace tavr::binaural {

namespace {

using subband::ear_hybrid;
using subband::evaluation_order;
using subband::hybrid_block;
using subband::kBlock;
using subband::kHybridBands;

constexpr int kFilterStride = subband::kEars * kHybridBands;  // complex values per source
constexpr std::size_t kPassSamples = std::size_t{kBlock} * subband::kChannels;

// Sources are summed from 15 down to 0; the room send gets the real level, the
// ears the complex filters. Two interleaved complex values per lane4; the odd
// last band goes alone.
void mix_sources(const hybrid_block& hybrid, const process_arguments& args, complex_value* send,
                 ear_hybrid& ears) {
  constexpr int kPairedBands = kHybridBands - 1;
  for (int b = 0; b < kHybridBands; ++b) {
    send[b] = complex_value{0.0, 0.0};
    ears.band[0][b] = complex_value{0.0, 0.0};
    ears.band[1][b] = complex_value{0.0, 0.0};
  }
  for (int i = kSources - 1; i >= 0; --i) {
    const double* e = &hybrid.band[i][0].re;
    for (int ear = 0; ear < subband::kEars; ++ear) {
      const double* filter = args.ear_filters + 2 * (kFilterStride * i + kHybridBands * ear);
      double* sum = &ears.band[ear][0].re;
      for (int d = 0; d < 2 * kPairedBands; d += subband::kLaneWidth) {
        const subband::lane4 product = subband::complex_pair_product(subband::load4(e + d), subband::load4(filter + d));
        subband::store4(sum + d, subband::load4(sum + d) + product);
      }
      const int last = 2 * kPairedBands;
      const double last_re = e[last] * filter[last] - e[last + 1] * filter[last + 1];
      const double last_im = e[last] * filter[last + 1] + e[last + 1] * filter[last];
      sum[last] = sum[last] + last_re;
      sum[last + 1] = sum[last + 1] + last_im;
    }
    const subband::lane4 level = subband::splat4(args.room_sends[i]);
    double* d_sum = &send[0].re;
    for (int d = 0; d < 2 * kPairedBands; d += subband::kLaneWidth) {
      subband::store4(d_sum + d, subband::load4(d_sum + d) + subband::load4(e + d) * level);
    }
    const int last = 2 * kPairedBands;
    d_sum[last] = d_sum[last] + e[last] * args.room_sends[i];
    d_sum[last + 1] = d_sum[last + 1] + e[last + 1] * args.room_sends[i];
  }
}

void add_room(const ear_hybrid& room_out, ear_hybrid& ears) {
  for (int ear = 0; ear < subband::kEars; ++ear) {
    for (int b = 0; b < kHybridBands; ++b) {
      ears.band[ear][b].re = ears.band[ear][b].re + room_out.band[ear][b].re;
      ears.band[ear][b].im = ears.band[ear][b].im + room_out.band[ear][b].im;
    }
  }
}

void write_output(const pass_scratch& scratch, double gain, double* output) {
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int n = 0; n < kBlock; ++n) {
      for (int ear = 0; ear < subband::kEars; ++ear) {
        output[2 * (kBlock * pass + n) + ear] = gain * scratch.samples[pass].sample[ear][n];
      }
    }
  }
}

// Pass by pass up to the room, whose order matters; band map and synthesis then
// run over all passes at once so that the synthesis matrix is read once per
// call. Each stage depends only on its own history, so the samples are those of
// running every pass through the whole chain in turn.
__attribute__((target_clones("avx2", "default"), flatten))
void render(binaural_engine& engine, const process_arguments& args) {
  pass_scratch& scratch = engine.scratch;
  for (int pass = 0; pass < kPasses; ++pass) {
    subband::qmf_analysis(engine.kernels, engine.tables, evaluation_order::binaural, engine.filterbank,
                          args.input + kPassSamples * pass, 1, &scratch.qmf);
    subband::hybrid_split(engine.kernels, evaluation_order::binaural, engine.filterbank, &scratch.qmf, 1,
                          &scratch.hybrid);
    mix_sources(scratch.hybrid, args, scratch.send, scratch.ears[pass]);
    room_step(engine.room, scratch.send, scratch.room_out);
    add_room(scratch.room_out, scratch.ears[pass]);
  }
  subband::band_map(engine.kernels, scratch.ears, kPasses, scratch.ear_bands);
  subband::qmf_synthesis(engine.kernels, engine.filterbank, scratch.ear_bands, kPasses, scratch.samples);
  write_output(scratch, args.output_gain, args.output);
}

bool arguments_valid(const process_arguments& args) {
  return args.input != nullptr && args.ear_filters != nullptr && args.room_sends != nullptr &&
         args.output != nullptr && is_finite(args.output_gain);
}

}  // namespace

binaural_engine* create_engine() noexcept {
  // Value-initialised: every table, history and flag starts at zero.
  binaural_engine* engine = new (std::nothrow) binaural_engine();
  if (engine == nullptr) return nullptr;
  subband::build_fft_tables(engine->tables);
  reset_engine(*engine);
  return engine;
}

void destroy_engine(binaural_engine* engine) noexcept { delete engine; }

void reset_engine(binaural_engine& engine) noexcept {
  engine.filterbank.reset();
  reset_room_memories(engine.room);
  engine.error.clear();
}

int32_t configure_kernels(binaural_engine& engine, const subband::kernel_source& source) noexcept {
  switch (subband::copy_kernels(engine.kernels, source)) {
    case subband::kernel_copy_status::invalid:
      return refuse(engine.error, kKernelConfigurationError);
    case subband::kernel_copy_status::no_storage:
      return refuse(engine.error, kStorageError);
    case subband::kernel_copy_status::copied:
      break;
  }
  engine.kernels_configured = true;
  reset_engine(engine);
  return kSuccess;
}

int32_t process(binaural_engine& engine, const process_arguments& args) noexcept {
  if (!engine.kernels_configured || !engine.room_configured) return refuse(engine.error, kNotConfiguredError);
  if (!arguments_valid(args)) return refuse(engine.error, kProcessArgumentsError);
  render(engine, args);
  return kSuccess;
}

}  // namespace tavr::binaural
