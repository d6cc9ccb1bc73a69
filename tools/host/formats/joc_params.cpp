// The reader of the JOC renderer's per-frame upmix parameters (docs/joc_params.md).
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "host/formats/input_file.h"
#include "host/formats/input_limits.h"
#include "host/formats/joc_params.h"
#include "host/host_error.h"

namespace tavr::host {
namespace {

using json = nlohmann::json;

constexpr int kMaxBands = 23;
constexpr int kChannels5 = 5;
constexpr std::array<int, 8> kBandCounts{1, 3, 5, 7, 9, 12, 15, 23};
constexpr const char* kFormatName = "tavrine-joc-params";

// "name[i]", built by appending (GCC 12 warns falsely on literal + string).
std::string indexed(std::string name, std::size_t i) {
  name.append("[");
  name.append(std::to_string(i));
  name.append("]");
  return name;
}

// Messages name the frame and field as a JSON path would: frames[3].num_bands[2].
class field_reader {
 public:
  field_reader(const std::string& file, std::string where) : file_(file), where_(std::move(where)) {}

  [[noreturn]] void fail_at(const std::string& field, const std::string& reason) const {
    fail(file_, where_ + field, reason);
  }

  const json& member(const json& object, const std::string& name) const {
    const auto found = object.find(name);
    if (found == object.end()) fail_at("." + name, "missing");
    return *found;
  }

  double number(const json& value, const std::string& field, double minimum, double maximum) const {
    if (!value.is_number()) fail_at(field, shown_json(value) + " is not a number");
    const double v = value.get<double>();
    if (!std::isfinite(v) || v < minimum || v > maximum) {
      fail_at(field, shown_json(value) + " is outside " + shown(minimum) + " to " + shown(maximum));
    }
    return v;
  }

  long whole(const json& value, const std::string& field, long minimum, long maximum) const {
    if (!value.is_number_integer()) fail_at(field, shown_json(value) + " is not a whole number");
    const auto v = value.get<long long>();
    if (v < minimum || v > maximum) {
      fail_at(field, shown_json(value) + " is outside " + std::to_string(minimum) + " to " + std::to_string(maximum));
    }
    return static_cast<long>(v);
  }

  const json& array(const json& value, const std::string& field, std::size_t size) const {
    if (!value.is_array()) fail_at(field, "is not an array");
    if (value.size() != size) {
      fail_at(field, "has " + std::to_string(value.size()) + " entries where " + std::to_string(size) + " are needed");
    }
    return value;
  }

 private:
  static std::string shown(double v) { return shortest_number(v); }

  const std::string& file_;
  std::string where_;
};

void read_object_bytes(const field_reader& reader, const json& frame, const std::string& name,
                       std::array<uint8_t, kJocObjects>& values) {
  const json& list = reader.array(reader.member(frame, name), "." + name, kJocObjects);
  for (int i = 0; i < kJocObjects; ++i) {
    values[static_cast<std::size_t>(i)] =
        static_cast<uint8_t>(reader.whole(list[static_cast<std::size_t>(i)], indexed("." + name, static_cast<std::size_t>(i)), 0, 255));
  }
}

// The engine's own checks of an active object, with the file's names for the fields.
void check_active_object(const field_reader& reader, const joc_frame_params& params, int i) {
  const auto slot = static_cast<std::size_t>(i);
  if (std::find(kBandCounts.begin(), kBandCounts.end(), params.num_bands[slot]) == kBandCounts.end()) {
    reader.fail_at(indexed(".num_bands", slot),
                   std::to_string(params.num_bands[slot]) + " is not one of 1, 3, 5, 7, 9, 12, 15, 23");
  }
  if (params.n_dpoints[slot] != 1 && params.n_dpoints[slot] != 2) {
    reader.fail_at(indexed(".n_dpoints", slot), std::to_string(params.n_dpoints[slot]) + " is not 1 or 2");
  }
  if (params.slope_idx[slot] > 1) {
    reader.fail_at(indexed(".slope_idx", slot), std::to_string(params.slope_idx[slot]) + " is not 0 or 1");
  }
}

// matrix[i][p][c][b]: for an active object n_dpoints points of 5 channels of
// num_bands gains; the entry of an inactive object is not read.
void read_matrix(const field_reader& reader, const json& frame, joc_frame_params& params) {
  const json& matrix = reader.array(reader.member(frame, "matrix"), ".matrix", kJocObjects);
  for (int i = 0; i < kJocObjects; ++i) {
    if ((params.object_mask >> i & 1u) == 0) continue;
    const auto slot = static_cast<std::size_t>(i);
    const std::string object = indexed(".matrix", slot);
    const json& points = reader.array(matrix[slot], object, params.n_dpoints[slot]);
    for (std::size_t p = 0; p < points.size(); ++p) {
      const std::string point = indexed(object, p);
      const json& channels = reader.array(points[p], point, kChannels5);
      for (std::size_t c = 0; c < kChannels5; ++c) {
        const std::string channel = indexed(point, c);
        const json& bands = reader.array(channels[c], channel, params.num_bands[slot]);
        for (std::size_t b = 0; b < bands.size(); ++b) {
          params.matrix[((slot * 2 + p) * kChannels5 + c) * kMaxBands + b] =
              reader.number(bands[b], indexed(channel, b), -kMaxJocGain, kMaxJocGain);
        }
      }
    }
  }
}

joc_frame_params read_frame(const std::string& path, const json& frame, std::size_t index) {
  const field_reader reader(path, indexed("frames", index));
  if (!frame.is_object()) reader.fail_at("", "is not an object");
  joc_frame_params params;
  params.object_mask = static_cast<uint32_t>(reader.whole(reader.member(frame, "object_mask"), ".object_mask", 0, 0x7fff));
  read_object_bytes(reader, frame, "num_bands", params.num_bands);
  read_object_bytes(reader, frame, "n_dpoints", params.n_dpoints);
  read_object_bytes(reader, frame, "slope_idx", params.slope_idx);
  const json& offsets = reader.array(reader.member(frame, "offset_ts"), ".offset_ts", kJocObjects);
  for (int i = 0; i < kJocObjects; ++i) {
    const std::string field = indexed(".offset_ts", static_cast<std::size_t>(i));
    const json& pair = reader.array(offsets[static_cast<std::size_t>(i)], field, 2);
    for (std::size_t p = 0; p < 2; ++p) {
      params.offset_ts[static_cast<std::size_t>(2 * i) + p] =
          static_cast<uint8_t>(reader.whole(pair[p], indexed(field, p), 0, 255));
    }
  }
  for (int i = 0; i < kJocObjects; ++i) {
    if (params.object_mask >> i & 1u) check_active_object(reader, params, i);
  }
  read_matrix(reader, frame, params);
  if (frame.contains("clipgain")) params.clipgain = reader.number(frame["clipgain"], ".clipgain", -kMaxJocGain, kMaxJocGain);
  if (frame.contains("phase_new")) {
    params.phase_new = static_cast<float>(reader.number(frame["phase_new"], ".phase_new", -kMaxJocGain, kMaxJocGain));
  }
  if (frame.contains("output_scale")) {
    params.output_scale = static_cast<float>(reader.number(frame["output_scale"], ".output_scale", -kMaxJocGain, kMaxJocGain));
  }
  return params;
}

}  // namespace

std::vector<joc_frame_params> read_joc_params(const std::string& path, std::optional<std::size_t> audio_frames) {
  return parse_joc_params(read_text_file(path, kMaxJocParamsBytes, "a JOC parameter file"), path, audio_frames);
}

namespace {

// The document's frames, checked as far as their count: refused before any is
// decoded when the audio has another number of frames.
const json& checked_frames(const json& document, const std::string& path, std::optional<std::size_t> audio_frames) {
  const field_reader top(path, "");
  if (!document.is_object()) top.fail_at("", "the document is not a JSON object");
  const json& format = top.member(document, "format");
  if (format != kFormatName) fail(path, "format", shown_json(format) + " is not \"" + kFormatName + "\"");
  const json& frames = top.member(document, "frames");
  if (!frames.is_array() || frames.empty()) fail(path, "frames", "is not a non-empty array");
  if (audio_frames && frames.size() != *audio_frames) {
    fail(path, "frames", std::to_string(frames.size()) + " frames of parameters for " + std::to_string(*audio_frames) +
                             " frames of 1536 samples of audio");
  }
  return frames;
}

// Bytes read from a streamed file at a time.
constexpr std::size_t kStreamedBytes = 1 << 16;

// The file's nesting, as parse_json_text measures a text's before parsing it.
void check_nesting(const text_file& file, const std::string& path) {
  json_nesting nesting(path);
  std::vector<char> buffer(kStreamedBytes);
  std::uintmax_t offset = 0;
  while (const std::size_t got = file.read_at(offset, buffer.data(), buffer.size())) {
    nesting.scan(std::string_view(buffer.data(), got));
    offset += got;
  }
}

// The bytes of a file for nlohmann's SAX parser, through a buffer, counting
// those the parser has taken: after it takes a bracket, the count is the
// bracket's end.
class counted_bytes {
 public:
  explicit counted_bytes(const text_file& file) : file_(file) {}
  bool at_end() {
    if (at_ == end_) {
      end_ = file_.read_at(taken_, buffer_.data(), buffer_.size());
      at_ = 0;
    }
    return end_ == 0;
  }
  char current() const { return buffer_[at_]; }
  void advance() {
    ++at_;
    ++taken_;
  }
  std::uint64_t taken() const { return taken_; }

 private:
  const text_file& file_;
  std::vector<char> buffer_ = std::vector<char>(kStreamedBytes);
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::uint64_t taken_ = 0;
};

class counted_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  counted_iterator() = default;
  explicit counted_iterator(counted_bytes* bytes) : bytes_(bytes) {}
  char operator*() const { return bytes_->current(); }
  counted_iterator& operator++() {
    bytes_->advance();
    return *this;
  }
  counted_iterator operator++(int) {
    counted_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const counted_iterator& other) const { return done() == other.done(); }

 private:
  bool done() const { return bytes_ == nullptr || bytes_->at_end(); }
  counted_bytes* bytes_ = nullptr;
};

// Where one frame's object lies in the file; empty for a frame that is not an object.
struct frame_span {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// One pass over the whole document without building it: the census of its
// values, and a skeleton that holds the top object's members and their own
// entries, every container among those empty. The skeleton takes the checks
// a whole parsed document takes, with the same messages; the frames' objects
// are found again by their spans.
class document_scan {
 public:
  explicit document_scan(const counted_bytes& bytes) : bytes_(bytes) {}

  json skeleton;
  std::vector<frame_span> frames;  // one per entry of the frames list
  json_census census;
  std::string fault;  // why the text is malformed JSON, or empty

  bool null() { return census.null() && scalar(nullptr); }
  bool boolean(bool v) { return census.boolean(v) && scalar(v); }
  bool number_integer(json::number_integer_t v) { return census.number_integer(v) && scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return census.number_unsigned(v) && scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return census.number_float(v, s) && scalar(v);
  }
  bool string(json::string_t& v) { return census.string(v) && scalar(v); }
  bool binary(json::binary_t& v) { return census.binary(v) && scalar(json::binary(v)); }
  bool start_object(std::size_t n) { return census.start_object(n) && open(json::object()); }
  bool start_array(std::size_t n) { return census.start_array(n) && open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    census.key(k);
    if (depth_ == built_.size()) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    fault = malformed_json_reason(error);
    return false;
  }

 private:
  // Levels: 0 the document, 1 the top object's members, 2 their entries.
  static constexpr std::size_t kBuiltLevels = 2;

  template <class V>
  bool scalar(V&& v) {
    if (depth_ <= kBuiltLevels) place(json(std::forward<V>(v)));
    if (depth_ == kBuiltLevels && in_frames_) frames.push_back({});
    return true;
  }

  bool open(json container) {
    if (depth_ <= kBuiltLevels) {
      if (depth_ == 1) {
        in_frames_ = built_.front()->is_object() && key_ == "frames";
        // A later frames list replaces an earlier one, as in a parsed document.
        if (in_frames_) frames.clear();
      }
      json* placed = place(std::move(container));
      if (depth_ < kBuiltLevels) built_.push_back(placed);
      if (depth_ == kBuiltLevels && in_frames_) {
        frames.push_back({});
        if (placed->is_object()) frames.back().first = bytes_.taken() - 1;
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == kBuiltLevels && in_frames_ && frames.back().first != 0) frames.back().end = bytes_.taken();
    if (depth_ < kBuiltLevels) built_.pop_back();
    if (depth_ == 1) in_frames_ = false;
    return true;
  }

  // The value at the current level, into the container being built.
  json* place(json value) {
    if (built_.empty()) {
      skeleton = std::move(value);
      return &skeleton;
    }
    json& parent = *built_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& member = parent[key_];
    member = std::move(value);
    return &member;
  }

  const counted_bytes& bytes_;
  std::vector<json*> built_;  // the open containers whose entries are built
  std::size_t depth_ = 0;     // open containers
  std::string key_;           // the last key of the innermost built object
  bool in_frames_ = false;    // inside the top object's frames list
};

}  // namespace

struct joc_param_frames::parsed_file {
  std::string path;
  std::vector<frame_span> spans;
  std::unique_ptr<text_file> file;

  json frame(std::size_t index) const {
    const frame_span& span = spans.at(index);
    return parse_json_text(file->text_at(span.first, static_cast<std::size_t>(span.end - span.first)), path);
  }
};

joc_param_frames::joc_param_frames(std::vector<joc_frame_params> decoded) : decoded_(std::move(decoded)) {}

joc_param_frames::joc_param_frames(std::shared_ptr<const parsed_file> file) : file_(std::move(file)) {}

std::size_t joc_param_frames::size() const { return file_ ? file_->spans.size() : decoded_.size(); }

joc_frame_params joc_param_frames::operator[](std::size_t index) const {
  if (!file_) return decoded_.at(index);
  return read_frame(file_->path, file_->frame(index), index);
}

joc_param_frames read_joc_param_frames(const std::string& path, std::optional<std::size_t> audio_frames) {
  auto file = std::make_shared<joc_param_frames::parsed_file>();
  file->path = path;
  file->file = std::make_unique<text_file>(path, kMaxJocParamsBytes, "a JOC parameter file");
  // The checks of parse_json_text, in its order: nesting, census, syntax.
  check_nesting(*file->file, path);
  counted_bytes bytes(*file->file);
  document_scan scan(bytes);
  json::sax_parse(counted_iterator(&bytes), counted_iterator(), &scan);
  check_json_census(scan.census, path);
  if (!scan.fault.empty()) fail(path, "", "malformed JSON: " + scan.fault);
  const json& frames = checked_frames(scan.skeleton, path, audio_frames);
  file->spans = std::move(scan.frames);
  // Every frame is checked now, so that a fault ends the run before it renders.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].is_object()) read_frame(path, frames[i], i);
    read_frame(path, file->frame(i), i);
  }
  return joc_param_frames(std::move(file));
}

std::vector<joc_frame_params> parse_joc_params(const std::string& text, const std::string& path,
                                               std::optional<std::size_t> audio_frames) {
  const json document = parse_json_text(text, path);
  const json& frames = checked_frames(document, path, audio_frames);
  std::vector<joc_frame_params> params;
  params.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) params.push_back(read_frame(path, frames[i], i));
  return params;
}

}  // namespace tavr::host
