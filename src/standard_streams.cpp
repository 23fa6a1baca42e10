#include "standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quill_gauge {

void hold_closed_standard_streams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since those below it are open by now.
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held == -1) return;  // No /dev/null: nothing better to hold them with.
    if (held != fd) {
      (void)dup2(held, fd);
      (void)close(held);
    }
  }
}

}  // namespace quill_gauge
