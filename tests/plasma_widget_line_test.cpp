#include <gtest/gtest.h>

#include "widget_line.hpp"

namespace quill_gauge::plasma {

// Failures show an entry's two texts.
void PrintTo(const Entry& entry, std::ostream* out) {
  *out << testing::PrintToString(entry.name) << " : " << testing::PrintToString(entry.count);
}

namespace {

using Strings = std::vector<std::string>;
using Entries = std::vector<Entry>;

TEST(PlasmaWidgetLine, SplitsAReportLineIntoItsEntries) {
  struct Case {
    const char* line;
    Entries entries;
  };
  const Case cases[] = {
      {"", {}},
      {"TOLEM Vix : 9", {{"TOLEM Vix", "9"}}},
      {"Gamma : 3, Alpha Beta : 12", {{"Gamma", "3"}, {"Alpha Beta", "12"}}},
      // Names are printed as they are: ", " and " : " inside one stay in it.
      {"Smith, Jo : 5, B : 6", {{"Smith, Jo", "5"}, {"B", "6"}}},
      {"a, b : c : 1", {{"a, b : c", "1"}}},
      {"a : 1x : 2", {{"a : 1x", "2"}}},
      {"<&> Zoë : 0, Max M : 4294967295", {{"<&> Zoë", "0"}, {"Max M", "4294967295"}}},
      // --short can leave an empty display name.
      {" : 2, A : 3", {{"", "2"}, {"A", "3"}}},
      // Not a report line: shown whole rather than lost.
      {"no counts here", {{"no counts here", ""}}},
      {"A : 1, trailing", {{"A", "1"}, {"trailing", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_entries(c.line), c.entries);
  }
}

TEST(PlasmaWidgetLine, ListenArgumentsKeepEveryNameAsAName) {
  struct Case {
    Strings names;
    bool left;
    bool short_names;
    Strings arguments;
  };
  const Case cases[] = {
      {{}, false, false, {"--listen"}},
      {{"tolem", "Bérluzaux"},
       false,
       true,
       {"--listen", "--names=tolem", "--names=Bérluzaux", "--short"}},
      // A name that looks like an option, or holds a comma, is still one name.
      {{"-x", "--list", "a,b"},
       false,
       false,
       {"--listen", "--names=-x", "--names=--list", "--names=a,b"}},
      // A blank line of the settings would select every candidate: it is left out.
      {{"", " ", "\t", "zoë"}, true, false, {"--listen", "--names=zoë", "--left"}},
      {{" a "}, true, true, {"--listen", "--names= a ", "--left", "--short"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(listen_arguments(c.names, c.left, c.short_names), c.arguments);
  }
}

}  // namespace
}  // namespace quill_gauge::plasma
