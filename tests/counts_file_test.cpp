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

TEST(CountsFile, NamesTheLineAndReasonOfTheFirstProblem) {
  const std::vector<std::pair<std::string, FileProblem>> cases = {
      {"A\t1\nno tab here\n", {2, "missing tab between name and count"}},
      {"A\t-1\n", {1, "bad count '-1' (a whole number from 0 to 4294967295)"}},
      {"A\t4294967296\n", {1, "bad count '4294967296' (a whole number from 0 to 4294967295)"}},
      {"A\t12x\n", {1, "bad count '12x' (a whole number from 0 to 4294967295)"}},
      {"A\t\n", {1, "bad count '' (a whole number from 0 to 4294967295)"}},
      {"A\t1\n\nA\t2\n", {3, "duplicate name 'A'"}},
      {"A\xff\t1\n", {1, "invalid UTF-8"}},
  };
  for (const auto& [text, problem] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_counts_file(text);
    ASSERT_TRUE(std::holds_alternative<FileProblem>(parsed));
    EXPECT_EQ(std::get<FileProblem>(parsed), problem);
  }
}

}  // namespace
}  // namespace quill_gauge
