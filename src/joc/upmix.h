// Band maps and matrix interpolation: one object's spectrum from the five input spectra.
#pragma once

#include <cstdint>

#include "joc/renderer_engine.h"

namespace tavr::joc {

// Parameter band of each filter-bank band for a supported count, else null.
const uint8_t* band_map(int parameter_bands);

// Object-stage upmix of one slot into object, updating the slot's previous coefficients.
void build_object(renderer_engine& engine, int slot, frame_spectrum& object);

}  // namespace tavr::joc
