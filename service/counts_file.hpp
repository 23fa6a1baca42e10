#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "counts.hpp"

namespace quill_gauge {

/// The most bytes that the array of one D-Bus message may take (the message itself may take
/// 128 MiB, but the GetCounts reply is almost all one array, so this limit comes first).
constexpr size_t DBUS_ARRAY_LIMIT = size_t{64} << 20;

/// A malformed counts file: the line and why.
struct FileProblem {
  /// The line of the problem, or 0 when it is the whole file's.
  size_t line;
  std::string reason;

  bool operator==(const FileProblem&) const = default;
};

/// Reads `name<TAB>count` lines (ended by LF, CR LF or CR; blank lines and a leading byte order
/// mark skipped) into counts, or the first problem found, among them names and sizes that a
/// GetCounts reply cannot carry: noncharacters, and an a{su} array of more than `array_limit`
/// bytes.
std::variant<Counts, FileProblem> parse_counts_file(std::string_view text,
                                                    size_t array_limit = DBUS_ARRAY_LIMIT);

}  // namespace quill_gauge
