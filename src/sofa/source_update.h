// Source placement: spherical-harmonic weights, propagation paths and send gains.
#pragma once

#include <array>
#include <cstdint>

#include "sofa/sofa_engine.h"

namespace tavr::sofa {

struct vector3 {
  double x;
  double y;
  double z;
};

struct source_arguments {
  int32_t source_index;
  const double* position;
  uint32_t distance_mode;
  double gain;
  int32_t active;
  int32_t lfe;
  int32_t smooth;
};

inline constexpr const char* kSourceUpdateError = "invalid sofa binaural source update";

// Real spherical harmonics to degree 5, ACN order, Condon-Shortley phase; v is
// in the head frame of x ahead, y left, z up.
std::array<double, kShTerms> sh_weights(const vector3& v);

// H of one ear at the weights' direction: for each band the sum over terms in
// ascending order, in the avx2 form when `wide`.
void reconstruct_response(const field_config& field, const std::array<double, kShTerms>& w,
                          int ear, complex_value (&h)[kHybridBands], bool wide);
void reconstruct_response_portable(const field_config& field, const std::array<double, kShTerms>& w,
                                   int ear, complex_value (&h)[kHybridBands]);
void reconstruct_response_avx2(const field_config& field, const std::array<double, kShTerms>& w,
                               int ear, complex_value (&h)[kHybridBands]);

// direction in the listener frame (x right, y ahead, z up); extra_delay in samples.
sofa_path build_path(const sofa_engine& engine, const vector3& direction, double extra_delay,
                     double gain);
sofa_path build_lfe_path(const sofa_engine& engine, double gain);
void build_source_paths(const sofa_engine& engine, const vector3& direction, double distance,
                        uint32_t distance_mode, double gain, path_list& paths);

double distance_scale(uint32_t distance_mode);
double send_scale(uint32_t distance_mode);

// The set_source export after its null-handle test.
int32_t set_source(sofa_engine& engine, const source_arguments& args);

}  // namespace tavr::sofa
