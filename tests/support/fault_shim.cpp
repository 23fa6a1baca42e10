// Preloaded into a program under test to make one of its calls fail, where no fault can be put in
// from outside:
// - QUILL_GAUGE_TEST_FAIL_EPOLL_MOD=N: the N-th epoll_ctl(EPOLL_CTL_MOD) fails with ENOMEM (an
//   event loop changes what it waits for that way before its waits);
// - QUILL_GAUGE_TEST_FAIL_EPOLL_WAIT=N: the N-th wait of an event loop (epoll_wait and its kin)
//   fails with ENOMEM;
// - QUILL_GAUGE_TEST_FAIL_EVENTFD=OP:N: the N-th OP on an eventfd fails with EIO, OP being "wake"
//   (a write to a non-blocking one), "write" or "read" (on a blocking one).
// The shim defines read() itself, which fortified headers define inline.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_eventfd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (readlink(link.c_str(), target, sizeof target - 1) < 0) return false;
  return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

// Whether this eventfd `op` is the one to fail.
bool fails(const char* op, int fd) {
  static std::atomic<int> wakes{0}, writes{0}, reads{0};
  const char* fail = std::getenv("QUILL_GAUGE_TEST_FAIL_EVENTFD");
  if (fail == nullptr || !is_eventfd(fd)) return false;
  const bool blocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
  std::atomic<int>* count = nullptr;
  if (std::strcmp(op, "read") == 0 && blocking) count = &reads;
  if (std::strcmp(op, "write") == 0) count = blocking ? &writes : &wakes;
  if (count == nullptr) return false;
  const std::string which = count == &wakes ? "wake" : op;
  const int n = ++*count;
  return std::string(fail) == which + ":" + std::to_string(n);
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  static std::atomic<int> calls{0};
  static const auto next = real<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  const char* fail = std::getenv("QUILL_GAUGE_TEST_FAIL_EPOLL_MOD");
  if (op == EPOLL_CTL_MOD && fail != nullptr && ++calls == std::atoi(fail)) {
    errno = ENOMEM;
    return -1;
  }
  return next(epfd, op, fd, event);
}

// Whether this wait of an event loop is the one to fail.
bool wait_fails() {
  static std::atomic<int> calls{0};
  const char* fail = std::getenv("QUILL_GAUGE_TEST_FAIL_EPOLL_WAIT");
  if (fail == nullptr || ++calls != std::atoi(fail)) return false;
  errno = ENOMEM;
  return true;
}

extern "C" int epoll_wait(int epfd, epoll_event* events, int n, int timeout) {
  static const auto next = real<int (*)(int, epoll_event*, int, int)>("epoll_wait");
  return wait_fails() ? -1 : next(epfd, events, n, timeout);
}

extern "C" int epoll_pwait(int epfd, epoll_event* events, int n, int timeout,
                           const sigset_t* mask) {
  static const auto next =
      real<int (*)(int, epoll_event*, int, int, const sigset_t*)>("epoll_pwait");
  return wait_fails() ? -1 : next(epfd, events, n, timeout, mask);
}

extern "C" int epoll_pwait2(int epfd, epoll_event* events, int n, const timespec* timeout,
                            const sigset_t* mask) {
  static const auto next =
      real<int (*)(int, epoll_event*, int, const timespec*, const sigset_t*)>("epoll_pwait2");
  return wait_fails() ? -1 : next(epfd, events, n, timeout, mask);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (size == 8 && fails("write", fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, size);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  if (size == 8 && fails("read", fd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, buffer, size);
}
