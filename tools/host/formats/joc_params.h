// The JOC renderer's per-frame upmix parameters, read from their JSON file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavr::host {

inline constexpr int kJocFrame = 1536;
inline constexpr int kJocObjects = 15;
inline constexpr int kJocOutputs = 16;
inline constexpr int kJocDelay = 1217;
inline constexpr int kJocMatrixSize = kJocObjects * 2 * 5 * 23;

// The upmix parameters of one 1536-sample frame, as the JOC renderer takes them.
struct joc_frame_params {
  uint32_t object_mask = 0;
  std::array<uint8_t, kJocObjects> num_bands{};
  std::array<uint8_t, kJocObjects> n_dpoints{};
  std::array<uint8_t, kJocObjects> slope_idx{};
  std::array<uint8_t, kJocObjects * 2> offset_ts{};
  std::vector<double> matrix = std::vector<double>(kJocMatrixSize, 0.0);  // ((i*2 + p)*5 + c)*23 + b
  double clipgain = 1.0;
  float phase_new = 0.0625f;
  float output_scale = 1.0f;
};

// The parameter frames of a file, checked in full when read but parsed and
// decoded one at a time when asked for, from where each lies in the file: a
// decoded frame takes about 28 KB and a parsed one about ten times its text,
// so memory stays the same whatever the file's length. Made from decoded
// frames as well (tests, the demo).
class joc_param_frames {
 public:
  joc_param_frames(std::vector<joc_frame_params> decoded);  // NOLINT: decoded frames stand in as they are
  std::size_t size() const;
  joc_frame_params operator[](std::size_t index) const;

  struct parsed_file;  // the file's parsed frames and its name, for messages

 private:
  friend joc_param_frames read_joc_param_frames(const std::string&, std::optional<std::size_t>);
  explicit joc_param_frames(std::shared_ptr<const parsed_file> file);
  std::vector<joc_frame_params> decoded_;
  std::shared_ptr<const parsed_file> file_;
};

// Reads and checks every frame of the parameter JSON as it streams, keeping
// only where each frame lies; host_error as read_joc_params, with the same
// messages as for the whole text.
joc_param_frames read_joc_param_frames(const std::string& path, std::optional<std::size_t> audio_frames);

// Reads the parameter JSON (docs/joc_params.md); host_error naming file, field
// and value. With `audio_frames`, a file of another frame count is refused
// before its frames are decoded.
std::vector<joc_frame_params> read_joc_params(const std::string& path,
                                              std::optional<std::size_t> audio_frames = std::nullopt);
// The same from the text; `file_name` only starts the messages.
std::vector<joc_frame_params> parse_joc_params(const std::string& text, const std::string& file_name,
                                               std::optional<std::size_t> audio_frames = std::nullopt);

}  // namespace tavr::host
