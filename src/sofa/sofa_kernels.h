// The filterbank kernel set as the SOFA renderer keeps it.
#pragma once

#include <cstdint>
#include <vector>

namespace tavr::sofa {

struct band_map_entry {
  int32_t source_band;
  int32_t source_part;
  int32_t target_band;
  int32_t target_part;
  double weight;
};

struct kernel_tables {
  double analysis_window[640];
  double hybrid_filter[2496];
  std::vector<band_map_entry> band_map;
  double synthesis_matrix[256 * 128];
  double synthesis_window[2560];
};

}  // namespace tavr::sofa
