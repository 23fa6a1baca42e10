#pragma once

#include <string>
#include <string_view>

namespace quill_gauge {

/// Appends UTF-8 `text` to `out` as a JSON string, quotes included. `"`, `\` and the C0 controls
/// are escaped as JSON requires; DEL, the C1 controls, U+2028 and U+2029 and the bidi embeddings,
/// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) are written as `\uXXXX` too, so
/// that the string holds no line break for a line-based reader, is also a JavaScript string, and
/// shows in a log what steers a layout. Each ill-formed sequence is written as U+FFFD: the
/// output is always valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quill_gauge
