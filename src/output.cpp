#include "output.hpp"

#include <unistd.h>

#include <cerrno>

#include "error.hpp"

namespace quill_gauge {

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

void write_stdout(std::string_view text) {
  if (const int err = write_all(STDOUT_FILENO, text); err != 0)
    throw system_error(err, "failed to write to standard output");
}

}  // namespace quill_gauge
