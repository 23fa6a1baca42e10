#include "json.hpp"

#include <unistr.h>

namespace quill_gauge {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t c) {
  const char escape[] = {
      '\\', 'u', HEX[(c >> 12) & 0xf], HEX[(c >> 8) & 0xf], HEX[(c >> 4) & 0xf], HEX[c & 0xf]};
  // The array has no NUL, so its size is exactly the six characters to append.
  out.append(escape, sizeof escape);
}

// The characters past ASCII that are written as escapes.
bool escaped_beyond_ascii(char32_t c) {
  return (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      ucs4_t c;
      const auto length = static_cast<size_t>(
          u8_mbtouc(&c, reinterpret_cast<const uint8_t*>(text.data() + i), text.size() - i));
      if (escaped_beyond_ascii(c))
        append_code_point_escape(out, c);
      else if (c == 0xfffd)
        // Also an ill-formed sequence, whose own bytes would not be UTF-8.
        out += "\ufffd";
      else
        out.append(text.data() + i, length);
      // At least 1 even for an ill-formed sequence, so the loop moves on.
      i += length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          append_code_point_escape(out, byte);
        else
          out += static_cast<char>(byte);
    }
    ++i;
  }
  out += '"';
}

}  // namespace quill_gauge
