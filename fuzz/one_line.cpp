// The diagnostic escaping: valid UTF-8 with no control character (TAB is none), text that needs no
// escaping comes out unchanged, and the byte check finds what the code points hold.
#include "check.hpp"
#include "error.hpp"
#include "utf8.hpp"

using namespace quill_gauge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string line = one_line(text);
  FUZZ_CHECK(is_utf8(line));
  FUZZ_CHECK(!holds_control(line));
  if (is_utf8(text)) FUZZ_CHECK(has_control(text) == holds_control(text));
  if (is_utf8(text) && !holds_control(text)) FUZZ_CHECK(line == text);
  return 0;
}
