/*
 * Builds the program's errors, each diagnostic passed through `one_line` before the base class
 * stores it.
 */
#include "error.hpp"

#include <cstring>

#include "utf8.hpp"

namespace quill_gauge {

Error::Error(const std::string& diagnostic, std::string name)
    : std::runtime_error(one_line(diagnostic)), name_(std::move(name)) {}

Error Error::reader_gone() {
  Error error("the reader of standard output has gone");
  // Set after construction: the constructor takes no such flag.
  error.reader_gone_ = true;
  return error;
}

Error system_error(int code, const std::string& what) {
  return Error(what + ": " + std::strerror(code));
}

}  // namespace quill_gauge
