#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quill_gauge {

/// One candidate and its signature count, viewed in the counts map that holds the name.
struct CountEntry {
  std::string_view name;
  std::uint32_t count;

  bool operator==(const CountEntry&) const = default;
};

/// The counts map as the service sent it, in no order. The names are stored back to back in one
/// buffer, each followed by a NUL (so `name.data()` is a C string): a map of many candidates takes
/// a few allocations, not one per name.
class Counts {
 public:
  class Iterator;

  Counts() = default;
  /// A map of `entries`, in that order.
  Counts(std::initializer_list<CountEntry> entries);

  /// Adds a candidate.
  void add(std::string_view name, std::uint32_t count);

  size_t size() const { return slots_.size(); }
  CountEntry operator[](size_t i) const {
    return {std::string_view(names_).substr(slots_[i].offset, slots_[i].length), slots_[i].count};
  }
  Iterator begin() const;
  Iterator end() const;

  /// The same entries in the same order.
  bool operator==(const Counts& other) const;

 private:
  struct Slot {
    size_t offset;
    std::uint32_t length;
    std::uint32_t count;
  };
  std::string names_;
  std::vector<Slot> slots_;
};

class Counts::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = CountEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = CountEntry;

  Iterator(const Counts& counts, size_t i) : counts_(&counts), i_(i) {}
  CountEntry operator*() const { return (*counts_)[i_]; }
  Iterator& operator++() {
    ++i_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++i_;
    return before;
  }
  bool operator==(const Iterator&) const = default;

 private:
  const Counts* counts_;
  size_t i_;
};

inline Counts::Iterator Counts::begin() const { return {*this, 0}; }
inline Counts::Iterator Counts::end() const { return {*this, size()}; }

}  // namespace quill_gauge
