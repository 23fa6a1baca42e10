/*
 * Pins down how command-line words turn into either a filled Cli record or an Exit with a status
 * and the exact text for each output stream. The small string helpers rebuild the expected
 * diagnostics from their parts, and the tables compare them in full, so a change of wording or
 * spacing in the parser fails here. Separate tests cover typo suggestions and the program name
 * shown in usage lines, which comes from argv[0].
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill_gauge {
namespace {

using Names = std::vector<std::string>;

// The words leave out argv[0]; the name for the usage line goes in separately. Its default matches
// the name fixed in usage_error, so only tests that pass another invocation must spell out the
// usage text themselves.
std::variant<Cli, Exit> parse_of(const std::vector<std::string_view>& words,
                                 std::string_view invocation = "quill_gauge") {
  return parse_words(words, invocation);
}

// Hints bring their own leading and trailing newline. Without any, one blank line separates the
// description from USAGE; with one, there is a blank line both before and after it.
std::string usage_error(const std::string& description, const std::string& hints = "") {
  return "error: " + description + "\n" + hints +
         "\nUSAGE:\n    quill_gauge [OPTIONS]\n\nFor more information try --help\n";
}

std::string unknown(const std::string& word) {
  return "Found argument '" + word + "' which wasn't expected, or isn't valid in this context";
}

// Takes the option as the message shows it, not the whole word typed: "-foo" is reported as "-f",
// and "--lis=1" as "--lis".
std::string value_hint(const std::string& word) {
  return "\n\tIf you tried to supply `" + word + "` as a value rather than a flag, use `-- " +
         word + "`\n";
}

// When a suggestion and a value hint both apply, this one comes first.
std::string did_you_mean(const std::string& option) {
  return "\n\tDid you mean '" + option + "'?\n";
}

// The option is spelled out in full even when the user typed "-n".
const std::string MISSING_VALUE =
    "The argument '--names <NAMES>' requires a value but none was supplied";

// The version macro is joined to its neighbours by literal concatenation, so it must expand to a
// string literal.
const std::string HELP =
    "quill_gauge " QUILL_GAUGE_VERSION
    "\n"
    "\n"
    "USAGE:\n"
    "    quill_gauge [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help             Print help information\n"
    "        --left             Print left candidates\n"
    "        --list             List candidates\n"
    "        --listen           Doesn't terminate, print when updated\n"
    "    -n, --names <NAMES>    List of candidates we want the counts of\n"
    "        --notify           Send a notification when an update is received\n"
    "        --short            Short print\n"
    "    -V, --version          Print version information\n";

struct ValidCase {
  std::vector<std::string_view> words;
  Cli expected;
};

// Repeated names add up in order, and a value is kept as typed: a comma does not split it, spaces
// stay, and an empty one still counts. A single "=" after "-n" is dropped, so "-n=Alice" gives
// "Alice". An attached value may begin with a dash, as in "-n-x", and a lone "-" is accepted as a
// separate word.
TEST(Parse, FillsTheRecordFromValidWords) {
  // The fields not named keep their defaults, so these rows also check that giving names switches
  // no flag on.
  const auto names = [](Names n) { return Cli{.names = std::move(n)}; };
  const std::vector<ValidCase> cases = {
      {{}, Cli{}},
      {{"-n", "Alice", "-n", "bob", "--names=Carol"}, names({"Alice", "bob", "Carol"})},
      {{"--names", ""}, names({""})},
      {{"--names="}, names({""})},
      {{"-n="}, names({""})},
      {{"--names=alice,bob"}, names({"alice,bob"})},
      {{"-nAlice"}, names({"Alice"})},
      {{"-n=Alice"}, names({"Alice"})},
      {{"-n-x"}, names({"-x"})},
      {{"--names=--list"}, names({"--list"})},
      {{"-n", "-"}, names({"-"})},
      {{"-n", " TOLEM  "}, names({" TOLEM  "})},
      {{"--list", "--short", "--listen", "--left", "--notify"},
       Cli{.list = true, .short_ = true, .listen = true, .left = true, .notify = true}},
      {{"--notify", "-n", "x", "--listen"},
       Cli{.names = Names{"x"}, .listen = true, .notify = true}},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse_of(c.words);
    // The streamed std::get runs only when the assertion fails, which is when the variant holds an
    // Exit; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<Exit>(parsed).err;
    EXPECT_EQ(std::get<Cli>(parsed), c.expected);
  }
}

struct ExitCase {
  std::vector<std::string_view> words;
  Exit expected;
};

// Two kinds of error meet here. An unexpected word stops parsing at once, while a repeated flag, a
// missing value or invalid UTF-8 waits until the rest has been read. So "--list --list stray"
// reports "stray", and "-n --notify --notify" reports the missing value because it came first. A
// dash word after "-n" is read as an option and not as its value, which is why "-n -h" prints the
// help.
TEST(Parse, HelpVersionAndUsageErrors) {
  // Usage errors exit with status 2 and leave standard output empty, whereas help and version use
  // status 0 and write only there.
  const auto error = [](const std::string& description, const std::string& hints = "") {
    return Exit{2, "", usage_error(description, hints)};
  };
  const Exit version{0, "quill_gauge " QUILL_GAUGE_VERSION "\n", ""};
  const std::vector<ExitCase> cases = {
      {{"--help"}, {0, HELP, ""}},
      {{"-h"}, {0, HELP, ""}},
      {{"-V"}, version},
      {{"--version"}, version},
      // Help and version act at once: nothing after them is looked at, and deferred errors lose.
      {{"--help", "--bogus"}, {0, HELP, ""}},
      {{"--list", "--list", "-V"}, version},
      {{"-n", "-h"}, {0, HELP, ""}},
      {{"-n", "\xff", "--version"}, version},
      {{"--bogus", "--help"}, error(unknown("--bogus"), value_hint("--bogus"))},
      {{"--verbose"}, error(unknown("--verbose"), value_hint("--verbose"))},
      {{"--names", "alice", "bob"}, error(unknown("bob"))},
      {{"stray"}, error(unknown("stray"))},
      {{"--", "--list"}, error(unknown("--list"), value_hint("--list"))},
      {{"--", "x"}, error(unknown("x"))},
      {{"-"}, error(unknown("-"), value_hint("-"))},
      {{"-foo"}, error(unknown("-f"), value_hint("-f"))},
      {{"-hx"}, {0, HELP, ""}},
      {{"-Vx"}, version},
      {{"-xh"}, error(unknown("-x"), value_hint("-x"))},
      {{"-é"}, error(unknown("-é"), value_hint("-é"))},
      {{"-n", "-x"}, error(unknown("-x"), value_hint("-x"))},
      {{"-n"}, error(MISSING_VALUE)},
      {{"--names"}, error(MISSING_VALUE)},
      {{"-n", "--list"}, error(MISSING_VALUE)},
      {{"-n", "--"}, error(MISSING_VALUE)},
      {{"--list", "--list"},
       error(
           "The argument '--list' was provided more than once, but cannot be used multiple times")},
      // Deferred errors: the first one on the line is reported, an immediate one beats them all.
      {{"--short", "--short", "-n"},
       error("The argument '--short' was provided more than once, but cannot be used multiple "
             "times")},
      {{"-n", "--notify", "--notify"}, error(MISSING_VALUE)},
      {{"--list", "--list", "stray"}, error(unknown("stray"))},
      {{"--list=yes"},
       error("The value 'yes' was provided to '--list' but it wasn't expecting any more values")},
      {{"--help=me"},
       error("The value 'me' was provided to '--help' but it wasn't expecting any more values")},
      {{"--list="},
       error("The value '' was provided to '--list' but it wasn't expecting any more values")},
      {{"-n", "\xff"}, error("Invalid UTF-8 was detected in one or more arguments")},
      {{"--names=a\xc3"}, error("Invalid UTF-8 was detected in one or more arguments")},
      {{"-n\xed\xa0\x80"}, error("Invalid UTF-8 was detected in one or more arguments")},
      // Bytes that are not UTF-8 are shown as U+FFFD, never raw.
      {{"--b\xffgus=\xfe"}, error(unknown("--b\uFFFDgus"), value_hint("--b\uFFFDgus"))},
      {{"x\xff"}, error(unknown("x\uFFFD"))},
      {{"--list=\xff"},
       error(
           "The value '\uFFFD' was provided to '--list' but it wasn't expecting any more values")},
      {{"-\xff"}, error(unknown("-\uFFFD"), value_hint("-\uFFFD"))},
      {{"--lis=1"}, error(unknown("--lis"), did_you_mean("--list") + value_hint("--lis"))},
  };
  // The fields are compared one by one, so a failure shows which of them differs.
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto parsed = parse_of(c.words);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    const Exit& exit = std::get<Exit>(parsed);
    EXPECT_EQ(exit.status, c.expected.status);
    EXPECT_EQ(exit.out, c.expected.out);
    EXPECT_EQ(exit.err, c.expected.err);
  }
}

// The typos cover a letter left out, doubled or swapped with its neighbour, and one in the wrong
// case. Each must yield exactly one suggestion, followed by the usual value hint.
TEST(Parse, SuggestsTheLongOptionATypoWasMeantFor) {
  const std::vector<std::pair<std::string_view, std::string>> typos = {
      {"--lis", "--list"},    {"--lsit", "--list"},    {"--notfy", "--notify"},
      {"--shrt", "--short"},  {"--lisen", "--listen"}, {"--listne", "--listen"},
      {"--nmaes", "--names"}, {"--hlep", "--help"},    {"--verison", "--version"},
      {"--leftt", "--left"},  {"--Short", "--short"},  {"--notifyy", "--notify"},
  };
  for (const auto& [typo, meant] : typos) {
    SCOPED_TRACE(typo);
    const std::vector<std::string_view> words = {typo};
    const auto parsed = parse_of(words);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    const std::string word(typo);
    EXPECT_EQ(std::get<Exit>(parsed).err,
              usage_error(unknown(word), did_you_mean(meant) + value_hint(word)));
  }
  // The valid "--list" in front must not be offered as a suggestion. The "x" at the end gives the
  // "--" row its error: after "--" it is an unexpected argument, so there is an Exit to inspect.
  for (std::string_view unrelated : {"--bogus", "--verbose", "--x", "--", "--quiet", "--nope"}) {
    SCOPED_TRACE(unrelated);
    const std::vector<std::string_view> words = {"--list", unrelated, "x"};
    const auto parsed = parse_of(words);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed));
    EXPECT_EQ(std::get<Exit>(parsed).err.find("Did you mean"), std::string::npos);
  }
}

// Only the usage line follows the invocation; the title line of the help keeps the fixed program
// name.
TEST(Parse, UsageLinesNameTheInvocation) {
  const std::vector<std::string_view> help = {"--help"};
  const Exit shown = std::get<Exit>(parse_of(help, "qg"));
  EXPECT_TRUE(
      shown.out.starts_with("quill_gauge " QUILL_GAUGE_VERSION "\n\nUSAGE:\n    qg [OPTIONS]\n\n"));
  const std::vector<std::string_view> bad = {"--bogus"};
  EXPECT_TRUE(
      std::get<Exit>(parse_of(bad, "qg"))
          .err.ends_with("\nUSAGE:\n    qg [OPTIONS]\n\nFor more information try --help\n"));
}

// The fixed name steps in when argv[0] is null or empty, when it ends in a slash and so has no
// last component, and when that component is not valid UTF-8. Valid characters beyond ASCII are
// kept.
TEST(InvocationName, IsTheLastPathComponentWhenUsable) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"/usr/bin/quill_gauge", "quill_gauge"},
      {"./build/qg", "qg"},
      {"qg", "qg"},
      {"/opt/é/gaugé", "gaugé"},
      {"", "quill_gauge"},
      {nullptr, "quill_gauge"},
      {"/usr/bin/", "quill_gauge"},
      {"/", "quill_gauge"},
      {"/tmp/q\xff", "quill_gauge"},
  };
  for (const auto& [argv0, expected] : cases) {
    SCOPED_TRACE(argv0 == nullptr ? "(null)" : argv0);
    EXPECT_EQ(invocation_name(argv0), expected);
  }
}

}  // namespace
}  // namespace quill_gauge
