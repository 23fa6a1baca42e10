#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "counts.hpp"

namespace quill_gauge {

/// A selected entry with its display name, a view into the counts map it came from: the map must
/// outlive it.
struct ReportEntry {
  std::string_view display_name;
  std::uint32_t count;

  bool operator==(const ReportEntry&) const = default;
};

/// Receives output in pieces.
using Sink = std::function<void(std::string_view)>;

/// The size of the pieces in which long output is handed to its sink, as a stdio buffer would.
constexpr size_t PIECE_SIZE = 64 * 1024;

/// The default full lowercase mapping of UTF-8 `text` (Final_Sigma included, no normalization).
std::string lowercase(std::string_view text);

/// The display name of candidate `name`: unchanged, or with --short the text before its last
/// space (a name without a space stays whole).
std::string_view shorten(const Cli& cli, std::string_view name);

/// The entries of `counts` that the (lowercase) selection keeps, smallest count first.
std::vector<ReportEntry> report_entries(const Cli& cli, const Counts& counts);

/// Appends `entry` as "<display name> : <count>". Here and below, a name's control characters are
/// written in a visible form (`visible_controls`): output never has a line break of a name's own,
/// and no name steers how the rest is shown.
void append_entry(std::string& out, const ReportEntry& entry);

/// Hands the report line of the entries of `counts`, newline included, to `sink`: whole when it
/// is shorter than `piece_size`, else in pieces of about that size.
void report_line(const Cli& cli, const Counts& counts, const Sink& sink,
                 size_t piece_size = PIECE_SIZE);

/// Hands every candidate name of `counts`, one per line, to `sink`, in pieces as `report_line`.
void candidate_list(const Counts& counts, const Sink& sink, size_t piece_size = PIECE_SIZE);

/// Writes the report line of `counts` to standard output; a failed write is thrown.
void print_counts(const Cli& cli, const Counts& counts);

/// The report of `entries` for programs that read it: one JSON object on one line, newline
/// included,
///   {"text":…,"tooltip":…,"class":"counts","entries":[{"name":…,"count":…},…]}
/// with the keys that waybar reads. `text` is the report line as printed, without its newline;
/// `tooltip` is one "<name> : <count>" row per entry, in the same visible form, joined by "\n".
/// Both are shown as they are by a bar, so their names keep the visible form of their controls,
/// and no name adds a row. In `entries` each display name is as it is and only the JSON string's
/// own escaping keeps it safe (`append_json_string`).
std::string json_report_line(std::span<const ReportEntry> entries);

/// The line in the shape of `json_report_line` for the time in which nobody serves the counts:
/// empty texts, the class "waiting" and no entry.
std::string json_waiting_line();

/// Writes `json_report_line` of the entries of `counts` to standard output, in one write; a
/// failed write is thrown.
void print_json_counts(const Cli& cli, const Counts& counts);

/// Prints the report of `counts`: `print_counts` or `print_json_counts`.
using ReportPrinter = void (*)(const Cli& cli, const Counts& counts);

/// The printer that `format`, the value of QUILL_GAUGE_FORMAT (null when it is not set), picks:
/// `print_json_counts` for exactly "json", `print_counts` for anything else.
ReportPrinter report_printer(const char* format);

}  // namespace quill_gauge
