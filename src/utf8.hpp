#pragma once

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

/// Whether UTF-8 `text` holds a control character (C0, DEL or C1).
bool has_control(std::string_view text);

/// UTF-8 `text` with each control character (C0, DEL or C1) in a visible form ("\n", "\x1b",
/// "\u009b") and every other character as it is.
std::string visible_controls(std::string_view text);

/// `text` as one line that cannot drive a terminal: control characters escaped, invalid UTF-8
/// replaced.
std::string one_line(std::string_view text);

}  // namespace quill_gauge
