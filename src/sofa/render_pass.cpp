#include "sofa/render_pass.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "frame/boundary.h"
#include "frame/processor_features.h"
#include "subband/lanes.h"

namespace tavr::sofa {
namespace {

bool is_aligned_frame_count(uint32_t frames) {
  return frames >= 1 && frames <= static_cast<uint32_t>(kMaxFrames) && frames % kBlock == 0;
}

// The ring slots a call writes were last touched a whole ring ago, and those
// its delayed paths read were last touched a call or more ago, so both have
// often left the caches. Each source asks for the slots of the source
// rendered after it, each slot once, so that the memory fetches them while it
// renders instead of stalling the band history writes and the path loads.
// A prefetch changes no value.
void prefetch_slot(sofa_engine& engine, int source, uint32_t slot) {
  constexpr std::size_t kLines = sizeof(band_values) / kCacheLine;
  const char* first = reinterpret_cast<const char*>(engine.band_history(source, slot));
  for (std::size_t line = 0; line < kLines; ++line) __builtin_prefetch(first + line * kCacheLine, 1);
}

void prefetch_slots(sofa_engine& engine, int source, int blocks) {
  // Offsets from the first written slot: o = b - delay for block b. Each path
  // and ear covers the offsets -delay .. blocks - 1 - delay; the writes cover
  // 0 .. blocks - 1.
  int32_t delays[2 * kMaxPaths * kEars + 1];
  int count = 0;
  delays[count++] = 0;
  const sofa_source& s = engine.sources[source];
  for (const path_list* list : {&s.current_paths, &s.pending_paths}) {
    for (int32_t i = 0; i < list->count; ++i) {
      for (int ear = 0; ear < kEars; ++ear) delays[count++] = list->paths[i].delay_blocks[ear];
    }
  }
  std::sort(delays, delays + count);
  const int64_t ring = engine.ring_slots;
  int64_t next = INT64_MIN;  // first offset not yet asked for, in ascending order of offsets
  for (int i = count - 1; i >= 0; --i) {
    const int64_t low = -static_cast<int64_t>(delays[i]);
    const int64_t high = low + blocks - 1;
    for (int64_t o = std::max(low, next); o <= high; ++o) {
      const int64_t slot = (static_cast<int64_t>(engine.ring_write_slot) + o % ring + ring) % ring;
      prefetch_slot(engine, source, static_cast<uint32_t>(slot));
    }
    next = std::max(next, high + 1);
  }
}

// The accumulators turned so that a band's part holds the lanes of all blocks
// and ears side by side; lanes of blocks the call does not have are zeros.
void gather_map_sources(render_scratch& scratch, int blocks) {
  const band_accumulators* acc = scratch.accumulators();
  for (int b = 0; b < kMaxBlocks; ++b) {
    for (int e = 0; e < kEars; ++e) {
      const int lane = kEars * b + e;
      for (int k = 0; k < kHybridBands; ++k) {
        scratch.map_sources[k][0][lane] = b < blocks ? acc[b].ear[e].re[k] : 0.0;
        scratch.map_sources[k][1][lane] = b < blocks ? acc[b].ear[e].im[k] : 0.0;
      }
    }
  }
}

[[gnu::always_inline]] inline void apply_map_entries(const subband::filterbank_kernels& kernels,
                                                     render_scratch& scratch) {
  for (int q = 0; q < subband::kQmfBands; ++q) {
    for (int part = 0; part < 2; ++part) {
      for (int l = 0; l < kMapLanes; ++l) scratch.map_targets[q][part][l] = 0.0;
    }
  }
  const subband::band_map_entry* entries = kernels.band_map.get();
  for (uint32_t i = 0; i < kernels.band_map_count; ++i) {
    const subband::band_map_entry& entry = entries[i];
    const double* from = scratch.map_sources[entry.source_band][entry.source_part != 0 ? 1 : 0];
    double* to = scratch.map_targets[entry.target_band][entry.target_part != 0 ? 1 : 0];
    const double weight = entry.weight;
    for (int l = 0; l < kMapLanes; ++l) to[l] = to[l] + from[l] * weight;
  }
}

void apply_map_entries_portable(const subband::filterbank_kernels& kernels, render_scratch& scratch) {
  apply_map_entries(kernels, scratch);
}

TAVR_AVX2_TARGET void apply_map_entries_avx2(const subband::filterbank_kernels& kernels,
                                             render_scratch& scratch) {
  apply_map_entries(kernels, scratch);
}

#if TAVR_HAS_WIDE_LANE_KERNELS
TAVR_WIDE_LANE_KERNEL void apply_map_entries_avx512(const subband::filterbank_kernels& kernels,
                                                    render_scratch& scratch) {
  apply_map_entries(kernels, scratch);
}
#else
void apply_map_entries_avx512(const subband::filterbank_kernels& kernels, render_scratch& scratch) {
  apply_map_entries_avx2(kernels, scratch);
}
#endif

void scatter_map_targets(render_scratch& scratch, int blocks) {
  for (int b = 0; b < blocks; ++b) {
    for (int e = 0; e < kEars; ++e) {
      const int lane = kEars * b + e;
      for (int q = 0; q < subband::kQmfBands; ++q) {
        scratch.ear_bands[b].band[e][q] = {scratch.map_targets[q][0][lane], scratch.map_targets[q][1][lane]};
      }
    }
  }
}

void stage_output(sofa_engine& engine, int frames, double gain) {
  render_scratch& scratch = engine.scratch;
  for (int n = 0; n < frames; ++n) {
    const subband::ear_samples& block = scratch.synthesis[n / kBlock];
    for (int e = 0; e < kEars; ++e) {
      scratch.staging[n][e] = (block.sample[e][n % kBlock] + scratch.late_output[n][e]) * gain;
    }
  }
}

// Drops what is left of the fixed latency and copies the rest out.
int32_t deliver(sofa_engine& engine, uint32_t frames, double* output) {
  const uint32_t dropped = std::min(frames, engine.latency_remaining);
  engine.latency_remaining -= dropped;
  engine.samples_processed += frames;
  const uint32_t delivered = frames - dropped;
  const double* first = &engine.scratch.staging[0][0] + 2 * static_cast<std::size_t>(dropped);
  std::copy_n(first, 2 * static_cast<std::size_t>(delivered), output);
  return static_cast<int32_t>(delivered);
}

}  // namespace

// Each source reads only its own ring and steps only its own crossfade, so
// one source runs through all blocks before the next: its filters stay in
// cache across the blocks, and every block's sums still add the sources in
// the order 15 down to 0.
void render_sources(sofa_engine& engine, int blocks) {
  render_scratch& scratch = engine.scratch;
  band_accumulators* accumulators = scratch.accumulators();
  std::memset(static_cast<void*>(accumulators), 0, sizeof(band_accumulators) * blocks);
  const uint32_t first_slot = engine.ring_write_slot;
  for (int s = kSources - 1; s >= 0; --s) {
    if (s > 0) prefetch_slots(engine, s - 1, blocks);
    render_source_blocks(engine, s, first_slot, scratch.hybrid, blocks, accumulators);
  }
  engine.ring_write_slot = engine.slot_after(engine.ring_write_slot, blocks);
  engine.blocks_processed += static_cast<uint64_t>(blocks);
}

void map_bands(sofa_engine& engine, int blocks) {
  render_scratch& scratch = engine.scratch;
  gather_map_sources(scratch, blocks);
  switch (engine.kernel_form()) {
    case lane_form::avx512:
      apply_map_entries_avx512(engine.kernels, scratch);
      break;
    case lane_form::avx2:
      apply_map_entries_avx2(engine.kernels, scratch);
      break;
    case lane_form::portable:
      apply_map_entries_portable(engine.kernels, scratch);
      break;
  }
  scatter_map_targets(scratch, blocks);
}

void render_pass(sofa_engine& engine, const double* input, int frames, double gain) {
  const int blocks = frames / kBlock;
  render_scratch& scratch = engine.scratch;
  prefetch_slots(engine, kSources - 1, blocks);
  // With the late part off the send feeds nothing: its ramps advance as they
  // do without input, and the mix is skipped.
  mix_send(engine, engine.room.late_reverb ? input : nullptr, frames);
  run_late_reverb(engine, frames);
  const double* samples = input != nullptr ? input : scratch.zero_input;
  subband::qmf_analysis(engine.kernels, engine.fft, subband::evaluation_order::sofa,
                        engine.filterbank, samples, blocks, scratch.qmf);
  subband::hybrid_split(engine.kernels, subband::evaluation_order::sofa, engine.filterbank,
                        scratch.qmf, blocks, scratch.hybrid);
  render_sources(engine, blocks);
  map_bands(engine, blocks);
  subband::qmf_synthesis(engine.kernels, engine.filterbank, scratch.ear_bands, blocks,
                         scratch.synthesis);
  stage_output(engine, frames, gain);
}

int32_t process(sofa_engine& engine, const double* input, uint32_t frames, double output_gain,
                double* output) {
  if (!engine.configured()) return refuse(engine.error, kNotConfiguredError);
  if (!is_aligned_frame_count(frames) || output == nullptr) {
    return refuse(engine.error, kProcessAlignmentError);
  }
  render_pass(engine, input, static_cast<int>(frames), output_gain);
  return deliver(engine, frames, output);
}

int32_t finish(sofa_engine& engine, uint32_t frames, double* output, uint32_t output_capacity) {
  if (!engine.configured()) return refuse(engine.error, kNotConfiguredError);
  if (!is_aligned_frame_count(frames) || output == nullptr || output_capacity < frames) {
    return refuse(engine.error, kFinishRequestError);
  }
  render_pass(engine, nullptr, static_cast<int>(frames), 1.0);
  return deliver(engine, frames, output);
}

}  // namespace tavr::sofa
