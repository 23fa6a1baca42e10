#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "pages.hpp"
#include "small_copy.hpp"

namespace quill_gauge {

/// One candidate and its signature count, viewed in the counts map that holds the name.
struct CountEntry {
  std::string_view name;
  std::uint32_t count;

  bool operator==(const CountEntry&) const = default;
};

/// The counts map as the service sent it, in no order. The names are stored back to back in one
/// buffer, each followed by a NUL (so `name.data()` is a C string): a map of many candidates takes
/// two arrays, not an allocation per name.
class Counts {
 public:
  class Iterator;

  Counts() = default;
  /// A map of `entries`, in that order.
  Counts(std::initializer_list<CountEntry> entries);

  /// Adds a candidate. Inline: the decoder adds one name at a time, and a call for each cost
  /// about as much as the copy.
  void add(std::string_view name, std::uint32_t count) {
    // Offsets of 32 bits: the names of one reply take far less than 4 GiB.
    if (names_.size() + name.size() + 1 > UINT32_MAX) too_large();
    slots_.push_back({static_cast<std::uint32_t>(names_.size()), count});
    char* at = names_.extend(name.size() + 1);
    copy_small(at, name.data(), name.size());
    at[name.size()] = '\0';
  }

  size_t size() const { return slots_.size(); }
  std::string_view name(size_t i) const {
    // Each name ends at its NUL, just before the next one starts.
    const size_t end = i + 1 < size() ? slots_[i + 1].offset : names_.size();
    return {names_.data() + slots_[i].offset, end - slots_[i].offset - 1};
  }
  std::uint32_t count(size_t i) const { return slots_[i].count; }
  CountEntry operator[](size_t i) const { return {name(i), count(i)}; }
  Iterator begin() const;
  Iterator end() const;

  /// Whether a name may hold a control character (see utf8.hpp): false only when none does.
  bool may_hold_control() const;

  /// The same entries in the same order.
  bool operator==(const Counts& other) const;

 private:
  struct Slot {
    std::uint32_t offset;
    std::uint32_t count;
  };
  [[noreturn]] static void too_large();

  PageArray<char> names_;
  PageArray<Slot> slots_;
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
