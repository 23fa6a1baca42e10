#include "error.hpp"

#include <cstring>

#include "utf8.hpp"

namespace quill_gauge {

Error::Error(const std::string& diagnostic, std::string name, int code)
    : std::runtime_error(one_line(diagnostic)), name_(std::move(name)), code_(code) {}

Error Error::reader_gone() {
  Error error("the reader of standard output has gone", {}, EPIPE);
  error.reader_gone_ = true;
  return error;
}

Error system_error(int code, const std::string& what) {
  return Error(what + ": " + std::strerror(code), {}, code);
}

}  // namespace quill_gauge
