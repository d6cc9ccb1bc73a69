#include <algorithm>

#include "frame/processor_features.h"
#include "sofa/render_pass.h"
#include "subband/lanes.h"

namespace tavr::sofa {
namespace {

// The ring slot `delay` blocks before the one being written. Paths are built
// with delays inside the ring (0 to ring_slots - 1), so one wrap replaces the
// division of the modulo.
uint32_t slot_before(const sofa_engine& engine, uint32_t write_slot, int32_t delay) {
  const int64_t slot = static_cast<int64_t>(write_slot) - delay;
  return static_cast<uint32_t>(slot < 0 ? slot + engine.ring_slots : slot);
}

// One path list of one source with its weight and the history block each
// path and ear reads, looked up once per block.
struct weighted_list {
  const sofa_path* paths;
  int32_t count;
  double w;
  const band_values* history[kMaxPaths][kEars];
};

weighted_list weigh(sofa_engine& engine, int source, uint32_t write_slot, const path_list& paths,
                    double w) {
  weighted_list list{paths.paths.data(), paths.count, w, {}};
  for (int32_t i = 0; i < paths.count; ++i) {
    for (int ear = 0; ear < kEars; ++ear) {
      list.history[i][ear] = engine.band_history(source, slot_before(engine, write_slot, paths.paths[i].delay_blocks[ear]));
    }
  }
  return list;
}

// Bands are independent; each one keeps the order of its own sums.
[[gnu::always_inline]] inline void add_weighted(const band_values& __restrict h,
                                                const band_values& __restrict f, double w,
                                                band_sums& __restrict acc) {
  for (int k = 0; k < kHybridBands; ++k) {
    acc.re[k] = ((h.re[k] * f.re[k]) * w - (h.im[k] * f.im[k]) * w) + acc.re[k];
    acc.im[k] = ((h.re[k] * f.im[k]) * w + (h.im[k] * f.re[k]) * w) + acc.im[k];
  }
}

// w = 1 scales exactly, so the products are added as they are.
[[gnu::always_inline]] inline void add_unweighted(const band_values& __restrict h,
                                                  const band_values& __restrict f,
                                                  band_sums& __restrict acc) {
  for (int k = 0; k < kHybridBands; ++k) {
    acc.re[k] = ((h.re[k] * f.re[k]) - (h.im[k] * f.im[k])) + acc.re[k];
    acc.im[k] = ((h.re[k] * f.im[k]) + (h.im[k] * f.re[k])) + acc.im[k];
  }
}

// Path by path over all bands: the reference form.
void add_lists_portable(const weighted_list* lists, int list_count, band_accumulators& acc) {
  for (int l = 0; l < list_count; ++l) {
    const weighted_list& list = lists[l];
    for (int32_t i = 0; i < list.count; ++i) {
      for (int ear = 0; ear < kEars; ++ear) {
        if (list.w == 1.0) {
          add_unweighted(*list.history[i][ear], list.paths[i].filters[ear], acc.ear[ear]);
        } else {
          add_weighted(*list.history[i][ear], list.paths[i].filters[ear], list.w, acc.ear[ear]);
        }
      }
    }
  }
}

// One path's products of one band group added to a sum pair; w applied
// unless the list is unit. No fused multiply-add, so every value is the
// portable one.
template <int W>
[[gnu::always_inline]] inline void add_product(const band_values& h, int k, subband::lanes<W> f_re,
                                               subband::lanes<W> f_im, bool unit,
                                               subband::lanes<W> w, subband::lanes<W>& re,
                                               subband::lanes<W>& im) {
  const subband::lanes<W> h_re = subband::load_lanes<W>(h.re + k);
  const subband::lanes<W> h_im = subband::load_lanes<W>(h.im + k);
  subband::lanes<W> re_re = h_re * f_re, im_im = h_im * f_im;
  subband::lanes<W> re_im = h_re * f_im, im_re = h_im * f_re;
  if (!unit) {
    re_re = re_re * w;
    im_im = im_im * w;
    re_im = re_im * w;
    im_re = im_re * w;
  }
  re = (re_re - im_im) + re;
  im = (re_im + im_re) + im;
}

// W bands per lane group, band group outside and paths inside: each group's
// sums stay in registers while every path of both lists adds to them, in
// list order and path order as each band's own sum runs, and are stored
// once.
template <int W>
[[gnu::always_inline]] inline void add_group(const weighted_list& list, int ear, int k,
                                             subband::lanes<W>& re, subband::lanes<W>& im) {
  const bool unit = list.w == 1.0;
  const subband::lanes<W> w = subband::splat_lanes<W>(list.w);
  for (int32_t i = 0; i < list.count; ++i) {
    const band_values& f = list.paths[i].filters[ear];
    add_product<W>(*list.history[i][ear], k, subband::load_lanes<W>(f.re + k),
                   subband::load_lanes<W>(f.im + k), unit, w, re, im);
  }
}

template <int W>
[[gnu::always_inline]] inline void add_lists_lanes(const weighted_list* lists, int list_count,
                                                   band_accumulators& acc) {
  static_assert(kPaddedBands % W == 0);
  for (int ear = 0; ear < kEars; ++ear) {
    band_sums& sums = acc.ear[ear];
    for (int k = 0; k < kPaddedBands; k += W) {
      subband::lanes<W> re = subband::load_lanes<W>(sums.re + k);
      subband::lanes<W> im = subband::load_lanes<W>(sums.im + k);
      for (int l = 0; l < list_count; ++l) add_group<W>(lists[l], ear, k, re, im);
      subband::store_lanes<W>(sums.re + k, re);
      subband::store_lanes<W>(sums.im + k, im);
    }
  }
}

// One path list over a run of consecutive blocks of one call: the weight and
// the history block each path and ear reads, per block of the run.
struct list_run {
  const sofa_path* paths;
  int32_t count;
  bool unit;  // every weight of the run is 1
  double w[kMaxBlocks];
  const band_values* history[kMaxPaths][kEars][kMaxBlocks];
};

// The blocks of a call that render the same lists: those of a crossfade
// (both lists), or those without one.
struct block_run {
  list_run lists[2];
  int list_count;
  int blocks;
};

// Blocks per register group: four sum pairs beside the filter pair and the
// products. Eight blocks would load each filter group half as often, but
// their sixteen sums and the history loads hoisted ahead of them spill.
inline constexpr int kRunChunk = 4;

// N blocks from `first` of the run, band group outside, then lists and paths
// in the order each band's sum runs, the blocks inside: each filter group is
// loaded once for all N blocks, and each block's sums add exactly what the
// block-by-block form adds, in the same order.
template <int W, int N>
[[gnu::always_inline]] inline void add_run_chunk(const block_run& run, int first,
                                                 band_accumulators* acc) {
  for (int ear = 0; ear < kEars; ++ear) {
    for (int k = 0; k < kPaddedBands; k += W) {
      subband::lanes<W> re[N], im[N];
#pragma GCC unroll 8
      for (int b = 0; b < N; ++b) {
        re[b] = subband::load_lanes<W>(acc[first + b].ear[ear].re + k);
        im[b] = subband::load_lanes<W>(acc[first + b].ear[ear].im + k);
      }
      for (int l = 0; l < run.list_count; ++l) {
        const list_run& list = run.lists[l];
        for (int32_t i = 0; i < list.count; ++i) {
          const band_values& f = list.paths[i].filters[ear];
          const subband::lanes<W> f_re = subband::load_lanes<W>(f.re + k);
          const subband::lanes<W> f_im = subband::load_lanes<W>(f.im + k);
          const band_values* const* history = list.history[i][ear] + first;
          if (list.unit) {
#pragma GCC unroll 8
            for (int b = 0; b < N; ++b) {
              add_product<W>(*history[b], k, f_re, f_im, true, f_re, re[b], im[b]);
            }
          } else {
#pragma GCC unroll 8
            for (int b = 0; b < N; ++b) {
              add_product<W>(*history[b], k, f_re, f_im, false,
                             subband::splat_lanes<W>(list.w[first + b]), re[b], im[b]);
            }
          }
        }
      }
#pragma GCC unroll 8
      for (int b = 0; b < N; ++b) {
        subband::store_lanes<W>(acc[first + b].ear[ear].re + k, re[b]);
        subband::store_lanes<W>(acc[first + b].ear[ear].im + k, im[b]);
      }
    }
  }
}

// The n (1 to N) blocks from `first` through the group of exactly n.
template <int W, int N>
[[gnu::always_inline]] inline void add_run_blocks(const block_run& run, int first, int n,
                                                  band_accumulators* acc) {
  if (n == N) {
    add_run_chunk<W, N>(run, first, acc);
  } else if constexpr (N > 1) {
    add_run_blocks<W, N - 1>(run, first, n, acc);
  }
}

template <int W>
[[gnu::always_inline]] inline void add_run_lanes(const block_run& run, band_accumulators* acc) {
  for (int first = 0; first < run.blocks; first += kRunChunk) {
    add_run_blocks<W, kRunChunk>(run, first, std::min(kRunChunk, run.blocks - first), acc);
  }
}

#if defined(__x86_64__) || defined(__i386__)

__attribute__((flatten)) TAVR_AVX2_TARGET void add_lists_avx2(const weighted_list* lists, int list_count,
                                                             band_accumulators& acc) {
  add_lists_lanes<subband::kNarrowLanes>(lists, list_count, acc);
}

__attribute__((flatten)) TAVR_AVX2_TARGET void add_run_avx2(const block_run& run,
                                                           band_accumulators* acc) {
  add_run_lanes<subband::kNarrowLanes>(run, acc);
}

#else

void add_lists_avx2(const weighted_list* lists, int list_count, band_accumulators& acc) {
  add_lists_portable(lists, list_count, acc);
}

void add_run_avx2(const block_run& run, band_accumulators* acc) {
  add_run_lanes<subband::kNarrowLanes>(run, acc);
}

#endif

#if TAVR_HAS_WIDE_LANE_KERNELS

TAVR_WIDE_LANE_KERNEL void add_lists_avx512(const weighted_list* lists, int list_count,
                                            band_accumulators& acc) {
  add_lists_lanes<subband::kWideLanes>(lists, list_count, acc);
}

TAVR_WIDE_LANE_KERNEL void add_run_avx512(const block_run& run, band_accumulators* acc) {
  add_run_lanes<subband::kWideLanes>(run, acc);
}

#else

void add_lists_avx512(const weighted_list* lists, int list_count, band_accumulators& acc) {
  add_lists_avx2(lists, list_count, acc);
}

void add_run_avx512(const block_run& run, band_accumulators* acc) { add_run_avx2(run, acc); }

#endif

// Bands k to k + W - 1 apart into their real and imaginary parts.
template <int W>
[[gnu::always_inline]] inline void deinterleave(const complex_value* bands, subband::lanes<W>& re,
                                                subband::lanes<W>& im) {
  const subband::lanes<W> low = subband::load_lanes<W>(&bands[0].re);
  const subband::lanes<W> high = subband::load_lanes<W>(&bands[W / 2].re);
#if defined(__clang__)
  if constexpr (W == 4) {
    re = __builtin_shufflevector(low, high, 0, 2, 4, 6);
    im = __builtin_shufflevector(low, high, 1, 3, 5, 7);
  } else {
    re = __builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14);
    im = __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15);
  }
#else
  using index = typename subband::lane_indices_of<W>::type;
  index even{};
  for (int i = 0; i < W; ++i) even[i] = 2 * i;
  re = __builtin_shuffle(low, high, even);
  im = __builtin_shuffle(low, high, even + 1);
#endif
}

// Whole groups from memory; the last, partial group built in registers with
// zeros for the padding, so that no read passes the 77 bands.
template <int W>
[[gnu::always_inline]] inline void store_history_lanes(band_values& history, const complex_value* bands) {
  constexpr int kWholeGroups = kHybridBands / W * W;
  for (int k = 0; k < kWholeGroups; k += W) {
    subband::lanes<W> re, im;
    deinterleave<W>(bands + k, re, im);
    subband::store_lanes<W>(history.re + k, re);
    subband::store_lanes<W>(history.im + k, im);
  }
  for (int k = kWholeGroups; k < kPaddedBands; k += W) {
    subband::lanes<W> re{}, im{};
    for (int i = 0; i < W && k + i < kHybridBands; ++i) {
      re[i] = bands[k + i].re;
      im[i] = bands[k + i].im;
    }
    subband::store_lanes<W>(history.re + k, re);
    subband::store_lanes<W>(history.im + k, im);
  }
}

void add_lists(const sofa_engine& engine, const weighted_list* lists, int list_count,
               band_accumulators& acc) {
  const lane_form form = engine.kernel_form();
  if (form == lane_form::avx512) {
    add_lists_avx512(lists, list_count, acc);
  } else if (form == lane_form::avx2) {
    add_lists_avx2(lists, list_count, acc);
  } else {
    add_lists_portable(lists, list_count, acc);
  }
}

}  // namespace

void store_band_history_portable(band_values& history, const complex_value* bands) {
  for (int k = 0; k < kHybridBands; ++k) {
    history.re[k] = bands[k].re;
    history.im[k] = bands[k].im;
  }
  for (int k = kHybridBands; k < kPaddedBands; ++k) {
    history.re[k] = 0.0;
    history.im[k] = 0.0;
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((flatten)) TAVR_AVX2_TARGET void store_band_history_avx2(band_values& history,
                                                                      const complex_value* bands) {
  store_history_lanes<subband::kNarrowLanes>(history, bands);
}
#else
void store_band_history_avx2(band_values& history, const complex_value* bands) {
  store_band_history_portable(history, bands);
}
#endif

#if TAVR_HAS_WIDE_LANE_KERNELS
TAVR_WIDE_LANE_KERNEL void store_band_history_avx512(band_values& history, const complex_value* bands) {
  store_history_lanes<subband::kWideLanes>(history, bands);
}
#else
void store_band_history_avx512(band_values& history, const complex_value* bands) {
  store_band_history_avx2(history, bands);
}
#endif

void store_band_history(sofa_engine& engine, int source, uint32_t slot,
                        const subband::hybrid_block& block) {
  band_values& history = *engine.band_history(source, slot);
  const complex_value* bands = block.band[source];
  const lane_form form = engine.kernel_form();
  if (form == lane_form::avx512) {
    store_band_history_avx512(history, bands);
  } else if (form == lane_form::avx2) {
    store_band_history_avx2(history, bands);
  } else {
    store_band_history_portable(history, bands);
  }
}

void render_path_list_portable(sofa_engine& engine, int source, const path_list& paths, double w,
                               band_accumulators& accumulators) {
  const weighted_list list = weigh(engine, source, engine.ring_write_slot, paths, w);
  add_lists_portable(&list, 1, accumulators);
}

void render_path_list_avx2(sofa_engine& engine, int source, const path_list& paths, double w,
                           band_accumulators& accumulators) {
  const weighted_list list = weigh(engine, source, engine.ring_write_slot, paths, w);
  add_lists_avx2(&list, 1, accumulators);
}

void render_path_list_avx512(sofa_engine& engine, int source, const path_list& paths, double w,
                             band_accumulators& accumulators) {
  const weighted_list list = weigh(engine, source, engine.ring_write_slot, paths, w);
  add_lists_avx512(&list, 1, accumulators);
}

void render_path_list(sofa_engine& engine, int source, const path_list& paths, double w,
                      band_accumulators& accumulators) {
  const weighted_list list = weigh(engine, source, engine.ring_write_slot, paths, w);
  add_lists(engine, &list, 1, accumulators);
}

void render_source(sofa_engine& engine, int source, band_accumulators& accumulators) {
  render_source_at(engine, source, engine.ring_write_slot, accumulators);
}

namespace {

// The new list's weight at crossfade position `position` (counted from 1). A
// crossfade of no length swaps at once, as the division by zero would.
double crossfade_weight(const sofa_source& s, int32_t position) {
  const double t = s.crossfade_blocks == 0 ? 1.0
                                           : static_cast<double>(position) /
                                                 static_cast<double>(s.crossfade_blocks);
  return std::min(1.0, std::max(0.0, t));
}

void finish_crossfade(sofa_source& s) {
  s.current_paths.assign(s.pending_paths);
  s.pending_paths.clear();
  s.crossfade_position = 0;
  s.crossfade_blocks = 0;
}

// The list's history blocks for `blocks` blocks from ring slot first_slot;
// the weights are the caller's.
void place_list(sofa_engine& engine, int source, uint32_t first_slot, int blocks,
                const path_list& paths, list_run& list) {
  list.paths = paths.paths.data();
  list.count = paths.count;
  for (int32_t i = 0; i < paths.count; ++i) {
    for (int ear = 0; ear < kEars; ++ear) {
      uint32_t slot = first_slot;
      for (int b = 0; b < blocks; ++b) {
        list.history[i][ear][b] =
            engine.band_history(source, slot_before(engine, slot, paths.paths[i].delay_blocks[ear]));
        slot = engine.slot_after(slot, 1);
      }
    }
  }
}

void add_run(const sofa_engine& engine, const block_run& run, band_accumulators* acc) {
  if (engine.kernel_form() == lane_form::avx512) {
    add_run_avx512(run, acc);
  } else {
    add_run_avx2(run, acc);
  }
}

// The crossfade's blocks of the call (up to its end), then the blocks after
// it, each as one run; the crossfade state steps as block by block.
void render_source_runs(sofa_engine& engine, int source, uint32_t first_slot, int blocks,
                        band_accumulators* acc) {
  sofa_source& s = engine.sources[source];
  int done = 0;
  if (!s.pending_paths.empty()) {
    block_run run{};
    run.list_count = 2;
    bool ends = false;
    while (done < blocks && !ends) {
      const int32_t position = s.crossfade_position + done + 1;
      const double w = crossfade_weight(s, position);
      run.lists[0].w[done] = 1.0 - w;  // the old list first, as each band sums them
      run.lists[1].w[done] = w;
      ends = position >= s.crossfade_blocks;
      ++done;
    }
    run.blocks = done;
    for (list_run& list : run.lists) {
      list.unit = std::all_of(list.w, list.w + done, [](double w) { return w == 1.0; });
    }
    place_list(engine, source, first_slot, done, s.current_paths, run.lists[0]);
    place_list(engine, source, first_slot, done, s.pending_paths, run.lists[1]);
    add_run(engine, run, acc);
    s.crossfade_position += done;
    if (ends) finish_crossfade(s);
  }
  if (done == blocks) return;
  block_run run{};
  run.list_count = 1;
  run.blocks = blocks - done;
  run.lists[0].unit = true;
  place_list(engine, source, engine.slot_after(first_slot, done), run.blocks, s.current_paths,
             run.lists[0]);
  add_run(engine, run, acc + done);
}

// The runs read every block after all of the call's band history writes, so
// no read may reach a slot the call writes later: each delay at most
// ring_slots - blocks.
bool renders_in_runs(const sofa_engine& engine, const sofa_source& s, int blocks) {
  if (engine.kernel_form() == lane_form::portable) return false;
  const int64_t longest = static_cast<int64_t>(engine.ring_slots) - blocks;
  for (const path_list* list : {&s.current_paths, &s.pending_paths}) {
    for (int32_t i = 0; i < list->count; ++i) {
      for (int ear = 0; ear < kEars; ++ear) {
        if (list->paths[i].delay_blocks[ear] > longest) return false;
      }
    }
  }
  return true;
}

}  // namespace

void render_source_at(sofa_engine& engine, int source, uint32_t write_slot,
                      band_accumulators& accumulators) {
  sofa_source& s = engine.sources[source];
  if (s.pending_paths.empty()) {
    const weighted_list list = weigh(engine, source, write_slot, s.current_paths, 1.0);
    add_lists(engine, &list, 1, accumulators);
    return;
  }
  s.crossfade_position += 1;
  const double w = crossfade_weight(s, s.crossfade_position);
  // Both lists in one sweep over the bands: the old one first, as each band sums them.
  const weighted_list lists[2] = {weigh(engine, source, write_slot, s.current_paths, 1.0 - w),
                                  weigh(engine, source, write_slot, s.pending_paths, w)};
  add_lists(engine, lists, 2, accumulators);
  if (s.crossfade_position >= s.crossfade_blocks) finish_crossfade(s);
}

void render_source_blocks(sofa_engine& engine, int source, uint32_t first_slot,
                          const subband::hybrid_block* hybrid, int blocks,
                          band_accumulators* accumulators) {
  if (renders_in_runs(engine, engine.sources[source], blocks)) {
    uint32_t slot = first_slot;
    for (int b = 0; b < blocks; ++b) {
      store_band_history(engine, source, slot, hybrid[b]);
      slot = engine.slot_after(slot, 1);
    }
    render_source_runs(engine, source, first_slot, blocks, accumulators);
    return;
  }
  uint32_t slot = first_slot;
  for (int b = 0; b < blocks; ++b) {
    store_band_history(engine, source, slot, hybrid[b]);
    render_source_at(engine, source, slot, accumulators[b]);
    slot = engine.slot_after(slot, 1);
  }
}

}  // namespace tavr::sofa
