#include "counts.hpp"

namespace quill_gauge {

Counts::Counts(std::initializer_list<CountEntry> entries) {
  for (const CountEntry& entry : entries) add(entry.name, entry.count);
}

void Counts::add(std::string_view name, std::uint32_t count) {
  slots_.push_back({names_.size(), static_cast<std::uint32_t>(name.size()), count});
  names_ += name;
  names_ += '\0';
}

bool Counts::operator==(const Counts& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] != other[i]) return false;
  return true;
}

}  // namespace quill_gauge
