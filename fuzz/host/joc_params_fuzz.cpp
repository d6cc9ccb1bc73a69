// The JOC parameter reader on arbitrary text. Only host_error may leave the
// reader; the file reader, which streams, must read the same frames or refuse
// with the same message as the reader of the whole text; and what they accept
// the renderer must accept too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/host_error.h"
#include "host/rendering/render.h"

namespace {

// A file of this process's own, rewritten for each input.
const std::string& streamed_path() {
  static const std::string path = [] {
    char name[] = "/tmp/tavr_joc_params_fuzz_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  static const bool removed_at_exit = std::atexit([] { std::remove(streamed_path().c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

bool same_frame(const tavr::host::joc_frame_params& a, const tavr::host::joc_frame_params& b) {
  return a.object_mask == b.object_mask && a.num_bands == b.num_bands && a.n_dpoints == b.n_dpoints &&
         a.slope_idx == b.slope_idx && a.offset_ts == b.offset_ts && a.matrix == b.matrix &&
         a.clipgain == b.clipgain && a.phase_new == b.phase_new && a.output_scale == b.output_scale;
}

// The streamed reader against the whole text's; aborts where they differ.
void compare_streamed(const std::string& text, const std::vector<tavr::host::joc_frame_params>* whole,
                      const std::string& refusal) {
  const std::string& path = streamed_path();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  try {
    const tavr::host::joc_param_frames frames = tavr::host::read_joc_param_frames(path, std::nullopt);
    if (whole == nullptr || frames.size() != whole->size()) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!same_frame(frames[i], (*whole)[i])) std::abort();
    }
  } catch (const tavr::host::host_error& error) {
    if (whole != nullptr || error.what() != refusal) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<tavr::host::joc_frame_params> params;
  try {
    params = tavr::host::parse_joc_params(text, streamed_path());
  } catch (const tavr::host::host_error& error) {
    compare_streamed(text, nullptr, error.what());
    return 0;
  }
  compare_streamed(text, &params, "");
  // One silent frame of audio per frame of parameters.
  tavr::host::audio_buffer frames;
  frames.channels = 6;
  frames.samples.assign(params.size() * tavr::host::kJocFrame * 6, 0.0f);
  try {
    tavr::host::render_joc(frames, params, {});
  } catch (const tavr::host::host_error&) {
    std::abort();  // the reader let through what the renderer refuses
  }
  return 0;
}
