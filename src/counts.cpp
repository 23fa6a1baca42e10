/*
 * Out-of-line parts of the counts map: filling it from a list through `add`, checking its names
 * for control characters, and comparing two maps.
 */
#include "counts.hpp"

#include <stdexcept>

#include "utf8.hpp"

namespace quill_gauge {

Counts::Counts(std::initializer_list<CountEntry> entries) {
  for (const CountEntry& entry : entries) add(entry.name, entry.count);
}

void Counts::too_large() { throw std::length_error("counts map too large"); }

bool Counts::may_hold_control() const {
  // One pass over the whole buffer, the NULs between names included.
  return names_may_hold_control({names_.data(), names_.size()});
}

bool Counts::operator==(const Counts& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] != other[i]) return false;
  return true;
}

}  // namespace quill_gauge
