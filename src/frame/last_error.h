// The 256-byte last-error text that every engine object carries.
#pragma once

#include <cstddef>
#include <cstdio>

namespace tavr {

inline constexpr std::size_t kLastErrorSize = 256;

class last_error {
 public:
  // Bounded "%s" write: a longer text would be cut to 255 characters and terminated.
  void set(const char* message) noexcept { std::snprintf(text_, sizeof text_, "%s", message); }
  void clear() noexcept { text_[0] = '\0'; }
  bool empty() const noexcept { return text_[0] == '\0'; }
  // Never null: the buffer when it holds a message, otherwise a static "".
  const char* text() const noexcept { return empty() ? "" : text_; }

 private:
  char text_[kLastErrorSize] = {};
};

// Shared body of every family's last-error export.
template <class Engine>
const char* last_error_text(const Engine* engine, const char* null_handle_text) noexcept {
  return engine == nullptr ? null_handle_text : engine->error.text();
}

}  // namespace tavr
