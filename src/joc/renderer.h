// The JOC object renderer's lifecycle and frame flow, behind the C exports.
#pragma once

#include <cstdint>

#include "joc/renderer_engine.h"

namespace tavr::joc {

struct frame_arguments {
  const float* pcm;
  const float* lfe;
  uint32_t object_mask;
  const uint8_t* num_bands;
  const uint8_t* n_dpoints;
  const uint8_t* slope_idx;
  const uint8_t* offset_ts;
  const double* matrix;
  double clipgain;
  float phase_new;
  float output_scale;
  float* output;
};

renderer_engine* create_renderer();
void destroy_renderer(renderer_engine* engine);
void reset_renderer(renderer_engine& engine);
// Checks the arguments in their fixed order, then renders the frame; -1 with a message when refused.
int32_t process_frame(renderer_engine& engine, const frame_arguments& args);

}  // namespace tavr::joc
