// Reads fuzzer bytes as the plain values a host would pass; once the bytes run
// out every read gives zero, so any input is a complete call sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class fuzz_input {
 public:
  fuzz_input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <class T>
  T take() {
    T value{};
    const size_t n = sizeof(T) < size_ - offset_ ? sizeof(T) : size_ - offset_;
    std::memcpy(&value, data_ + offset_, n);
    offset_ += n;
    return value;
  }

  // A whole number in [0, limit).
  uint32_t below(uint32_t limit) { return limit == 0 ? 0 : take<uint32_t>() % limit; }

  // A double that is usually ordinary and sometimes extreme, infinite or NaN.
  double number() {
    const uint8_t kind = take<uint8_t>();
    if (kind < 200) return static_cast<double>(take<int16_t>()) / 1024.0;
    return take<double>();
  }

  // Bulk tables: a few bytes seed a cheap generator, so large tables stay cheap to fuzz.
  void fill(std::vector<double>& table) {
    uint64_t state = take<uint64_t>() | 1;
    const double scale = number();
    for (double& v : table) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      v = scale * (static_cast<double>(state >> 11) * 0x1p-53 - 0.5);
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};
