// Opening inputs safely: only regular files are read (a device or FIFO could be
// read forever), and a text is read only up to its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavr::host {

// Throws host_error naming `path` unless it names a regular file (symbolic
// links followed): "no such file", "is a folder, not a file", "is a device, not
// a regular file", "is a FIFO, not a regular file".
void check_input_file(const std::string& path);

// A regular file of at most `limit` bytes, opened as read_text_file opens it,
// read in pieces; `what` names the input in the messages ("a JSON scene").
// Every fault is a host_error naming the file.
class text_file {
 public:
  text_file(const std::string& path, std::size_t limit, std::string_view what);
  ~text_file();
  text_file(const text_file&) = delete;
  text_file& operator=(const text_file&) = delete;

  std::uintmax_t size() const { return size_; }  // when opened
  // Up to `size` bytes from `offset`; 0 at the end. Refuses the file when it
  // holds more than `limit` bytes, as it may grow while it is read.
  std::size_t read_at(std::uintmax_t offset, char* to, std::size_t size) const;
  // Exactly `size` bytes from `offset`.
  std::string text_at(std::uintmax_t offset, std::size_t size) const;

 private:
  [[noreturn]] void fail_closing(const std::string& reason);
  std::string too_large(std::uintmax_t bytes) const;

  std::string path_;
  std::size_t limit_;
  std::string what_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// The whole file, which must be a regular file of at most `limit` bytes;
// `what` names the input in the message ("a JSON scene").
std::string read_text_file(const std::string& path, std::size_t limit, std::string_view what);

// Counts what parsing a JSON text would build, without building it, to bound
// the parsed form's memory before parsing: nlohmann frees a value with a
// stack of its own, so running out of memory while a parse unwinds ends the
// process instead of throwing.
struct json_census {
  using json = nlohmann::json;
  std::uint64_t values = 0, keys = 0, containers = 0, strings = 0, string_bytes = 0;

  // Bytes of the parsed form, rounded up from the sizes of libstdc++'s nodes:
  // a value (16) in a vector that may have doubled, a map node with its key,
  // a map or vector, a string's object and its heap beyond the short form.
  std::uint64_t bytes() const {
    return 32 * values + 96 * keys + 64 * containers + 48 * strings + string_bytes;
  }
  void text(std::size_t size) {
    ++strings;
    if (size > 15) string_bytes += size + 1;
  }
  bool null() { return ++values, true; }
  bool boolean(bool) { return ++values, true; }
  bool number_integer(json::number_integer_t) { return ++values, true; }
  bool number_unsigned(json::number_unsigned_t) { return ++values, true; }
  bool number_float(json::number_float_t, const json::string_t&) { return ++values, true; }
  bool string(json::string_t& value) { return ++values, text(value.size()), true; }
  bool binary(json::binary_t&) { return ++values, true; }
  bool start_object(std::size_t) { return ++values, ++containers, true; }
  bool key(json::string_t& value) { return ++keys, text(value.size()), true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return ++values, ++containers, true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};


// Throws host_error "path: holds N JSON values, about M MB parsed, ..." when
// the parsed form would pass kMaxJsonParsedBytes.
void check_json_census(const json_census& census, const std::string& path);

// Why nlohmann refused a text, without its exception tag: the reason of
// "path: malformed JSON: reason".
std::string malformed_json_reason(const std::exception& error);
// Nesting measured on a text as it comes, in pieces or whole, before it is
// parsed: nlohmann parses deep text without recursion, but printing or
// comparing the value recurses. (Its callback parser could stop deep text
// too, but takes quadratic time on long lists.) Throws host_error "path:
// malformed JSON: nested deeper than 64 levels at byte N".
class json_nesting {
 public:
  explicit json_nesting(const std::string& path) : path_(path) {}
  void scan(std::string_view text);

 private:
  std::string path_;
  std::size_t depth_ = 0;
  std::uintmax_t at_ = 0;  // bytes scanned
  bool in_string_ = false;
  bool escaped_ = false;  // the byte after a backslash in a string
};

// Parses JSON no deeper than kMaxJsonDepth; throws host_error "path: reason"
// for malformed or too deeply nested text.
nlohmann::json parse_json_text(const std::string& text, const std::string& path);

// A JSON value for a message: numbers and words as written, strings quoted
// and cut, lists and objects by their kind (never dumped whole).
std::string shown_json(const nlohmann::json& value);

}  // namespace tavr::host
