#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace quill_gauge {

/// An array of plain values; a large one in address space of its own. Reserving maps address space
/// only: a page is touched, and counted, once an element is written there, and growing moves the
/// pages instead of copying them into fresh ones, so a large map costs the pages it fills and no
/// more, however it grew. A small one lives on the heap, whose freed memory the next small one
/// reuses without touching fresh pages.
template <typename T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PageArray() = default;
  ~PageArray() { unmap(); }
  PageArray(const PageArray& other) {
    reserve(other.size_);
    if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
  }
  PageArray(PageArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PageArray& operator=(PageArray other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }

  size_t size() const { return size_; }
  const T* data() const { return data_; }
  T* data() { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& operator[](size_t i) { return data_[i]; }

  /// Makes room for `capacity` elements in all; throws std::bad_alloc when there is no memory or
  /// address space for them.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    const size_t bytes = capacity * sizeof(T);
    void* p = nullptr;
    if (bytes < MAPPED) {
      p = std::realloc(data_, bytes);
      if (p == nullptr) throw std::bad_alloc();
    } else if (capacity_ * sizeof(T) >= MAPPED) {
      p = ::mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
    } else {
      p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED && size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
      if (p != MAP_FAILED) std::free(data_);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }

  /// Makes the array `n` elements longer; returns the first of them, for the caller to write.
  T* extend(size_t n) {
    if (n > capacity_ - size_) grow(n);
    size_ += n;
    return data_ + size_ - n;
  }

  void push_back(const T& value) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = value;
  }

 private:
  // From this size on, an array has pages of its own.
  static constexpr size_t MAPPED = 128 * 1024;

  // Makes room for `n` more elements, at least doubling, and at first 16 KiB: a map of a thousand
  // candidates then grows its names once, not eight times, each time copying them; the heap's
  // pages are touched only as they are written. Kept out of line, so that appending, which fills a
  // counts map a name at a time, stays small enough to be inlined.
  [[gnu::noinline]] void grow(size_t n) {
    reserve(std::max({size_ + n, capacity_ * 2, 16384 / sizeof(T)}));
  }

  void unmap() {
    if (capacity_ * sizeof(T) >= MAPPED)
      ::munmap(data_, capacity_ * sizeof(T));
    else
      std::free(data_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace quill_gauge
