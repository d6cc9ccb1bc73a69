#include "speaker/speaker_renderer.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "frame/boundary.h"
#include "frame/finite.h"
#include "speaker/object_panner.h"

namespace tavr::speaker {
namespace {

constexpr int kCoordinates = 3;
constexpr uint8_t kMaxRegion = kRegions - 1;

std::size_t object_entry(uint32_t event, int object) {
  return static_cast<std::size_t>(event) * kObjects + static_cast<std::size_t>(object);
}

// The block an event is moved to: offsets up to 16 past a boundary go back to it.
uint64_t event_block(uint32_t offset) {
  return (static_cast<uint64_t>(offset) + 15) >> kBlockShift;
}

const char* check_object(const process_arguments& a, uint32_t e, int j) {
  const std::size_t entry = object_entry(e, j);
  if (a.regions != nullptr && a.regions[entry] > kMaxRegion) return "region index is above 6";
  if (a.gains != nullptr && !is_finite(a.gains[entry])) return "object gain is not finite";
  const uint16_t* position = a.positions + entry * kCoordinates;
  for (int axis = 0; axis < kCoordinates; ++axis) {
    if (position[axis] > kQ15Max) return "Q15 object coordinate is above 32767";
  }
  return nullptr;
}

const char* check_event(const process_arguments& a, uint32_t e) {
  if (a.metadata_offsets[e] > a.sample_count) return "metadata offset exceeds sample_count";
  if (e > 0 && a.metadata_offsets[e] < a.metadata_offsets[e - 1]) {
    return "metadata offsets must be nondecreasing";
  }
  for (int j = 0; j < kObjects; ++j) {
    if (const char* message = check_object(a, e, j)) return message;
  }
  return nullptr;
}

// The first failing check's message, or null when the call may proceed.
const char* check_arguments(const process_arguments& a) {
  if (a.pcm == nullptr || a.out == nullptr) {
    return "null PCM pointer passed to tavr_speaker_renderer_process";
  }
  if (a.sample_count % kBlock != 0) return "sample_count must be a multiple of 32";
  if (a.metadata_count == 0) return nullptr;
  if (a.metadata_offsets == nullptr || a.ramp_durations == nullptr || a.positions == nullptr) {
    return "metadata arrays are null while metadata_count is nonzero";
  }
  for (uint32_t e = 0; e < a.metadata_count; ++e) {
    if (const char* message = check_event(a, e)) return message;
  }
  return nullptr;
}

void apply_event(speaker_renderer_engine& engine, const process_arguments& a, uint32_t e) {
  const int32_t ramp_blocks = ramp_blocks_for(a.ramp_durations[e]);
  for (int j = 0; j < kObjects; ++j) {
    const std::size_t entry = object_entry(e, j);
    const uint8_t region = a.regions != nullptr ? a.regions[entry] : 0;
    const bool elevation = a.elevation_flags != nullptr ? a.elevation_flags[entry] != 0 : true;
    const double gain = a.gains != nullptr ? a.gains[entry] : 1.0;
    const uint16_t* p = a.positions + entry * kCoordinates;
    const slot_gains targets = object_pan_gains(engine, p[0], p[1], p[2], region, elevation, gain);
    start_ramps(engine.ramps, j, targets, engine.layout->channel_count, ramp_blocks);
  }
}

}  // namespace

speaker_renderer_engine* create_speaker_renderer(uint32_t layout_id) {
  const speaker_layout* layout = find_layout(layout_id);
  if (layout == nullptr) return nullptr;
  auto* engine = new (std::nothrow) speaker_renderer_engine{};
  if (engine == nullptr) return nullptr;
  engine->layout = layout;
  for (int i = 0; i < layout->channel_count; ++i) {
    engine->slot_to_channel[layout->channel_order[i]] = static_cast<uint8_t>(i);
  }
  engine->position_attenuation_db = position_attenuation_db_of(layout_id);
  engine->floor_y_exponent = floor_y_exponent_of(layout_id);
  engine->lfe_pass_through = has_lfe_pass_through(layout_id);
  engine->mix_channels = fastest_mix_kernel();
  return engine;
}

void destroy_speaker_renderer(speaker_renderer_engine* engine) { delete engine; }

void reset_speaker_renderer(speaker_renderer_engine& engine) {
  std::memset(static_cast<void*>(&engine.ramps), 0, sizeof engine.ramps);
  engine.error.clear();
}

int32_t process_speaker_renderer(speaker_renderer_engine& engine, const process_arguments& a) {
  engine.error.clear();
  if (const char* message = check_arguments(a)) return refuse(engine.error, message);
  // Every block writes all of its output frames, so the blocks together cover `out`.
  const uint32_t block_count = a.sample_count / kBlock;
  uint32_t next = 0;
  for (uint32_t b = 0; b < block_count; ++b) {
    while (next < a.metadata_count && event_block(a.metadata_offsets[next]) == b) {
      apply_event(engine, a, next++);
    }
    mix_block(engine, a.pcm, a.out, b);
  }
  // Events on the boundary after the last block take effect from the next call.
  for (; next < a.metadata_count; ++next) {
    if (event_block(a.metadata_offsets[next]) != block_count) {
      return refuse(engine.error, "metadata alignment produced an event outside this process call");
    }
    apply_event(engine, a, next);
  }
  return kSuccess;
}

}  // namespace tavr::speaker
