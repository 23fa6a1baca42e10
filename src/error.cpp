#include "error.hpp"

#include <cstring>

#include "utf8.hpp"

namespace quill_gauge {

Error::Error(const std::string& diagnostic, std::string name, int code)
    : std::runtime_error(one_line(diagnostic)), name_(std::move(name)), code_(code) {}

Error Error::reader_gone() {
  Error error("the reader of standard output has gone", {}, EPIPE);
  error.reader_gone_ = true;
  return error;
}

Error system_error(int code, const std::string& what) {
  return Error(what + ": " + std::strerror(code), {}, code);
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
