#include "counts_file.hpp"

#include <gtest/gtest.h>

namespace quill_gauge {
namespace {

TEST(CountsFile, ReadsNameTabCountLines) {
  const auto parsed =
      parse_counts_file("Alpha Beta\t12\n\nBÉRLUZAUX Quo\t40\r\nTab\tIn Name\t0\nMax\t4294967295");
  ASSERT_TRUE(std::holds_alternative<Counts>(parsed));
  EXPECT_EQ(
      std::get<Counts>(parsed),
      (Counts{
          {"Alpha Beta", 12}, {"BÉRLUZAUX Quo", 40}, {"Tab\tIn Name", 0}, {"Max", 4294967295u}}));
  EXPECT_EQ(std::get<Counts>(parse_counts_file("")), Counts{});
}

TEST(CountsFile, EndsALineAtLfCrLfOrALoneCr) {
  const std::vector<std::pair<std::string, Counts>> cases = {
      {"A X\t5\rB Y\t6", {{"A X", 5}, {"B Y", 6}}},
      {"A X\t5\r\rB Y\t6\r", {{"A X", 5}, {"B Y", 6}}},
      {"A X\t5\r\nB Y\t6\r\n", {{"A X", 5}, {"B Y", 6}}},
      {"A X\t5\n\rB Y\t6\n", {{"A X", 5}, {"B Y", 6}}},
  };
  for (const auto& [text, counts] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_counts_file(text);
    ASSERT_TRUE(std::holds_alternative<Counts>(parsed));
    EXPECT_EQ(std::get<Counts>(parsed), counts);
  }
}

TEST(CountsFile, SkipsALeadingByteOrderMarkAndKeepsCharactersBesideTheNoncharacters) {
  const std::vector<std::pair<std::string, Counts>> cases = {
      {"\xef\xbb\xbf"
       "A\t1\n",
       {{"A", 1}}},
      // Only the file's first character is a mark; later it is part of a name.
      {"A\t1\n\xef\xbb\xbf"
       "B\t2\n",
       {{"A", 1},
        {"\xef\xbb\xbf"
         "B",
         2}}},
      // U+FDCF, U+FDF0, U+FFFD and U+10FFFD: next to noncharacters, and none of them.
      {"\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf4\x8f\xbf\xbd\t1\n",
       {{"\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf4\x8f\xbf\xbd", 1}}},
  };
  for (const auto& [text, counts] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_counts_file(text);
    ASSERT_TRUE(std::holds_alternative<Counts>(parsed));
    EXPECT_EQ(std::get<Counts>(parsed), counts);
  }
}

TEST(CountsFile, NamesTheLineAndReasonOfTheFirstProblem) {
  const std::vector<std::pair<std::string, FileProblem>> cases = {
      {"A\t1\nno tab here\n", {2, "missing tab between name and count"}},
      // A CR LF ends one line, a lone CR one too.
      {"A\t1\r\nB\t2\rno tab here\r\n", {3, "missing tab between name and count"}},
      {"A\t-1\n", {1, "bad count '-1' (a whole number from 0 to 4294967295)"}},
      {"A\t4294967296\n", {1, "bad count '4294967296' (a whole number from 0 to 4294967295)"}},
      {"A\t12x\n", {1, "bad count '12x' (a whole number from 0 to 4294967295)"}},
      {"A\t\n", {1, "bad count '' (a whole number from 0 to 4294967295)"}},
      {"A\t1\n\nA\t2\n", {3, "duplicate name 'A'"}},
      {"A\xff\t1\n", {1, "invalid UTF-8"}},
      {"A\t1\nB\xef\xbf\xbe\t2\n", {2, "noncharacter U+FFFE in the name (D-Bus cannot carry it)"}},
      {"\xef\xbf\xbf\t1\n", {1, "noncharacter U+FFFF in the name (D-Bus cannot carry it)"}},
      {"\xef\xb7\x90\t1\n", {1, "noncharacter U+FDD0 in the name (D-Bus cannot carry it)"}},
      {"\xef\xb7\xaf\t1\n", {1, "noncharacter U+FDEF in the name (D-Bus cannot carry it)"}},
      {"\xf0\x9f\xbf\xbe\t1\n", {1, "noncharacter U+1FFFE in the name (D-Bus cannot carry it)"}},
      {"\xf4\x8f\xbf\xbf\t1\n", {1, "noncharacter U+10FFFF in the name (D-Bus cannot carry it)"}},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_counts_file(text);
    ASSERT_TRUE(std::holds_alternative<FileProblem>(parsed));
    EXPECT_EQ(std::get<FileProblem>(parsed), problem);
  }
}

// The array of a GetCounts reply as D-Bus lays it out: each {su} entry starts on a multiple of 8
// bytes, then the name's length (4), its bytes and a NUL, padding to 4, and the count (4).
TEST(CountsFile, RefusesCountsWhoseReplyArrayWouldPassTheLimit) {
  const struct Case {
    std::string text;
    size_t array_size;
  } cases[] = {
      {"A\t1\n", 12},                  // 4 + 1 + NUL, padded to 8, + 4
      {"A\t1\nB\t2\n", 28},            // the second entry from 16
      {"A\t1\nBCD\t2\n", 28},          // 4 + 3 + NUL needs no padding
      {"A\t1\nBCDE\t2\n", 32},         // 4 + 4 + NUL padded to 12
      {"ABCDEFGHIJK\t1\nB\t2\n", 36},  // 4 + 11 + NUL + 4 = 20: the second from 24
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(std::holds_alternative<Counts>(parse_counts_file(c.text, c.array_size)));
    EXPECT_EQ(
        std::get<FileProblem>(parse_counts_file(c.text, c.array_size - 1)),
        (FileProblem{0, "too large for one GetCounts reply: its array would take more than " +
                            std::to_string(c.array_size - 1) + " bytes, the most D-Bus allows"}));
  }
}

}  // namespace
}  // namespace quill_gauge
