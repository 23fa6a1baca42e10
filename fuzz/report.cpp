// The report: entries sorted by count with ties in the service's order, kept exactly when selected,
// with their display names; the line one line, and the line, list and body the same however they
// are cut into pieces.
#include "report.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <set>

#include "bus/calls.hpp"
#include "check.hpp"
#include "utf8.hpp"

using namespace quill_gauge;

namespace {

// The place in `counts` of the name that `entry` views.
size_t place(const Counts& counts, const ReportEntry& entry) {
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i].name.data() == entry.display_name.data()) return i;
  FUZZ_CHECK(false);
  return 0;
}

bool selected(const Cli& cli, std::string_view name) {
  if (!cli.names) return true;
  const std::string lowered = lowercase(name);
  return std::any_of(cli.names->begin(), cli.names->end(),
                     [&](const std::string& s) { return lowered.find(s) != std::string::npos; });
}

std::string joined(const std::function<void(const Sink&)>& produce) {
  std::string out;
  produce([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Cli cli;
  cli.short_ = in.ConsumeBool();
  if (in.ConsumeBool()) {
    cli.names.emplace();
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; --n) {
      const std::string name = in.ConsumeRandomLengthString(8);
      if (is_utf8(name)) cli.names->push_back(lowercase(name));
    }
  }
  // Names as D-Bus delivers them: valid UTF-8 without NUL, each once.
  Counts counts;
  std::set<std::string> seen;
  while (in.remaining_bytes() > 0 && counts.size() < 64) {
    const std::string name = in.ConsumeRandomLengthString(16);
    const auto count = in.ConsumeIntegral<std::uint32_t>();
    if (!is_utf8(name) || name.find('\0') != std::string::npos || !seen.insert(name).second)
      continue;
    counts.add(name, count);
  }

  const std::vector<ReportEntry> entries = report_entries(cli, counts);
  std::vector<size_t> places;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = place(counts, entries[i]);
    FUZZ_CHECK(entries[i].count == counts[at].count);
    FUZZ_CHECK(entries[i].display_name == shorten(cli, counts[at].name));
    if (i > 0) {
      FUZZ_CHECK(entries[i - 1].count <= entries[i].count);
      if (entries[i - 1].count == entries[i].count) FUZZ_CHECK(places.back() < at);
    }
    places.push_back(at);
  }
  size_t kept = 0;
  for (const CountEntry entry : counts) kept += selected(cli, entry.name);
  FUZZ_CHECK(kept == entries.size());

  const std::string line =
      joined([&](const Sink& sink) { report_line(cli, counts, sink, PIECE_SIZE); });
  FUZZ_CHECK(line.ends_with('\n'));
  // One line, whatever the names hold, and none steers what is shown after it.
  FUZZ_CHECK(!holds_control(std::string_view(line).substr(0, line.size() - 1)));
  // A name a line, the same.
  std::string list = joined([&](const Sink& sink) { candidate_list(counts, sink, PIECE_SIZE); });
  FUZZ_CHECK(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')) == counts.size());
  std::erase(list, '\n');
  FUZZ_CHECK(!holds_control(list));
  const size_t piece = in.ConsumeIntegralInRange<size_t>(1, 40);
  FUZZ_CHECK(joined([&](const Sink& sink) { report_line(cli, counts, sink, piece); }) == line);
  FUZZ_CHECK(joined([&](const Sink& sink) { candidate_list(counts, sink, piece); }) ==
             joined([&](const Sink& sink) { candidate_list(counts, sink, PIECE_SIZE); }));
  // The body has the line's entries, one per line, in the same order.
  std::string body = notification_body(entries);
  std::string from_line = line.substr(0, line.size() - 1);
  for (size_t at = 0; (at = from_line.find(", ", at)) != std::string::npos;) {
    from_line.replace(at, 2, "\n");
  }
  for (size_t at = 0; (at = body.find(", ", at)) != std::string::npos;) body.replace(at, 2, "\n");
  FUZZ_CHECK(body == from_line);
  return 0;
}
