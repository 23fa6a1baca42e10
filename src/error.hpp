#pragma once

#include <stdexcept>
#include <string>

namespace quill_gauge {

/// The one failure kind carried up to `main`; `what()` is its one-line diagnostic.
class Error : public std::runtime_error {
 public:
  /// A failure described by `diagnostic`; `name` is the D-Bus error name when there is one.
  explicit Error(const std::string& diagnostic, std::string name = {});

  /// The D-Bus error name of a remote failure, empty otherwise.
  const std::string& name() const { return name_; }

  /// The reader of standard output has gone: the run ends quietly, as a filter's does.
  static Error reader_gone();
  bool is_reader_gone() const { return reader_gone_; }

 private:
  std::string name_;
  bool reader_gone_ = false;
};

/// `what` followed by ": " and the system's description of `code` (an errno value).
Error system_error(int code, const std::string& what);

}  // namespace quill_gauge
