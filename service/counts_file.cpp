#include "counts_file.hpp"

#include <charconv>
#include <unordered_set>

#include "utf8.hpp"

namespace quill_gauge {

std::variant<Counts, FileProblem> parse_counts_file(std::string_view text) {
  Counts counts;
  std::unordered_set<std::string_view> seen;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!is_utf8(line)) return FileProblem{number, "invalid UTF-8"};
    const size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos)
      return FileProblem{number, "missing tab between name and count"};
    const std::string_view name = line.substr(0, tab);
    const std::string_view digits = line.substr(tab + 1);
    std::uint32_t count = 0;
    const auto [end_of_number, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (digits.empty() || error != std::errc() || end_of_number != digits.data() + digits.size())
      return FileProblem{
          number, "bad count '" + std::string(digits) + "' (a whole number from 0 to 4294967295)"};
    if (name.find('\0') != std::string_view::npos)
      return FileProblem{number, "NUL byte in the name"};
    if (!seen.insert(name).second)
      return FileProblem{number, "duplicate name '" + std::string(name) + "'"};
    counts.add(name, count);
  }
  return counts;
}

}  // namespace quill_gauge
