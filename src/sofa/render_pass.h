// The SOFA render pass: reverberation send and late reverberator, filter-bank
// stages, per-source path rendering, output staging and latency.
#pragma once

#include <cstdint>

#include "sofa/sofa_engine.h"

namespace tavr::sofa {

inline constexpr const char* kProcessAlignmentError =
    "sofa binaural process requires 64-sample alignment";
inline constexpr const char* kFinishRequestError = "invalid sofa binaural finish request";

// Adds w times every path of the list, read from band history `source`.
void render_path_list(sofa_engine& engine, int source, const path_list& paths, double w,
                      band_accumulators& accumulators);
// The three forms behind render_path_list, equal value for value (the AVX-512
// one only on processors that have it).
void render_path_list_portable(sofa_engine& engine, int source, const path_list& paths, double w,
                               band_accumulators& accumulators);
void render_path_list_avx2(sofa_engine& engine, int source, const path_list& paths, double w,
                           band_accumulators& accumulators);
void render_path_list_avx512(sofa_engine& engine, int source, const path_list& paths, double w,
                             band_accumulators& accumulators);

// Writes a block's 77 hybrid band values of one source into its band history
// at `slot`, the padding as zeros. The band groups are stored as wide as the
// path rendering loads them, so that the loads right after take the values
// straight from the stores.
void store_band_history(sofa_engine& engine, int source, uint32_t slot,
                        const subband::hybrid_block& block);
// The forms behind it, equal value for value.
void store_band_history_portable(band_values& history, const complex_value* bands);
void store_band_history_avx2(band_values& history, const complex_value* bands);
void store_band_history_avx512(band_values& history, const complex_value* bands);

// One block of one source, advancing its crossfade.
void render_source(sofa_engine& engine, int source, band_accumulators& accumulators);
// The same with the block being rendered at ring slot write_slot: a source
// reads only its own ring, so the pass may render it over all blocks at once.
void render_source_at(sofa_engine& engine, int source, uint32_t write_slot,
                      band_accumulators& accumulators);

// Band history writes and rendering of `blocks` blocks of one source from
// ring slot first_slot, accumulators[b] taking block b. The lane forms render
// each run of blocks with the same lists at once (each filter group loaded
// once for the run) wherever no delay reaches a slot the call writes later;
// every sum is the block-by-block one, bit for bit.
void render_source_blocks(sofa_engine& engine, int source, uint32_t first_slot,
                          const subband::hybrid_block* hybrid, int blocks,
                          band_accumulators* accumulators);

// Steps 4.1 to 4.3 of every block of the call: band history writes, the
// sources into scratch.accumulators, the ring slot and block counter.
void render_sources(sofa_engine& engine, int blocks);

// Fills scratch.send from the sources' send gains, advancing their ramps; a
// null input contributes no signal.
void mix_send(sofa_engine& engine, const double* input, int frames);
// Runs the diffusers and the feedback network over scratch.send into scratch.late_output.
void run_late_reverb(sofa_engine& engine, int frames);

// Step 5 of the pass: the band map of the accumulators of `blocks` blocks and
// both ears into scratch.ear_bands, all blocks and ears at once, one lane
// each, every lane adding the entries in stored order.
void map_bands(sofa_engine& engine, int blocks);

// Renders frames (a multiple of 64, at most 512) into scratch.staging.
void render_pass(sofa_engine& engine, const double* input, int frames, double gain);

// The process and finish exports after their null-handle tests.
int32_t process(sofa_engine& engine, const double* input, uint32_t frames, double output_gain,
                double* output);
int32_t finish(sofa_engine& engine, uint32_t frames, double* output, uint32_t output_capacity);

}  // namespace tavr::sofa
