#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "utf8.hpp"

namespace quill_gauge {
namespace {

TEST(OneLine, EscapesWhatCouldBreakTheLineOrDriveTheTerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain message", "plain message"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"BÉRLUZAUX «ok» ✓", "BÉRLUZAUX «ok» ✓"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(one_line(text), expected);
    EXPECT_EQ(Error(text).what(), expected);
    // What needs escaping, in well-formed text, is what the check finds.
    if (is_utf8(text)) {
      EXPECT_EQ(has_control(text), text != expected);
    }
  }
}

TEST(SystemError, AppendsTheSystemDescription) {
  const Error error = system_error(ENOENT, "failed to connect to unix:path=/nowhere");
  EXPECT_STREQ(error.what(), "failed to connect to unix:path=/nowhere: No such file or directory");
  EXPECT_EQ(error.name(), "");
}

TEST(Utf8, RejectsEveryIllFormedSequence) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"ascii", true},
      {"é€𝄞", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(is_utf8(text), valid);
    EXPECT_TRUE(is_utf8(lossy_utf8(text)));
  }
  EXPECT_EQ(lossy_utf8("a\xc3z"), "a\uFFFDz");
}

}  // namespace
}  // namespace quill_gauge
