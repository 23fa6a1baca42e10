#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quill_gauge {

/// The options record, filled once from the command line.
struct Cli {
  // Every --names/-n value in command-line order; absent when the option was never given.
  std::optional<std::vector<std::string>> names;
  // --list: print the candidate names instead of a report.
  bool list = false;
  // --short: cut each name before its last space. (`short` itself is a C++ keyword.)
  bool short_ = false;
  // --listen: keep running and report each update.
  bool listen = false;
  // --left: select the built-in list instead of the given names.
  bool left = false;
  // --notify: raise a desktop notification per update in listen mode.
  bool notify = false;

  bool operator==(const Cli&) const = default;
};

/// What to print and which status to end with, when parsing does not yield a `Cli`.
struct Exit {
  int status;
  std::string out;
  std::string err;

  bool operator==(const Exit&) const = default;
};

/// The name shown in usage lines: the last path component of `argv0`, or the program's own name
/// when that is missing or not valid UTF-8.
std::string invocation_name(const char* argv0);

/// Parses the argument words after the program path into a `Cli`, or the help, version or usage
/// error to print.
std::variant<Cli, Exit> parse_words(std::span<const std::string_view> words,
                                    std::string_view invocation);

/// Parses the process arguments; writes help, version or a usage error and ends the process itself.
Cli parse(int argc, char** argv);

}  // namespace quill_gauge
