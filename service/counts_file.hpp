#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "counts.hpp"

namespace quill_gauge {

/// A malformed counts file: the line and why.
struct FileProblem {
  size_t line;
  std::string reason;

  bool operator==(const FileProblem&) const = default;
};

/// Reads `name<TAB>count` lines (blank lines skipped) into counts, or the first problem found.
std::variant<Counts, FileProblem> parse_counts_file(std::string_view text);

}  // namespace quill_gauge
