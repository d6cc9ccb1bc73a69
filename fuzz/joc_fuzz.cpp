// Drives the JOC object renderer with arbitrary masks, band counts, interpolation
// settings, matrices and scalars over a few frames.
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "tavrine_core.h"

namespace {

constexpr int kFrame = 1536;
constexpr int kObjects = 15;
constexpr uint8_t kBandCounts[] = {1, 3, 5, 7, 9, 12, 15, 23};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input in(data, size);
  tavr_renderer renderer = tavr_renderer_create();
  if (renderer == nullptr) return 0;
  if (in.take<uint8_t>() > 200) tavr_renderer_set_threads(renderer, static_cast<int32_t>(in.below(4)));
  std::vector<float> pcm(5 * kFrame), lfe(kFrame), output(16 * kFrame);
  std::vector<double> matrix(kObjects * 2 * 5 * 23);
  uint8_t num_bands[kObjects], n_dpoints[kObjects], slope_idx[kObjects], offset_ts[2 * kObjects];
  for (int frame = 0; frame < 3; ++frame) {
    for (float& v : pcm) v = static_cast<float>(in.number());
    for (float& v : lfe) v = static_cast<float>(in.number());
    in.fill(matrix);
    const uint32_t mask = in.take<uint8_t>() < 240 ? in.below(1u << 15) : in.take<uint32_t>();
    for (int i = 0; i < kObjects; ++i) {
      num_bands[i] = in.take<uint8_t>() < 240 ? kBandCounts[in.below(8)] : in.take<uint8_t>();
      n_dpoints[i] = in.take<uint8_t>() < 240 ? 1 + in.below(2) : in.take<uint8_t>();
      slope_idx[i] = in.take<uint8_t>() < 240 ? in.below(2) : in.take<uint8_t>();
      offset_ts[2 * i] = in.take<uint8_t>();
      offset_ts[2 * i + 1] = in.take<uint8_t>();
    }
    const double clipgain = in.number();
    const float phase_new = static_cast<float>(in.number());
    const float output_scale = static_cast<float>(in.number());
    const bool with_lfe = in.take<uint8_t>() & 1;
    tavr_renderer_process(renderer, pcm.data(), with_lfe ? lfe.data() : nullptr, mask, num_bands,
                          n_dpoints, slope_idx, offset_ts, matrix.data(), clipgain, phase_new,
                          output_scale, output.data());
  }
  tavr_renderer_destroy(renderer);
  return 0;
}
