#include "bus/runtime.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "error.hpp"

namespace quill_gauge {
namespace {

Error build_failure(int code) { return system_error(code, "Failed building the Runtime"); }

}  // namespace

Runtime::Runtime() {
  sd_event* event = nullptr;
  if (const int r = sd_event_new(&event); r < 0) throw build_failure(-r);
  event_.reset(event);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw build_failure(errno);
  sd_event_source* source = nullptr;
  if (const int r = sd_event_add_io(event, &source, wake_fd_, EPOLLIN, on_wake, this); r < 0) {
    ::close(wake_fd_);
    throw build_failure(-r);
  }
  wake_source_.reset(source);
  try {
    // The loop is handed to the worker before anything else touches it.
    worker_ = std::thread([event] { (void)sd_event_loop(event); });
  } catch (const std::system_error& e) {
    wake_source_.reset();
    ::close(wake_fd_);
    throw build_failure(e.code().value());
  }
}

Runtime::~Runtime() {
  post([this] { (void)sd_event_exit(event_.get(), 0); });
  worker_.join();
  wake_source_.reset();
  ::close(wake_fd_);
}

void Runtime::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  // A full counter (2^64 - 2 pending wakes) cannot happen; the worker drains it on every wake.
  (void)!::write(wake_fd_, &one, sizeof one);
}

int Runtime::on_wake(sd_event_source*, int fd, uint32_t, void* userdata) {
  uint64_t wakes;
  (void)!::read(fd, &wakes, sizeof wakes);
  static_cast<Runtime*>(userdata)->run_jobs();
  return 0;
}

void Runtime::run_jobs() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

}  // namespace quill_gauge
