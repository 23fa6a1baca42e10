#include "widget_line.hpp"

#include <algorithm>

namespace quill_gauge::plasma {

namespace {

constexpr std::string_view NAME_END = " : ";
constexpr std::string_view SEPARATOR = ", ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The length of the count that starts at `at`, when it runs to the end of the line or to a
// separator; 0 otherwise.
size_t count_length(std::string_view line, size_t at) {
  size_t end = at;
  while (end < line.size() && is_digit(line[end])) ++end;
  if (end == at) return 0;
  if (end == line.size() || line.substr(end, SEPARATOR.size()) == SEPARATOR) return end - at;
  return 0;
}

}  // namespace

std::vector<std::string> listen_arguments(const std::vector<std::string>& names, bool left,
                                          bool short_names) {
  std::vector<std::string> arguments{"--listen"};
  for (const auto& name : names) {
    if (!is_blank(name)) arguments.push_back("--names=" + name);
  }
  if (left) arguments.push_back("--left");
  if (short_names) arguments.push_back("--short");
  return arguments;
}

std::vector<Entry> split_entries(std::string_view line) {
  std::vector<Entry> entries;
  size_t start = 0;
  size_t search = 0;
  while (start < line.size()) {
    const size_t name_end = line.find(NAME_END, search);
    if (name_end == std::string_view::npos) {
      // Not the shape of a report line: the rest as a name of its own.
      entries.push_back({std::string(line.substr(start)), ""});
      break;
    }
    const size_t count_start = name_end + NAME_END.size();
    const size_t length = count_length(line, count_start);
    if (length == 0) {
      // " : " inside a name.
      search = name_end + 1;
      continue;
    }
    entries.push_back({std::string(line.substr(start, name_end - start)),
                       std::string(line.substr(count_start, length))});
    start = count_start + length + SEPARATOR.size();
    search = start;
  }
  return entries;
}

}  // namespace quill_gauge::plasma
