#include "joc/renderer.h"

#include <cstring>
#include <new>

#include "frame/boundary.h"
#include "frame/finite.h"
#include "joc/frame_stages.h"

namespace tavr::joc {
namespace {

bool is_supported_band_count(uint8_t count) {
  switch (count) {
    case 1: case 3: case 5: case 7: case 9: case 12: case 15: case 23:
      return true;
    default:
      return false;
  }
}

// The first failing check's message, or null when the arguments are acceptable.
const char* check_arguments(const frame_arguments& a) {
  if (a.pcm == nullptr || a.num_bands == nullptr || a.n_dpoints == nullptr ||
      a.slope_idx == nullptr || a.offset_ts == nullptr || a.matrix == nullptr ||
      a.output == nullptr) {
    return "null pointer passed to tavr_renderer_process";
  }
  if ((a.object_mask & ~kObjectMaskBits) != 0) {
    return "object_mask contains an object index above 14";
  }
  if (!is_finite(a.clipgain) || !is_finite(a.phase_new) || !is_finite(a.output_scale)) {
    return "clipgain, phase_new, and output_scale must be finite";
  }
  for (int i = 0; i < kObjectSlots; ++i) {
    if ((a.object_mask & (1u << i)) == 0) continue;
    if (!is_supported_band_count(a.num_bands[i])) return "unsupported parameter-band count";
    if (a.n_dpoints[i] != 1 && a.n_dpoints[i] != 2) return "n_dpoints must be 1 or 2";
    if (a.slope_idx[i] > 1) return "slope_idx must be 0 or 1";
  }
  return nullptr;
}

// Channels 3 and 4 are whole items: their phase shift, right after their
// analysis, reads the channel's whole spectrum. They are handed out first,
// and the slot ranges of channels 0 to 2 fill the threads around them. Range
// items are 5 + channel + 3 x range; the last range of a channel also writes
// the channel's next history, so those go first.
constexpr int32_t kFirstRangeItem = kInputChannels;
constexpr int32_t range_item(int channel, int range) {
  return kFirstRangeItem + channel + kDelayedInputChannels * range;
}
constexpr int kInputRangeOrder[kInputSlotRanges] = {2, 0, 1};
static_assert(kInputChannels - kFirstShiftedChannel + kDelayedInputChannels * kInputSlotRanges <=
              kObjectSlots);

void set_input_stage(renderer_engine& engine, const frame_arguments& a) {
  frame_parameters& f = engine.frame;
  f.ramp_start_gain = engine.state.previous_gain;
  f.ramp_target_gain = a.phase_new;
  f.input = a.pcm;
  f.input_history = engine.state.next_input_history;
  engine.state.next_input_history ^= 1;
  stage_work& work = engine.pool.stages[static_cast<int>(work_stage::input_analysis)];
  int32_t count = 0;
  for (int c = kFirstShiftedChannel; c < kInputChannels; ++c) work.work_items[count++] = c;
  for (const int range : kInputRangeOrder) {
    for (int c = 0; c < kDelayedInputChannels; ++c) work.work_items[count++] = range_item(c, range);
  }
  work.work_item_count = count;
}

void set_object_stage(renderer_engine& engine, const frame_arguments& a) {
  stage_work& work = engine.pool.stages[static_cast<int>(work_stage::object)];
  int32_t count = 0;
  for (int i = 0; i < kObjectSlots; ++i) {
    if ((a.object_mask & (1u << i)) != 0) work.work_items[count++] = i;
  }
  work.work_item_count = count;
  if (count == 0) return;
  frame_parameters& f = engine.frame;
  f.num_bands = a.num_bands;
  f.n_dpoints = a.n_dpoints;
  f.slope_idx = a.slope_idx;
  f.offset_ts = a.offset_ts;
  f.matrix = a.matrix;
  f.clip_gain = a.clipgain;
  f.output_scale = a.output_scale;
  f.output = a.output;
}

// The phase shift reads and writes only its channel's spectrum and filter
// state, which no other input item touches, and every object reads the
// spectra only after the barrier that ends the input stage. So each value is
// computed from the same operands in the same order as in a separate step
// after the stage, for every thread count.
void run_input_item(renderer_engine& engine, int32_t item) {
  if (item < kFirstRangeItem) {
    analyse_input_channel(engine, item);
    if (item >= kFirstShiftedChannel) shift_input_channel(engine, item);
    return;
  }
  const int32_t range_index = item - kFirstRangeItem;
  analyse_input_range(engine, range_index % kDelayedInputChannels,
                      range_index / kDelayedInputChannels);
}

// Every active object's item writes each sample of its channel, and the LFE
// path writes each sample of channel 0 when there is an LFE input, so zeroing
// only the rest leaves the same output as zeroing everything first. It also
// keeps this thread from taking the cache lines of the channels that workers
// are about to write.
void clear_unwritten_channels(const frame_arguments& a) {
  constexpr size_t kChannelBytes = sizeof(float) * kFrameSamples;
  if (a.lfe == nullptr) std::memset(a.output, 0, kChannelBytes);
  for (int i = 0; i < kObjectSlots; ++i) {
    if ((a.object_mask & (1u << i)) != 0) continue;
    std::memset(a.output + (1 + i) * kFrameSamples, 0, kChannelBytes);
  }
}

}  // namespace

void reset_signal_state(renderer_engine& engine) {
  std::memset(static_cast<void*>(&engine.state), 0, sizeof engine.state);
  engine.state.previous_gain = kDefaultGain;
}

void run_work_item(renderer_engine& engine, work_stage stage, int32_t item) {
  if (stage == work_stage::input_analysis) {
    run_input_item(engine, item);
  } else {
    render_object(engine, item);
  }
}

renderer_engine* create_renderer() {
  auto* engine = new (std::nothrow) renderer_engine;
  if (engine == nullptr) return nullptr;
  fill_constant_tables(engine->tables);
  reset_renderer(*engine);
  return engine;
}

void destroy_renderer(renderer_engine* engine) { delete engine; }

void reset_renderer(renderer_engine& engine) {
  reset_signal_state(engine);
  engine.error.clear();
}

int32_t process_frame(renderer_engine& engine, const frame_arguments& args) {
  engine.error.clear();
  if (const char* message = check_arguments(args)) return refuse(engine.error, message);
  set_input_stage(engine, args);
  set_object_stage(engine, args);
  engine.state.previous_gain = args.phase_new;
  begin_frame_work(engine);
  // While the workers wake: the LFE channel and the channels of inactive
  // slots belong to no work item.
  clear_unwritten_channels(args);
  run_lfe_path(engine, args.lfe, args.output_scale, args.output);
  finish_frame_work(engine);
  return kSuccess;
}

}  // namespace tavr::joc
