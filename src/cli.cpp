/*
 * Turns the argument words into a filled `Cli`, or into an `Exit` with the text and status to end
 * with. One option table feeds the lookups, the typo suggestions and the help screen.
 * `Parser::run` walks the words once, left to right, and remembers between them whether a --names
 * still waits for its value, whether "--" was seen, and the first deferred error. Help, version,
 * an unexpected word or a value given to another option end the parse at once; a deferred error
 * counts only after the last word. Only `parse` writes output or ends the process.
 */
#include "cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "output.hpp"
#include "utf8.hpp"

namespace quill_gauge {
namespace {

constexpr std::string_view PROGRAM = "quill_gauge";
// From the CMake project, where the version is written once.
constexpr std::string_view VERSION = QUILL_GAUGE_VERSION;
constexpr int STATUS_USAGE = 2;
// Help texts begin four columns after the longest entry, "    -n, --names <NAMES>".
constexpr size_t HELP_TEXT_COLUMN = 27;

enum class Action { names, flag, help, version };

// A row with Action::flag needs a non-null `field`, since `act` dereferences it unchecked.
// Action::names is the one action that takes a value.
struct Option {
  std::string_view long_name;
  char short_name;  // '\0' when the option has none.
  Action action;
  bool Cli::*field;  // The flag it sets, for Action::flag.
  std::string_view help;
};

// One table drives both parsing and the help screen.
constexpr std::array OPTIONS{
    Option{"names", 'n', Action::names, nullptr, "List of candidates we want the counts of"},
    Option{"list", '\0', Action::flag, &Cli::list, "List candidates"},
    Option{"short", '\0', Action::flag, &Cli::short_, "Short print"},
    Option{"listen", '\0', Action::flag, &Cli::listen, "Doesn't terminate, print when updated"},
    Option{"left", '\0', Action::flag, &Cli::left, "Print left candidates"},
    Option{"notify", '\0', Action::flag, &Cli::notify,
           "Send a notification when an update is received"},
    Option{"help", 'h', Action::help, nullptr, "Print help information"},
    Option{"version", 'V', Action::version, nullptr, "Print version information"},
};

// Exact match, with no abbreviations: "lis" finds nothing here and is left to `resembling` for a
// hint.
const Option* find_long(std::string_view name) {
  for (const Option& option : OPTIONS)
    if (option.long_name == name) return &option;
  return nullptr;
}

// Without the '\0' test, a NUL letter, which a string_view can carry, would match the first option
// that has no short form.
const Option* find_short(char letter) {
  for (const Option& option : OPTIONS)
    if (option.short_name != '\0' && option.short_name == letter) return &option;
  return nullptr;
}

// Help lines are ordered by the short letter (lowercase, then "0" or "1" for its case) or else by
// the long name, compared as bytes.
std::string help_sort_key(const Option& option) {
  if (option.short_name == '\0') return std::string(option.long_name);
  const char letter = option.short_name;
  const bool upper = letter >= 'A' && letter <= 'Z';
  // Gives "h0" for -h, "n0" for -n and "v1" for -V. As '0' sorts before 'o', --names comes ahead
  // of --notify.
  return {static_cast<char>(upper ? letter - 'A' + 'a' : letter), upper ? '1' : '0'};
}

std::string usage_line(std::string_view invocation) {
  return "    " + std::string(invocation) + " [OPTIONS]\n";
}

std::string help_screen(std::string_view invocation) {
  std::vector<const Option*> ordered;
  for (const Option& option : OPTIONS) ordered.push_back(&option);
  std::sort(ordered.begin(), ordered.end(),
            [](const Option* a, const Option* b) { return help_sort_key(*a) < help_sort_key(*b); });

  std::string out = std::string(PROGRAM) + " " + std::string(VERSION) + "\n\nUSAGE:\n" +
                    usage_line(invocation) + "\nOPTIONS:\n";
  for (const Option* option : ordered) {
    std::string entry = "    ";
    // Four blanks take the place of "-n, ", so the long names line up whether or not there is a
    // letter.
    entry += option->short_name != '\0' ? std::string{'-', option->short_name, ',', ' '} : "    ";
    entry += "--";
    entry += option->long_name;
    if (option->action == Action::names) entry += " <NAMES>";
    // "    -n, --names <NAMES>" is 23 characters and is padded to 27. An entry of 27 or more would
    // still get one space before its help text.
    entry.resize(std::max(HELP_TEXT_COLUMN, entry.size() + 1), ' ');
    out += entry;
    out += option->help;
    out += '\n';
  }
  return out;
}

// Edit distance counting a swap of two neighbouring letters as one edit.
size_t typo_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`; the
  // extra row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swapped pair costs one edit on top of what precedes both letters: "lsit" against "list"
      // gives d[3][3] = d[1][1] + 1 = 1, where two replacements would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The long option that `name` is a typo of (at most two edits away), closest first.
const Option* resembling(std::string_view name) {
  constexpr size_t MAX_TYPOS = 2;
  const Option* best = nullptr;
  size_t best_distance = MAX_TYPOS + 1;
  for (const Option& option : OPTIONS) {
    const size_t distance = typo_distance(name, option.long_name);
    // The strict comparison keeps the earlier table row on a tie: "lift" is one edit from both
    // "list" and "left", and --list is suggested.
    if (distance < best_distance && distance < option.long_name.size()) {
      best = &option;
      best_distance = distance;
    }
  }
  return best;
}

// Good for one `run`: its state is not reset and the `Cli` is moved out. The invocation is kept as
// a view, so its text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view invocation) : invocation_(invocation) {}

  std::variant<Cli, Exit> run(std::span<const std::string_view> words) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string_view word = words[i];
      std::optional<Exit> exit;
      if (options_ended_) {
        exit = unknown(word);
      } else if (word == "--") {
        exit = end_options();
      } else if (word.starts_with("--")) {
        exit = long_option(word.substr(2));
      } else if (word.starts_with("-") && word.size() > 1) {
        // Tested before a waiting value, so the word after -n is not taken as a name when it
        // starts with a dash; such a name has to be attached, as in --names=-x. A lone "-" does
        // pass as a name.
        exit = short_group(word.substr(1));
      } else if (awaiting_value_) {
        add_name(word);
      } else {
        exit = unknown(word);
      }
      // Returning here drops any deferred error: "--list --list --help" prints the help.
      if (exit) return *std::move(exit);
    }
    // A --names that is the last word still waits for its value; this records it as missing before
    // the deferred error is looked at.
    end_options();
    if (deferred_) return usage_error(*deferred_);
    return std::move(cli_);
  }

 private:
  std::optional<Exit> end_options() {
    value_missing_if_pending();
    options_ended_ = true;
    return std::nullopt;
  }

  std::optional<Exit> long_option(std::string_view body) {
    const size_t equals = body.find('=');
    // Without an equals sign `equals` is npos, and substr then yields the whole body.
    const std::string_view name = body.substr(0, equals);
    const Option* option = find_long(name);
    if (option == nullptr) return unknown("--" + std::string(name), resembling(name));
    if (equals == std::string_view::npos) return act(*option);
    const std::string_view value = body.substr(equals + 1);
    if (option->action == Action::names) {
      value_missing_if_pending();
      // The value is one name, kept whole and possibly empty: "--names=" adds an empty name.
      add_name(value);
      return std::nullopt;
    }
    return usage_error("The value '" + lossy_utf8(value) + "' was provided to '--" +
                       std::string(option->long_name) +
                       "' but it wasn't expecting any more values");
  }

  std::optional<Exit> short_group(std::string_view letters) {
    while (!letters.empty()) {
      const Option* option = find_short(letters.front());
      if (option == nullptr) {
        // Show the whole first character, which may take several bytes.
        const char32_t first = decode_lossy(letters).front();
        std::string shown = "-";
        append_utf8(shown, first);
        return unknown(shown);
      }
      letters.remove_prefix(1);
      if (option->action == Action::names) {
        value_missing_if_pending();
        if (letters.empty()) {
          awaiting_value_ = true;
        } else {
          // One equals sign is a separator: "-nabc" and "-n=abc" both add "abc", while "-n==a"
          // adds "=a".
          if (letters.front() == '=') letters.remove_prefix(1);
          add_name(letters);
        }
        return std::nullopt;
      }
      if (auto exit = act(*option)) return exit;
    }
    return std::nullopt;
  }

  std::optional<Exit> act(const Option& option) {
    // Any option ends the wait for a value, so in "--names --list" the second word is still a flag
    // and the first lacks its value.
    value_missing_if_pending();
    switch (option.action) {
      case Action::names:
        awaiting_value_ = true;
        return std::nullopt;
      case Action::flag:
        if (cli_.*option.field) {
          defer("The argument '--" + std::string(option.long_name) +
                "' was provided more than once, but cannot be used multiple times");
        }
        cli_.*option.field = true;
        return std::nullopt;
      case Action::help:
        return Exit{0, help_screen(invocation_), ""};
      case Action::version:
        return Exit{0, std::string(PROGRAM) + " " + std::string(VERSION) + "\n", ""};
    }
    return std::nullopt;
  }

  void value_missing_if_pending() {
    if (awaiting_value_)
      defer("The argument '--names <NAMES>' requires a value but none was supplied");
    // Cleared so that a later plain word is not taken for the name: in "-n --list foo", "foo" is
    // an unexpected argument.
    awaiting_value_ = false;
  }

  // One --names takes one value, so in "-n a b" the "b" is refused; repeating the option appends.
  // Invalid bytes are stored too, but the deferred error then keeps `run` from returning that
  // `Cli`.
  void add_name(std::string_view value) {
    awaiting_value_ = false;
    if (!is_utf8(value)) defer("Invalid UTF-8 was detected in one or more arguments");
    if (!cli_.names) cli_.names.emplace();
    cli_.names->emplace_back(value);
  }

  // Missing values, repeated flags and bad UTF-8 are reported once the whole line is read, so a
  // later --help still wins; the first one found is the one reported.
  void defer(std::string description) {
    if (!deferred_) deferred_ = std::move(description);
  }

  Exit unknown(std::string_view word, const Option* suggestion = nullptr) {
    // The word may hold any bytes, so the message is built from its lossy form.
    const std::string shown = lossy_utf8(word);
    std::string hints;
    if (suggestion != nullptr)
      hints += "\n\tDid you mean '--" + std::string(suggestion->long_name) + "'?\n";
    if (shown.starts_with("-")) {
      hints += "\n\tIf you tried to supply `" + shown +
               "` as a value rather than a flag, use `-- " + shown + "`\n";
    }
    return usage_error(
        "Found argument '" + shown + "' which wasn't expected, or isn't valid in this context",
        hints);
  }

  Exit usage_error(const std::string& description, const std::string& hints = {}) const {
    return Exit{STATUS_USAGE, "",
                "error: " + description + "\n" + hints + "\nUSAGE:\n" + usage_line(invocation_) +
                    "\nFor more information try --help\n"};
  }

  std::string_view invocation_;
  Cli cli_;
  bool awaiting_value_ = false;
  bool options_ended_ = false;
  std::optional<std::string> deferred_;
};

}  // namespace

std::string invocation_name(const char* argv0) {
  const std::string_view path = argv0 == nullptr ? "" : argv0;
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Covers a null or empty argv[0] as well as a path ending in a slash, whose last component is
  // empty.
  if (last.empty() || !is_utf8(last)) return std::string(PROGRAM);
  return std::string(last);
}

std::variant<Cli, Exit> parse_words(std::span<const std::string_view> words,
                                    std::string_view invocation) {
  return Parser(invocation).run(words);
}

Cli parse(int argc, char** argv) {
  // With argc 3 the words are argv[1] and argv[2]; with argc 0 both bounds are argv and the list
  // is empty.
  const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + std::max(argc, 0));
  // The temporary name lives until the call has returned, and the result owns its strings, so the
  // parser's view of it does not dangle.
  auto parsed = parse_words(words, invocation_name(argc > 0 ? argv[0] : nullptr));
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const Exit& exit = std::get<Exit>(parsed);
  // These texts are the whole run: a failure to write them changes nothing.
  (void)write_all(STDOUT_FILENO, exit.out);
  (void)write_all(STDERR_FILENO, exit.err);
  std::exit(exit.status);
}

}  // namespace quill_gauge
