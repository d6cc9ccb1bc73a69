// The speaker renderer's engine object, lifecycle and process call, behind the C exports.
#pragma once

#include <cstdint>

#include "frame/last_error.h"
#include "speaker/gain_ramps.h"
#include "speaker/layout_table.h"
#include "speaker/mix_kernels.h"

namespace tavr::speaker {

struct speaker_renderer_engine {
  const speaker_layout* layout;  // fixed for the handle's life
  double position_attenuation_db;
  int32_t floor_y_exponent;
  bool lfe_pass_through;
  ramp_state ramps;
  uint8_t slot_to_channel[kSlots];  // inverse of the layout's channel_order
  last_error error;
  mix_kernel mix_channels;  // chosen for the processor at create
  mix_scratch scratch;
};

struct process_arguments {
  const float* pcm;
  uint32_t sample_count;
  uint32_t metadata_count;
  const uint32_t* metadata_offsets;
  const uint32_t* ramp_durations;
  const uint16_t* positions;       // [event][object][x, y, z]
  const uint8_t* regions;          // may be null: region 0
  const uint8_t* elevation_flags;  // may be null: overhead speakers allowed
  const double* gains;             // may be null: gain 1.0
  double* out;
};

// Null for an id outside the layout table or when memory cannot be obtained.
speaker_renderer_engine* create_speaker_renderer(uint32_t layout_id);
void destroy_speaker_renderer(speaker_renderer_engine* engine);
void reset_speaker_renderer(speaker_renderer_engine& engine);
// Checks the arguments in their fixed order, then renders; -1 with a message when refused.
int32_t process_speaker_renderer(speaker_renderer_engine& engine, const process_arguments& args);

}  // namespace tavr::speaker
