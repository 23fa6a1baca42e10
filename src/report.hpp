#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.hpp"

namespace quill_gauge {

/// The counts map as the service sent it: candidate name to signature count, in no order.
using Counts = std::vector<std::pair<std::string, std::uint32_t>>;

/// One selected candidate, ready to print.
struct ReportEntry {
  // The display name: the candidate name after `shorten`.
  std::string name;
  std::uint32_t count;

  bool operator==(const ReportEntry&) const = default;
};

/// The default full lowercase mapping of UTF-8 `text` (Final_Sigma included, no normalization).
std::string lowercase(std::string_view text);

/// The display name of candidate `name`: unchanged, or with --short the text before its last
/// space (a name without a space stays whole).
std::string shorten(const Cli& cli, std::string name);

/// The entries of `counts` that the (lowercase) selection keeps, smallest count first.
std::vector<ReportEntry> report_entries(const Cli& cli, Counts counts);

/// Appends `entry` as "<display name> : <count>".
void append_entry(std::string& out, const ReportEntry& entry);

/// The report line of `entries`, newline included.
std::string report_line(std::span<const ReportEntry> entries);

/// Every candidate name of `counts`, one per line.
std::string candidate_list(const Counts& counts);

/// Writes the report line of `counts` to standard output; a failed write is thrown.
void print_counts(const Cli& cli, Counts counts);

}  // namespace quill_gauge
