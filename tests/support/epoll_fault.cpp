// Preloaded into a program under test: the N-th epoll_ctl(EPOLL_CTL_MOD) of the process fails with
// ENOMEM, N from QUILL_GAUGE_TEST_FAIL_EPOLL_MOD. An event loop changes what it waits for that way
// before its waits, where no other fault can be put in from outside.
#include <dlfcn.h>
#include <sys/epoll.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  static std::atomic<int> calls{0};
  using EpollCtl = int (*)(int, int, int, epoll_event*);
  static const auto real = reinterpret_cast<EpollCtl>(dlsym(RTLD_NEXT, "epoll_ctl"));
  const char* fail = std::getenv("QUILL_GAUGE_TEST_FAIL_EPOLL_MOD");
  if (op == EPOLL_CTL_MOD && fail != nullptr && ++calls == std::atoi(fail)) {
    errno = ENOMEM;
    return -1;
  }
  return real(epfd, op, fd, event);
}
