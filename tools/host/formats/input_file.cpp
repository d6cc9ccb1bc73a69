#include "host/formats/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "host/formats/input_limits.h"
#include "host/host_error.h"

namespace tavr::host {
namespace {

// What a file that is not regular is, for the message.
std::string_view kind_of(std::filesystem::file_type type) {
  switch (type) {
    case std::filesystem::file_type::not_found: return "no such file";
    case std::filesystem::file_type::directory: return "is a folder, not a file";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character: return "is a device, not a regular file";
    case std::filesystem::file_type::fifo: return "is a FIFO, not a regular file";
    case std::filesystem::file_type::socket: return "is a socket, not a regular file";
    default: break;
  }
  return "is not a regular file";
}

std::filesystem::file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return std::filesystem::file_type::regular;
  if (S_ISDIR(mode)) return std::filesystem::file_type::directory;
  if (S_ISBLK(mode)) return std::filesystem::file_type::block;
  if (S_ISCHR(mode)) return std::filesystem::file_type::character;
  if (S_ISFIFO(mode)) return std::filesystem::file_type::fifo;
  if (S_ISSOCK(mode)) return std::filesystem::file_type::socket;
  return std::filesystem::file_type::unknown;
}

}  // namespace

void check_input_file(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error && status.type() != std::filesystem::file_type::not_found) {
    fail(path, "", "cannot be read (" + error.message() + ")");
  }
  if (status.type() != std::filesystem::file_type::regular) fail(path, "", kind_of(status.type()));
}

text_file::text_file(const std::string& path, std::size_t limit, std::string_view what)
    : path_(path), limit_(limit), what_(what) {
  // Opened without blocking, so that a FIFO cannot hang the open; refused after
  // fstat unless it is a regular file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == ENOENT || errno == ENOTDIR) fail(path, "", "no such file");
    fail(path, "", std::string("cannot be opened (") + std::strerror(errno) + ")");
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) fail_closing(std::string("cannot be read (") + std::strerror(errno) + ")");
  if (!S_ISREG(info.st_mode)) fail_closing(std::string(kind_of(type_of(info.st_mode))));
  size_ = static_cast<std::uintmax_t>(info.st_size);
  if (size_ > limit_) fail_closing(too_large(size_));
}

text_file::~text_file() {
  if (fd_ >= 0) ::close(fd_);
}

void text_file::fail_closing(const std::string& reason) {
  ::close(fd_);
  fd_ = -1;
  fail(path_, "", reason);
}

std::string text_file::too_large(std::uintmax_t bytes) const {
  return "is " + std::to_string(bytes) + " bytes, more than the " + std::to_string(limit_) + " bytes " +
         std::string(what_) + " may hold";
}

std::size_t text_file::read_at(std::uintmax_t offset, char* to, std::size_t size) const {
  // The file may grow while it is read: one byte past the limit at most.
  const std::uintmax_t room = offset > limit_ ? 0 : limit_ + 1 - offset;
  const std::size_t allowed = static_cast<std::size_t>(std::min<std::uintmax_t>(size, room));
  for (;;) {
    const ssize_t got = ::pread(fd_, to, allowed, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(path_, "", std::string("cannot be read (") + std::strerror(errno) + ")");
    if (offset + static_cast<std::uintmax_t>(got) > limit_) {
      fail(path_, "", too_large(offset + static_cast<std::uintmax_t>(got)));
    }
    return static_cast<std::size_t>(got);
  }
}

std::string text_file::text_at(std::uintmax_t offset, std::size_t size) const {
  std::string text(size, '\0');
  std::size_t used = 0;
  while (used < size) {
    const std::size_t got = read_at(offset + used, text.data() + used, size - used);
    if (got == 0) fail(path_, "", "changed while it was read (ends at " + std::to_string(offset + used) + " bytes)");
    used += got;
  }
  return text;
}

std::string read_text_file(const std::string& path, std::size_t limit, std::string_view what) {
  text_file file(path, limit, what);
  std::string text(static_cast<std::size_t>(file.size()), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::min(limit + 1, text.size() + 4096));
    const std::size_t got = file.read_at(used, text.data() + used, text.size() - used);
    if (got == 0) break;
    used += got;
  }
  text.resize(used);
  return text;
}

void check_json_census(const json_census& census, const std::string& path) {
  if (census.bytes() > kMaxJsonParsedBytes) {
    constexpr std::uint64_t kMegabyte = 1 << 20;
    fail(path, "", "holds " + std::to_string(census.values) + " JSON values, about " +
                       std::to_string(census.bytes() / kMegabyte) + " MB parsed, more than the " +
                       std::to_string(kMaxJsonParsedBytes / kMegabyte) + " MB a JSON input may take");
  }
}

std::string malformed_json_reason(const std::exception& error) {
  // Parse errors, and numbers beyond double such as 1e400. nlohmann's texts
  // start with an exception tag ("[json.exception.parse_error.101] ").
  std::string_view reason = error.what();
  if (const auto tag = reason.find("] "); reason.starts_with("[json.") && tag != std::string_view::npos) {
    reason.remove_prefix(tag + 2);
  }
  return std::string(reason);
}

void json_nesting::scan(std::string_view text) {
  for (const char c : text) {
    if (escaped_) {
      escaped_ = false;
    } else if (in_string_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '[' || c == '{') {
      if (++depth_ > kMaxJsonDepth) {
        fail(path_, "", "malformed JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels at byte " +
                            std::to_string(at_));
      }
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
    ++at_;
  }
}

nlohmann::json parse_json_text(const std::string& text, const std::string& path) {
  using json = nlohmann::json;
  json_nesting(path).scan(text);
  json_census census;
  json::sax_parse(text, &census, json::input_format_t::json, false);
  check_json_census(census, path);
  try {
    return json::parse(text);
  } catch (const json::exception& error) {
    fail(path, "", "malformed JSON: " + malformed_json_reason(error));
  }
}

std::string shown_json(const nlohmann::json& value) {
  if (value.is_string()) return quoted_value(value.get_ref<const std::string&>());
  if (value.is_array()) return "a list of " + std::to_string(value.size());
  if (value.is_object()) return "an object";
  if (value.is_number_float()) return shortest_number(value.get<double>());
  return one_line(value.dump(), kMaxShownLength);
}

}  // namespace tavr::host
