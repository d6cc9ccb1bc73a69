// Placeholders until the filter bank and upmix stages land.
#include "joc/frame_stages.h"

namespace tavr::joc {

void fill_constant_tables(constant_tables&) {}
void analyse_input_channel(renderer_engine&, int) {}
void apply_phase_shift_filter(renderer_engine&) {}
void run_lfe_path(renderer_engine&, const float*, float, float*) {}
void render_object(renderer_engine&, int) {}

}  // namespace tavr::joc
