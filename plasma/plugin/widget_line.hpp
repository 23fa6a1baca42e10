#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the Plasma widget makes of its settings and of the client's lines, apart from Qt so that
// the project's own suite tests it.
namespace quill_gauge::plasma {

/// One entry of a report line: the name as printed, and its count as written.
struct Entry {
  std::string name;
  std::string count;
  bool operator==(const Entry&) const = default;
};

/// The arguments of `quill_gauge --listen` for the widget's settings: each name that is not
/// blank, attached to its option so that a name beginning with "-" stays a name.
std::vector<std::string> listen_arguments(const std::vector<std::string>& names, bool left,
                                          bool short_names);

/// The entries of a report line ("name : count" joined by ", "), in their order. An entry ends
/// at the first ", " that follows " : " and digits, so that a name holding ", " stays whole.
std::vector<Entry> split_entries(std::string_view line);

}  // namespace quill_gauge::plasma
