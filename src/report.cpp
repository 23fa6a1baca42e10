#include "report.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "error.hpp"
#include "output.hpp"

namespace quill_gauge {
namespace {

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapClose>;

// Lowercases with one ICU case map for many texts; ASCII, the common case, skips ICU.
class Lowercaser {
 public:
  Lowercaser() {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific rules such as Turkish dotless i.
    map_.reset(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
    if (U_FAILURE(status))
      throw Error(std::string("failed to open the ICU case map: ") + u_errorName(status));
  }

  // The lowercase form of `text`, valid until the next call.
  std::string_view operator()(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
      buffer_.assign(text);
      for (char& c : buffer_)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return buffer_;
    }
    // Lowercase forms can grow (U+0130 takes three bytes to two, for instance): retry with the size
    // ICU asks for.
    buffer_.resize(text.size() * 2 + 8);
    for (;;) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t length =
          ucasemap_utf8ToLower(map_.get(), buffer_.data(), static_cast<int32_t>(buffer_.size()),
                               text.data(), static_cast<int32_t>(text.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer_.resize(static_cast<size_t>(length));
        continue;
      }
      if (U_FAILURE(status))
        throw Error(std::string("failed to lowercase a name: ") + u_errorName(status));
      return std::string_view(buffer_.data(), static_cast<size_t>(length));
    }
  }

 private:
  CaseMap map_;
  std::string buffer_;
};

bool selected(std::string_view lowered, const std::vector<std::string>& selection) {
  return std::any_of(selection.begin(), selection.end(), [&](const std::string& name) {
    return lowered.find(name) != std::string_view::npos;
  });
}

}  // namespace

std::string lowercase(std::string_view text) { return std::string(Lowercaser()(text)); }

std::string shorten(const Cli& cli, std::string name) {
  if (!cli.short_) return name;
  const size_t space = name.rfind(' ');
  if (space != std::string::npos) name.resize(space);
  return name;
}

std::vector<ReportEntry> report_entries(const Cli& cli, Counts counts) {
  std::vector<ReportEntry> entries;
  entries.reserve(counts.size());
  if (cli.names) {
    Lowercaser lower;
    for (auto& [name, count] : counts)
      if (selected(lower(name), *cli.names)) entries.push_back({std::move(name), count});
  } else {
    for (auto& [name, count] : counts) entries.push_back({std::move(name), count});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ReportEntry& a, const ReportEntry& b) { return a.count < b.count; });
  for (ReportEntry& entry : entries) entry.name = shorten(cli, std::move(entry.name));
  return entries;
}

void append_entry(std::string& out, const ReportEntry& entry) {
  out += entry.name;
  out += " : ";
  char digits[10];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, entry.count).ptr);
}

std::string report_line(std::span<const ReportEntry> entries) {
  size_t size = 1;
  for (const ReportEntry& entry : entries) size += entry.name.size() + 15;
  std::string line;
  line.reserve(size);
  for (const ReportEntry& entry : entries) {
    if (&entry != entries.data()) line += ", ";
    append_entry(line, entry);
  }
  line += '\n';
  return line;
}

std::string candidate_list(const Counts& counts) {
  std::string list;
  for (const auto& [name, count] : counts) {
    list += name;
    list += '\n';
  }
  return list;
}

void print_counts(const Cli& cli, Counts counts) {
  write_stdout(report_line(report_entries(cli, std::move(counts))));
}

}  // namespace quill_gauge
