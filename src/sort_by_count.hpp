#pragma once

#include <cstdint>
#include <vector>

namespace quill_gauge {

/// A candidate that the report keeps: its count and its place in the counts map.
struct Ranked {
  std::uint32_t count;
  std::uint32_t index;
};

/// Sorts `ranked` by count, stably: ties keep their order.
void sort_by_count(std::vector<Ranked>& ranked);

}  // namespace quill_gauge
