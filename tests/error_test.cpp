#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "utf8.hpp"

namespace quill_gauge {
namespace {

TEST(OneLine, EscapesWhatCouldBreakTheLineOrDriveTheTerminal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain message", "plain message"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\t"},
      {"tab\tonly", "tab\tonly"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},
      {"BÉRLUZAUX «ok» ✓", "BÉRLUZAUX «ok» ✓"},
      // Where Qt and Pango end a line, and an override that would reverse what follows.
      {"one\u2028two\u2029 \u202eevil", "one\\u2028two\\u2029 \\u202eevil"},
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

// Whether code point `c` is one of the separators and bidi controls that are shown visibly.
bool separator_or_bidi_control(char32_t c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// The check reads eight bytes at a time: a control character is found at every place, in texts
// of every length around a word's, also split across two words, and a character next to the C1
// controls, the separators or the bidi controls is not taken for one; TAB is none.
TEST(HasControl, FindsEachControlCharacterAtEveryPlace) {
  for (size_t length = 1; length <= 17; ++length) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE("length " + std::to_string(length) + ", at " + std::to_string(at));
      std::string text(length, 'a');
      for (int byte = 0; byte < 0x80; ++byte) {
        text[at] = static_cast<char>(byte);
        ASSERT_EQ(has_control(text), (byte < 0x20 && byte != '\t') || byte == 0x7f) << byte;
      }
      if (at + 1 == length) continue;
      text[at] = '\xc2';
      for (int next = 0x80; next < 0xc0; ++next) {
        text[at + 1] = static_cast<char>(next);
        ASSERT_EQ(has_control(text), next < 0xa0) << next;
      }
      if (at + 2 == length) continue;
      // U+2000 to U+20FF: lead byte 0xe2, then 0x80 to 0x83.
      for (char32_t c = 0x2000; c < 0x2100; ++c) {
        std::string three;
        append_utf8(three, c);
        text.replace(at, 3, three);
        ASSERT_EQ(has_control(text), separator_or_bidi_control(c)) << std::hex << std::uint32_t{c};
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
        // TAB too: the check of each name keeps it.
        ASSERT_EQ(names_may_hold_control(text), byte != 0 && (byte < 0x20 || byte == 0x7f)) << byte;
      }
      // Longer characters, also split across two vectors: controls are found; a letter of two
      // bytes, as most names past ASCII hold, is no reason to look at each name.
      const std::pair<std::string_view, bool> longer[] = {
          {"\u009b", true}, {"\u2028", true}, {"\u202e", true},
          {"\u2066", true}, {"\u2069", true}, {"\u00c9", false},
      };
      for (const auto& [character, found] : longer) {
        if (at + character.size() > length) continue;
        std::string text = names;
        text.replace(at, character.size(), character);
        ASSERT_EQ(names_may_hold_control(text), found) << ::testing::PrintToString(text);
      }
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
