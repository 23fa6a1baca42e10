#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quill_gauge {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

/// The code points of `text`, each ill-formed sequence replaced by U+FFFD.
std::vector<char32_t> decode_lossy(std::string_view text);

/// `text` with each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

/// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// Here a control character is one that could end a line or steer the terminal, bar or panel that
// shows a text: C0 but TAB, DEL, C1, the line and paragraph separators U+2028 and U+2029 (Qt and
// Pango end a line there), and the bidi embeddings, overrides and isolates U+202A to U+202E and
// U+2066 to U+2069 (one name's override reverses what follows it). TAB ends no line and moves no
// cursor; LRM and RLM, which right-to-left names hold, steer no more than a letter does.

/// Whether UTF-8 `text` holds a control character, looked at byte by byte.
bool has_control_bytes(std::string_view text);

namespace detail {

constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t LOW_SEVEN = ONES * 0x7f;

// The high bit of each byte of `word` that is below `n` (at most 0x80), and of no other byte:
// the sum of the low seven bits and 0x80 - n stays within its byte.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t n) {
  return ~(((word & LOW_SEVEN) + ONES * (0x80 - n)) | word) & ONES * 0x80;
}

// Whether the eight bytes of `word` may hold a control character: a C0 byte (TAB too, which the
// exact check keeps), DEL, 0xc2, which leads the C1 controls and also U+00A0 to U+00BF, or 0xe2,
// which leads the separators and bidi controls and also the rest of U+2000 to U+2FFF. 0xc2 and
// 0xe2 differ only in 0x20, so one comparison finds both. Without branches: names seldom hold any.
constexpr bool may_hold_control(std::uint64_t word) {
  return (bytes_below(word, 0x20) | bytes_below(word ^ ONES * 0x7f, 1) |
          bytes_below((word | ONES * 0x20) ^ ONES * 0xe2, 1)) != 0;
}

inline std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace detail

/// Whether UTF-8 `text` holds a control character. Every name is checked at every report line:
/// eight bytes at a time, inline, and only a text that may hold one is looked at byte by byte.
inline bool has_control(std::string_view text) {
  using namespace detail;
  const size_t n = text.size();
  size_t at = 0;
  for (; at + 8 <= n; at += 8)
    if (may_hold_control(load_word(text.data() + at))) return has_control_bytes(text);
  if (at == n) return false;
  // A short text byte by byte; else its last eight bytes, some of them seen already.
  if (n < 8) return has_control_bytes(text);
  return may_hold_control(load_word(text.data() + n - 8)) && has_control_bytes(text);
}

/// Whether `names`, UTF-8 texts each ended by a NUL, may hold a control character (a NUL is none):
/// false only when none does. A whole counts map is looked at in one go, sixteen bytes at a time,
/// so that a report checks each name only in a map that may hold one.
bool names_may_hold_control(std::string_view names);

/// UTF-8 `text` with each control character in a visible form ("\n", "\x1b", "\u009b",
/// "\u202e") and every other character, TAB among them, as it is.
std::string visible_controls(std::string_view text);

/// `text` as one line that cannot drive a terminal or a panel: control characters in their visible
/// form, invalid UTF-8 replaced.
std::string one_line(std::string_view text);

}  // namespace quill_gauge
