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
// The same with the terms' first factors made beforehand.
std::array<double, kShTerms> sh_weights(const vector3& v, const sh_scales& scales);
sh_scales sh_weight_scales();

// H of both ears at the weights' direction: for each band the sum over terms
// in ascending order, in the widest form the engine runs.
void reconstruct_response(const sofa_engine& engine, const std::array<double, kShTerms>& w,
                          complex_value (&h)[kEars][kHybridBands]);
// The forms behind it, equal value for value (the AVX-512 one only on
// processors that have it).
void reconstruct_response_portable(const field_config& field, const std::array<double, kShTerms>& w,
                                   complex_value (&h)[kEars][kHybridBands]);
void reconstruct_response_avx2(const field_config& field, const std::array<double, kShTerms>& w,
                               complex_value (&h)[kEars][kHybridBands]);
void reconstruct_response_avx512(const field_config& field, const std::array<double, kShTerms>& w,
                                 complex_value (&h)[kEars][kHybridBands]);

// The weights and H of all paths of a source with reflections.
using path_weights = std::array<double, kShTerms>[kMaxPaths];
using path_responses = complex_value[kMaxPaths][kEars][kHybridBands];
// H of every path at once, path by path equal to reconstruct_response (the
// AVX-512 form only on processors that have it; elsewhere path by path).
void reconstruct_paths(const sofa_engine& engine, const path_weights& w, path_responses& h);
void reconstruct_paths_avx512(const field_config& field, const path_weights& w, path_responses& h);

// direction in the listener frame (x right, y ahead, z up); extra_delay in samples.
sofa_path build_path(const sofa_engine& engine, const vector3& direction, double extra_delay,
                     double gain);
// The same into `path`, every value of it written (the band padding as zeros).
void build_path_into(const sofa_engine& engine, const vector3& direction, double extra_delay,
                     double gain, sofa_path& path);
sofa_path build_lfe_path(const sofa_engine& engine, double gain);
void build_source_paths(const sofa_engine& engine, const vector3& direction, double distance,
                        uint32_t distance_mode, double gain, path_list& paths);

double distance_scale(uint32_t distance_mode);
double send_scale(uint32_t distance_mode);

// The set_source export after its null-handle test.
int32_t set_source(sofa_engine& engine, const source_arguments& args);

}  // namespace tavr::sofa
