#include "report.hpp"

#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "error.hpp"
#include "json.hpp"
#include "output.hpp"
#include "small_copy.hpp"
#include "sort_by_count.hpp"
#include "utf8.hpp"

namespace quill_gauge {
namespace {

// Capital sigma, whose lowercase form depends on its neighbours.
constexpr std::string_view CAPITAL_SIGMA = "\u03a3";

// The next code point of `text` from `at`, moving `at` past it; an ill-formed sequence reads as
// U+FFFD, as the case mapping reads it.
char32_t next_code_point(std::string_view text, size_t& at) {
  ucs4_t c;
  at += static_cast<size_t>(
      u8_mbtouc(&c, reinterpret_cast<const uint8_t*>(text.data() + at), text.size() - at));
  return c;
}

bool cased(char32_t c) { return uc_is_property(c, UC_PROPERTY_CASED); }
// A character that is both counts as cased, as the Final_Sigma rule's wording reads.
bool only_case_ignorable(char32_t c) {
  return uc_is_property(c, UC_PROPERTY_CASE_IGNORABLE) && !cased(c);
}

// Whether a cased letter follows `at`, past any case-ignorable characters.
bool cased_follows(std::string_view text, size_t at) {
  while (at < text.size()) {
    const char32_t c = next_code_point(text, at);
    if (!only_case_ignorable(c)) return cased(c);
  }
  return false;
}

// Lowercases many texts into one reused buffer, so that a report allocates nothing per name.
class Lowercaser {
 public:
  // The lowercase form of `text`, valid until the next call.
  std::string_view operator()(std::string_view text) {
    length_ = 0;
    if (lowercased_ascii(text) || lowercased_short_characters(text)) return view();
    // Capital sigma is decided here, by Unicode's Final_Sigma rule: libunistring 1.0 does not
    // count U+0027 as case-ignorable there, as the rule and its own property table do. Every
    // other character's mapping is context-free in the root language, so the text is mapped in
    // the pieces between the sigmas.
    size_t start = 0;
    // Scanned up to `scanned`: whether a cased letter, then only case-ignorable ones, came last.
    size_t scanned = 0;
    bool after_cased = false;
    for (size_t sigma; (sigma = text.find(CAPITAL_SIGMA, start)) != std::string_view::npos;
         start = sigma + CAPITAL_SIGMA.size()) {
      append_lowercase(text.substr(start, sigma - start));
      while (scanned < sigma) {
        const char32_t c = next_code_point(text, scanned);
        if (!only_case_ignorable(c)) after_cased = cased(c);
      }
      const bool final_form = after_cased && !cased_follows(text, sigma + CAPITAL_SIGMA.size());
      append(final_form ? "\u03c2" : "\u03c3");
      // The sigma itself is cased.
      scanned = sigma + CAPITAL_SIGMA.size();
      after_cased = true;
    }
    append_lowercase(text.substr(start));
    return view();
  }

 private:
  std::string_view view() const { return {buffer_.data(), length_}; }

  // Room for `n` more bytes after the `length_` in use. The buffer only grows: it is written
  // through a pointer, not appended to a byte at a time.
  char* room(size_t n) {
    if (length_ + n > buffer_.size()) grow(length_ + n);
    return buffer_.data() + length_;
  }

  // Out of line, so that asking for room, once per name, is inlined.
  [[gnu::noinline]] void grow(size_t size) { buffer_.resize(std::max(size, buffer_.size() * 2)); }

  void append(std::string_view text) {
    length_ = static_cast<size_t>(std::copy(text.begin(), text.end(), room(text.size())) -
                                  buffer_.data());
  }

  // Lowercases `text` into the buffer eight bytes at a time when it is ASCII and at least eight
  // bytes long, as most names are: a listening run with a selection lowercases every name at
  // every update. Returns whether it did; when not, the buffer holds nothing of use.
  bool lowercased_ascii(std::string_view text) {
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH = ONES * 0x80;
    const size_t n = text.size();
    if (n < sizeof(std::uint64_t)) return false;
    char* const out = room(n);
    // The last word may overlap the one before; its bytes are the same either way.
    for (size_t at = 0;; at += sizeof(std::uint64_t)) {
      if (at + sizeof(std::uint64_t) > n) at = n - sizeof(std::uint64_t);
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      if ((word & HIGH) != 0) return false;
      // The high bit of each byte from 'A' on, and of each from 'Z' + 1 on: no sum leaves its
      // byte, which is below 0x80. Those of the capitals differ, and become their 0x20.
      const std::uint64_t capitals =
          ((word + ONES * (0x80 - 'A')) ^ (word + ONES * (0x80 - 'Z' - 1))) & HIGH;
      word |= capitals >> 2;
      std::memcpy(out + at, &word, sizeof word);
      if (at + sizeof(std::uint64_t) == n) break;
    }
    length_ = n;
    return true;
  }

  // Lowercases `text` into the buffer character by character when it holds only one- and
  // two-byte characters (U+0000 to U+07FF: Latin, Greek, Cyrillic and more), which is many times
  // cheaper than the general mapping and would otherwise dominate a listen pass with a selection.
  // There the full mapping is the simple one, except for U+0130 (two characters) and the capital
  // sigma U+03A3 (final form by context): texts with those, or with longer characters, go to the
  // general mapping. Returns whether it did; when not, the buffer holds nothing of use.
  bool lowercased_short_characters(std::string_view text) {
    // A two-byte character's lowercase form may take three (U+023A to U+2C65). Every write is
    // checked against the room all the same: a text that did not fit would go to the general
    // mapping.
    const size_t size = text.size() / 2 * 3 + 1;
    char* out = room(size);
    char* const end = out + size;
    for (size_t i = 0; i < text.size(); ++i) {
      const auto lead = static_cast<unsigned char>(text[i]);
      if (lead < 0x80) {
        if (out == end) return false;
        *out++ = lead >= 'A' && lead <= 'Z' ? static_cast<char>(lead - 'A' + 'a') : text[i];
        continue;
      }
      if (lead < 0xc2 || lead > 0xdf || i + 1 >= text.size()) return false;
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((next & 0xc0) != 0x80) return false;
      const char32_t c = (char32_t{lead} & 0x1f) << 6 | (next & 0x3f);
      if (c == 0x130 || c == 0x3a3) return false;
      const int written = u8_uctomb(reinterpret_cast<uint8_t*>(out), uc_tolower(c), end - out);
      if (written < 0) return false;
      out += written;
      ++i;
    }
    length_ = static_cast<size_t>(out - buffer_.data());
    return true;
  }

  // Appends the general mapping of `text`, which holds no capital sigma, to the buffer.
  void append_lowercase(std::string_view text) {
    if (text.empty()) return;
    // Lowercase forms can be longer than the text (U+0130 takes two bytes to three).
    size_t length = text.size() * 3 / 2 + 8;
    auto* out = reinterpret_cast<uint8_t*>(room(length));
    // The root language "": no language rules such as Turkish dotless i; no normalization.
    uint8_t* result = u8_tolower(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "",
                                 nullptr, out, &length);
    if (result == nullptr) throw system_error(errno, "failed to lowercase a name");
    if (result != out) {
      // Did not fit: libunistring allocated the result.
      const std::unique_ptr<uint8_t, decltype(&std::free)> owned(result, &std::free);
      append(std::string_view(reinterpret_cast<const char*>(result), length));
      return;
    }
    length_ += length;
  }

  // Holds the lowercase form in its first `length_` bytes.
  std::string buffer_;
  size_t length_ = 0;
};

constexpr std::string_view COLON = " : ";

// `name` as it is printed: its control characters in a visible form, so that a name can neither
// break the line nor drive the terminal, bar or panel that reads it. `storage` keeps such a form.
std::string_view visible(std::string_view name, std::string& storage) {
  if (!has_control(name)) return name;
  storage = visible_controls(name);
  return storage;
}

// The most bytes that `entry` takes: its name, the colon and the ten digits of the largest count.
size_t entry_size(const ReportEntry& entry) {
  return entry.display_name.size() + COLON.size() + 10;
}

// The two digits of each number below 100, "00" to "99".
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// For each floor(log2(n)) of a nonzero n, what added to n makes the high half of the sum n's number
// of decimal digits: the digits of the range's smallest n, and a carry where a power of ten lies
// within the range. Four instructions, where std::to_chars counts the digits in a loop.
constexpr std::array<std::uint64_t, 32> DIGIT_COUNTS = [] {
  std::array<std::uint64_t, 32> counts{};
  for (int log2 = 0; log2 < 32; ++log2) {
    const std::uint64_t low = std::uint64_t{1} << log2;
    std::uint64_t digits = 1;
    std::uint64_t power = 10;
    for (; power <= low; power *= 10) ++digits;
    counts[log2] = digits << 32;
    if (power < 2 * low) counts[log2] += (std::uint64_t{1} << 32) - power;
  }
  return counts;
}();

// Writes `n` in decimal at `at`, which has room for ten digits; returns the end of what it wrote.
// Four digits a round, from the last: most counts take one round and a digit or two.
[[gnu::always_inline]] inline char* write_count(char* at, std::uint32_t n) {
  const auto digits = static_cast<size_t>((n + DIGIT_COUNTS[std::bit_width(n | 1) - 1]) >> 32);
  char* const end = at + digits;
  char* p = end;
  for (; n >= 10000; n /= 10000) {
    const std::uint32_t four = n % 10000;
    p -= 4;
    std::memcpy(p, &DIGIT_PAIRS[four / 100 * 2], 2);
    std::memcpy(p + 2, &DIGIT_PAIRS[four % 100 * 2], 2);
  }
  if (n >= 100) {
    p -= 2;
    std::memcpy(p, &DIGIT_PAIRS[n % 100 * 2], 2);
    n /= 100;
  }
  if (n >= 10)
    std::memcpy(p - 2, &DIGIT_PAIRS[n * 2], 2);
  else
    p[-1] = static_cast<char>('0' + n);
  return end;
}

// Writes `entry` as "<display name> : <count>" into the `entry_size` bytes at `at`; returns the
// end of what it wrote.
[[gnu::always_inline]] inline char* write_entry(char* at, const ReportEntry& entry) {
  copy_small(at, entry.display_name.data(), entry.display_name.size());
  at += entry.display_name.size();
  at = std::copy(COLON.begin(), COLON.end(), at);
  return write_count(at, entry.count);
}

// Collects output and hands it on whenever a piece is full. Writers ask for room and fill it
// themselves: an entry of the report line is a few bytes, and four appends to a string per entry
// cost a listening run more than its formatting does.
class Pieces {
 public:
  Pieces(const Sink& sink, size_t piece_size, size_t expected)
      : sink_(sink), piece_size_(piece_size) {
    grow(std::min(piece_size + piece_size / 2, expected));
  }

  // Room for `n` more bytes at the end; `commit` takes what was written there.
  char* room(size_t n) {
    if (n > capacity_ - size_) grow(std::max(size_ + n, capacity_ * 2));
    return data_.get() + size_;
  }

  // Keeps the bytes written from `room` up to `end`.
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void append(std::string_view text) {
    char* at = room(text.size());
    commit(std::copy(text.begin(), text.end(), at));
  }

  // Hands the buffer on once it holds a whole piece.
  void cut() {
    if (size_ < piece_size_) return;
    sink_(std::string_view(data_.get(), size_));
    size_ = 0;
  }

  void finish() {
    if (size_ > 0) sink_(std::string_view(data_.get(), size_));
  }

 private:
  void grow(size_t capacity) {
#if __cpp_lib_smart_ptr_for_overwrite >= 202002L
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
#else
    // The same storage, left uninitialized, where the library lacks the above (libc++ before 16).
    std::unique_ptr<char[]> data(new char[capacity]);
#endif
    std::copy(data_.get(), data_.get() + size_, data.get());
    data_ = std::move(data);
    capacity_ = capacity;
  }

  const Sink& sink_;
  size_t piece_size_;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Whether `part` occurs in `text`. A listening run with a selection searches every name at every
// update: for a text of a few dozen bytes, an inline scan for the first byte costs less than the
// calls to memchr that std::string_view::find makes.
bool contains(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  const size_t last = text.size() - part.size();
  for (size_t at = 0; at <= last; ++at)
    if (text[at] == part[0] &&
        std::memcmp(text.data() + at + 1, part.data() + 1, part.size() - 1) == 0)
      return true;
  return false;
}

bool selected(std::string_view lowered, const std::vector<std::string>& selection) {
  return std::any_of(selection.begin(), selection.end(),
                     [&](const std::string& name) { return contains(lowered, name); });
}

}  // namespace

std::string lowercase(std::string_view text) { return std::string(Lowercaser()(text)); }

std::string_view shorten(const Cli& cli, std::string_view name) {
  if (!cli.short_) return name;
  const size_t space = name.rfind(' ');
  return space == std::string_view::npos ? name : name.substr(0, space);
}

namespace {

// The candidates of `counts` that the (lowercase) selection keeps, smallest count first, ties in
// map order.
std::vector<Ranked> ranking(const Cli& cli, const Counts& counts) {
  std::vector<Ranked> ranked;
  if (!cli.names) {
    ranked.resize(counts.size());
    for (size_t i = 0; i < counts.size(); ++i)
      ranked[i] = {counts.count(i), static_cast<std::uint32_t>(i)};
  } else {
    ranked.reserve(counts.size());
    Lowercaser lower;
    for (size_t i = 0; i < counts.size(); ++i)
      if (selected(lower(counts.name(i)), *cli.names))
        ranked.push_back({counts.count(i), static_cast<std::uint32_t>(i)});
  }
  sort_by_count(ranked);
  return ranked;
}

}  // namespace

std::vector<ReportEntry> report_entries(const Cli& cli, const Counts& counts) {
  const std::vector<Ranked> ranked = ranking(cli, counts);
  std::vector<ReportEntry> entries;
  entries.reserve(ranked.size());
  for (size_t i = 0; i < ranked.size(); ++i)
    entries.push_back({shorten(cli, counts[ranked[i].index].name), ranked[i].count});
  return entries;
}

void append_entry(std::string& out, const ReportEntry& entry) {
  std::string shown;
  const ReportEntry e{visible(entry.display_name, shown), entry.count};
  const size_t used = out.size();
  out.resize(used + entry_size(e));
  out.resize(static_cast<size_t>(write_entry(out.data() + used, e) - out.data()));
}

void report_line(const Cli& cli, const Counts& counts, const Sink& sink, size_t piece_size) {
  // Straight from the ranking: a line of many candidates needs no array of its entries.
  const std::vector<Ranked> ranked = ranking(cli, counts);
  Pieces pieces(sink, piece_size, ranked.size() * 32 + 1);
  constexpr std::string_view SEPARATOR = ", ";
  // Names are looked at one by one only in a map that may hold a control character.
  const bool checked = counts.may_hold_control();
  std::string shown;
  for (size_t i = 0; i < ranked.size(); ++i) {
    std::string_view name = counts.name(ranked[i].index);
    if (cli.short_) name = shorten(cli, name);
    if (checked) name = visible(name, shown);
    const ReportEntry e{name, ranked[i].count};
    char* at = pieces.room(SEPARATOR.size() + entry_size(e));
    if (i > 0) at = std::copy(SEPARATOR.begin(), SEPARATOR.end(), at);
    pieces.commit(write_entry(at, e));
    pieces.cut();
  }
  pieces.append("\n");
  pieces.finish();
}

void candidate_list(const Counts& counts, const Sink& sink, size_t piece_size) {
  Pieces pieces(sink, piece_size, piece_size);
  const bool checked = counts.may_hold_control();
  std::string shown;
  for (const CountEntry entry : counts) {
    pieces.append(checked ? visible(entry.name, shown) : entry.name);
    pieces.append("\n");
    pieces.cut();
  }
  pieces.finish();
}

void print_counts(const Cli& cli, const Counts& counts) { report_line(cli, counts, write_stdout); }

namespace {

// Appends the JSON object of a report: `text`, `tooltip` and `class` as strings, then `entries`.
void append_json_report(std::string& out, std::string_view text, std::string_view tooltip,
                        std::string_view class_name, std::span<const ReportEntry> entries) {
  out += "{\"text\":";
  append_json_string(out, text);
  out += ",\"tooltip\":";
  append_json_string(out, tooltip);
  out += ",\"class\":";
  append_json_string(out, class_name);
  out += ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    out += i > 0 ? ",{\"name\":" : "{\"name\":";
    append_json_string(out, entries[i].display_name);
    out += ",\"count\":";
    // Ten digits hold any count.
    char digits[10];
    out.append(digits, std::to_chars(std::begin(digits), std::end(digits), entries[i].count).ptr);
    out += '}';
  }
  out += "]}\n";
}

}  // namespace

std::string json_report_line(std::span<const ReportEntry> entries) {
  std::string text;
  std::string tooltip;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      text += ", ";
      tooltip += '\n';
    }
    append_entry(text, entries[i]);
    append_entry(tooltip, entries[i]);
  }
  std::string out;
  append_json_report(out, text, tooltip, "counts", entries);
  return out;
}

std::string json_waiting_line() {
  std::string out;
  append_json_report(out, "", "", "waiting", {});
  return out;
}

void print_json_counts(const Cli& cli, const Counts& counts) {
  write_stdout(json_report_line(report_entries(cli, counts)));
}

ReportPrinter report_printer(const char* format) {
  return format != nullptr && std::string_view(format) == "json" ? &print_json_counts
                                                                 : &print_counts;
}

}  // namespace quill_gauge
