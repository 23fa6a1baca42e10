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

// The check reads eight bytes at a time: a control character is found at every place, in texts
// of every length around a word's, and a character next to the C1 controls is not taken for one.
TEST(HasControl, FindsEachControlCharacterAtEveryPlace) {
  for (size_t length = 1; length <= 17; ++length) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      std::string text(length, 'a');
      for (int byte = 0; byte < 0x80; ++byte) {
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(has_control(text), byte < 0x20 || byte == 0x7f) << byte;
      }
      if (at + 1 == length) continue;
      text[at] = '\xc2';
      for (int next = 0x80; next < 0xc0; ++next) {
        text[at + 1] = static_cast<char>(next);
        ASSERT_EQ(has_control(text), next < 0xa0) << next;
      }
    }
  }
}

// A whole counts map's names, each ended by a NUL, are looked at in rounds of 32 bytes, then in
// the 16 bytes after the last round and the last 16, or one by one when there are fewer: a control
// character at any place is found, and a NUL is none.
TEST(NamesMayHoldControl, FindsEachControlCharacterInNamesEndedByNul) {
  for (size_t length = 1; length <= 70; ++length) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      std::string names(length, 'a');
      // A NUL after every third byte, as between short names.
      for (size_t i = 2; i < length; i += 3) names[i] = '\0';
      names.back() = '\0';
      for (int byte = 0; byte < 0x80; ++byte) {
        std::string text = names;
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(names_may_hold_control(text), byte != 0 && (byte < 0x20 || byte == 0x7f)) << byte;
      }
      if (at + 1 == length) continue;
      std::string text = names;
      text[at] = '\xc2';
      text[at + 1] = '\x9b';
      ASSERT_TRUE(names_may_hold_control(text));
    }
  }
  EXPECT_FALSE(names_may_hold_control(""));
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
