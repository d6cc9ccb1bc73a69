#include <algorithm>

#include "sofa/instruction_set.h"
#include "sofa/render_pass.h"

namespace tavr::sofa {
namespace {

// The ring slot `delay` blocks before the one being written. Paths are built
// with delays inside the ring (0 to ring_slots - 1), so one wrap replaces the
// division of the modulo.
uint32_t slot_before(const sofa_engine& engine, int32_t delay) {
  const int64_t slot = static_cast<int64_t>(engine.ring_write_slot) - delay;
  return static_cast<uint32_t>(slot < 0 ? slot + engine.ring_slots : slot);
}

// Bands are independent; each one keeps the order of its own sums.
[[gnu::always_inline]] inline void add_weighted(const band_values& __restrict h,
                                                const band_values& __restrict f, double w,
                                                band_values& __restrict acc) {
  for (int k = 0; k < kHybridBands; ++k) {
    acc.re[k] = ((h.re[k] * f.re[k]) * w - (h.im[k] * f.im[k]) * w) + acc.re[k];
    acc.im[k] = ((h.re[k] * f.im[k]) * w + (h.im[k] * f.re[k]) * w) + acc.im[k];
  }
}

// w = 1 scales exactly, so the products are added as they are.
[[gnu::always_inline]] inline void add_unweighted(const band_values& __restrict h,
                                                  const band_values& __restrict f,
                                                  band_values& __restrict acc) {
  for (int k = 0; k < kHybridBands; ++k) {
    acc.re[k] = ((h.re[k] * f.re[k]) - (h.im[k] * f.im[k])) + acc.re[k];
    acc.im[k] = ((h.re[k] * f.im[k]) + (h.im[k] * f.re[k])) + acc.im[k];
  }
}

// One body for both instruction sets, so that they cannot drift apart.
[[gnu::always_inline]] inline void add_path_list(sofa_engine& engine, int source,
                                                 const path_list& paths, double w,
                                                 band_accumulators& accumulators) {
  for (int32_t i = 0; i < paths.count; ++i) {
    const sofa_path& path = paths.paths[i];
    for (int ear = 0; ear < kEars; ++ear) {
      const uint32_t slot = slot_before(engine, path.delay_blocks[ear]);
      const band_values& history = *engine.band_history(source, slot);
      if (w == 1.0) {
        add_unweighted(history, path.filters[ear], accumulators.ear[ear]);
      } else {
        add_weighted(history, path.filters[ear], w, accumulators.ear[ear]);
      }
    }
  }
}

}  // namespace

void render_path_list_portable(sofa_engine& engine, int source, const path_list& paths, double w,
                               band_accumulators& accumulators) {
  add_path_list(engine, source, paths, w, accumulators);
}

// Four bands per instruction; no fused multiply-add, so every value is the portable one.
TAVR_SOFA_WIDE_TARGET void render_path_list_avx2(sofa_engine& engine, int source,
                                                 const path_list& paths, double w,
                                                 band_accumulators& accumulators) {
  add_path_list(engine, source, paths, w, accumulators);
}

void render_path_list(sofa_engine& engine, int source, const path_list& paths, double w,
                      band_accumulators& accumulators) {
  if (engine.wide_vectors) {
    render_path_list_avx2(engine, source, paths, w, accumulators);
  } else {
    render_path_list_portable(engine, source, paths, w, accumulators);
  }
}

void render_source(sofa_engine& engine, int source, band_accumulators& accumulators) {
  sofa_source& s = engine.sources[source];
  if (s.pending_paths.empty()) {
    render_path_list(engine, source, s.current_paths, 1.0, accumulators);
    return;
  }
  s.crossfade_position += 1;
  // A crossfade of no length swaps at once, as the division by zero would.
  const double t = s.crossfade_blocks == 0 ? 1.0
                                           : static_cast<double>(s.crossfade_position) /
                                                 static_cast<double>(s.crossfade_blocks);
  const double w = std::min(1.0, std::max(0.0, t));
  render_path_list(engine, source, s.current_paths, 1.0 - w, accumulators);
  render_path_list(engine, source, s.pending_paths, w, accumulators);
  if (s.crossfade_position >= s.crossfade_blocks) {
    s.current_paths.assign(s.pending_paths);
    s.pending_paths.clear();
    s.crossfade_position = 0;
    s.crossfade_blocks = 0;
  }
}

}  // namespace tavr::sofa
