// A fixed-length array owned by the engine, obtained without throwing, so that
// a configure call can report missing storage instead of failing through an exception.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace tavr::binaural {

template <class T>
class owned_array {
 public:
  // Zero-filled; false (and the array left as it was) when storage cannot be obtained.
  bool allocate(std::size_t count) noexcept {
    if (count == 0) {
      items_.reset();
      count_ = 0;
      return true;
    }
    T* items = new (std::nothrow) T[count]();
    if (items == nullptr) return false;
    items_.reset(items);
    count_ = count;
    return true;
  }

  std::size_t size() const noexcept { return count_; }
  T* data() noexcept { return items_.get(); }
  const T* data() const noexcept { return items_.get(); }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }

 private:
  std::unique_ptr<T[]> items_;
  std::size_t count_ = 0;
};

}  // namespace tavr::binaural
