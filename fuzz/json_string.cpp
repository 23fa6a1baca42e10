// The JSON string of any text: valid UTF-8 that holds no control character, line or paragraph
// separator or bidi control of its own, and that a JSON reader turns back into the text, each
// ill-formed sequence read as U+FFFD.
#include <optional>

#include "check.hpp"
#include "json.hpp"
#include "utf8.hpp"

using namespace quill_gauge;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a JSON reader makes of the string `json`; nothing when it is not one string alone.
std::optional<std::string> decoded(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= json.size()) return std::nullopt;
    switch (json[++i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (i + 5 >= json.size()) return std::nullopt;
        char32_t code = 0;
        for (int k = 1; k <= 4; ++k) {
          const int digit = hex_digit(json[i + k]);
          if (digit < 0) return std::nullopt;
          code = code << 4 | static_cast<char32_t>(digit);
        }
        // The writer never needs a surrogate pair: it escapes no character past U+FFFF.
        if (code >= 0xd800 && code < 0xe000) return std::nullopt;
        append_utf8(out, code);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string json = "[";
  append_json_string(json, text);
  // What the string was appended to stays before it.
  FUZZ_CHECK(json[0] == '[');
  json.erase(0, 1);
  FUZZ_CHECK(is_utf8(json));
  FUZZ_CHECK(!holds_control(json));
  FUZZ_CHECK(json.find('\t') == std::string::npos);
  const std::optional<std::string> back = decoded(json);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == lossy_utf8(text));
  return 0;
}
