#include "utf8.hpp"

#include <unistr.h>

namespace quill_gauge {
namespace {

const uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

bool is_utf8(std::string_view text) { return u8_check(bytes(text), text.size()) == nullptr; }

std::vector<char32_t> decode_lossy(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const uint8_t* at = bytes(text);
  for (size_t left = text.size(); left > 0;) {
    ucs4_t c;
    // An ill-formed sequence reads as one U+FFFD.
    const auto length = static_cast<size_t>(u8_mbtouc(&c, at, left));
    out.push_back(c);
    at += length;
    left -= length;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  if (is_utf8(text)) return std::string(text);
  std::string out;
  for (char32_t c : decode_lossy(text)) append_utf8(out, c);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

std::string one_line(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decode_lossy(text)) {
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else if (c >= 0x80 && c < 0xa0) {
      // C1 controls (CSI among them) drive terminals as well as ESC does.
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace quill_gauge
