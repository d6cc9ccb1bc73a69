// The boundary every export passes through, so that no exception reaches the caller.
#pragma once

#include <cstdint>
#include <new>

#include "frame/last_error.h"

namespace tavr {

inline constexpr int32_t kFailure = -1;
inline constexpr int32_t kSuccess = 0;

// Runs body(); an escaping exception becomes -1 with failure_message recorded.
template <class Body>
int32_t guarded(last_error& error, const char* failure_message, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    error.set(failure_message);
    return kFailure;
  }
}

// Create exports: an escaping exception becomes a null handle.
template <class Body>
auto guarded_create(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

// Destroy and other void exports: an escaping exception is swallowed.
template <class Body>
void guarded_void(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// Records message and returns -1: the shape of every refused check.
inline int32_t refuse(last_error& error, const char* message) noexcept {
  error.set(message);
  return kFailure;
}

}  // namespace tavr
