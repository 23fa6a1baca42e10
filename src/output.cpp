#include "output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"

namespace quill_gauge {

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor (a reader may have set O_NONBLOCK on a shared pipe) is waited
      // on until it takes more, so that lines are never cut.
      if (errno == EAGAIN) {
        pollfd writable = {fd, POLLOUT, 0};
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

void write_stdout(std::string_view text) {
  const int err = write_all(STDOUT_FILENO, text);
  if (err == EPIPE) throw Error::reader_gone();
  if (err != 0) throw system_error(err, "failed to write to standard output");
}

}  // namespace quill_gauge
