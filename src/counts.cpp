#include "counts.hpp"

#include <climits>
#include <cstdint>
#include <stdexcept>

#include "utf8.hpp"

namespace quill_gauge {

Counts::Counts(std::initializer_list<CountEntry> entries) {
  for (const CountEntry& entry : entries) add(entry.name, entry.count);
}

void Counts::add(std::string_view name, std::uint32_t count) {
  // Offsets of 32 bits: the names of one reply take far less than 4 GiB.
  if (names_.size() + name.size() + 1 > UINT32_MAX) throw std::length_error("counts map too large");
  slots_.push_back({static_cast<std::uint32_t>(names_.size()), count});
  names_.append(name.data(), name.size());
  names_.push_back('\0');
}

bool Counts::may_hold_control() const {
  return names_may_hold_control({names_.data(), names_.size()});
}

bool Counts::operator==(const Counts& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] != other[i]) return false;
  return true;
}

}  // namespace quill_gauge
