#pragma once

#include <cstddef>
#include <cstring>

namespace quill_gauge {

/// Copies the `n` bytes at `from` to `to`, which do not overlap. A candidate's name takes a few
/// dozen bytes, and a call to memcpy for each cost a listening pass more than the copying: up to
/// 32 bytes are copied inline, as two fixed-size copies that overlap in the middle, which read and
/// write no byte outside the `n`.
inline void copy_small(char* to, const char* from, size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    std::memcpy(to, from, n);
  }
}

}  // namespace quill_gauge
