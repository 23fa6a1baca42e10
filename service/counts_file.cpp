#include "counts_file.hpp"

#include <charconv>
#include <optional>
#include <unordered_set>

#include "utf8.hpp"

namespace quill_gauge {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";

// Noncharacters are well-formed UTF-8 that D-Bus refuses to carry in a string.
bool is_noncharacter(char32_t c) { return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe; }

std::optional<char32_t> first_noncharacter(std::string_view name) {
  for (const char32_t c : decode_lossy(name))
    if (is_noncharacter(c)) return c;
  return std::nullopt;
}

// "U+" and at least four upper-case hex digits, as Unicode writes code points.
std::string code_point_name(char32_t c) {
  constexpr std::string_view HEX = "0123456789ABCDEF";
  int shift = 12;
  while (shift < 20 && (c >> (shift + 4)) != 0) shift += 4;
  std::string out = "U+";
  for (; shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xf];
  return out;
}

constexpr size_t align(size_t offset, size_t to) { return (offset + to - 1) / to * to; }

// The end of one more {su} entry in an a{su} array that ends at `end`, as D-Bus marshals it: the
// entry on 8 bytes, the string's length, its bytes and a NUL, the count on 4 bytes.
constexpr size_t entry_end(size_t end, size_t name_size) {
  return align(align(end, 8) + 4 + name_size + 1, 4) + 4;
}

}  // namespace

std::variant<Counts, FileProblem> parse_counts_file(std::string_view text, size_t array_limit) {
  // Some editors begin a UTF-8 file with one; it is no part of the first name.
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  Counts counts;
  std::unordered_set<std::string_view> seen;
  size_t number = 0;
  size_t array_size = 0;
  while (!text.empty()) {
    ++number;
    // Lines end in LF, CR LF, or a CR alone (as old Mac editors write).
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (next < text.size() && text[end] == '\r' && text[next] == '\n') ++next;
    text.remove_prefix(next);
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
    if (const auto c = first_noncharacter(name))
      return FileProblem{
          number, "noncharacter " + code_point_name(*c) + " in the name (D-Bus cannot carry it)"};
    if (!seen.insert(name).second)
      return FileProblem{number, "duplicate name '" + std::string(name) + "'"};
    array_size = entry_end(array_size, name.size());
    if (array_size > array_limit)
      return FileProblem{0, "too large for one GetCounts reply: its array would take more than " +
                                std::to_string(array_limit) + " bytes, the most D-Bus allows"};
    counts.add(name, count);
  }
  return counts;
}

}  // namespace quill_gauge
