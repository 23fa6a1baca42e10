#include "bus/runtime.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "error.hpp"

namespace quill_gauge {
namespace {

Error build_failure(int code) { return system_error(code, "Failed building the Runtime"); }

// `fd` moved to 3 or above: a descriptor of ours that took the place of a closed standard stream
// would receive what is meant for that stream.
Fd above_stdio(int fd) {
  Fd owned(fd);
  if (fd < 0 || fd > STDERR_FILENO) return owned;
  return Fd(fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

}  // namespace

Runtime::Runtime() {
  sd_event* event = nullptr;
  if (const int r = sd_event_new(&event); r < 0) throw build_failure(-r);
  event_.reset(event);
  wake_fd_ = above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw build_failure(errno);
  sd_event_source* source = nullptr;
  if (const int r = sd_event_add_io(event, &source, wake_fd_.get(), EPOLLIN, on_wake, this); r < 0)
    throw build_failure(-r);
  wake_source_.reset(source);
  if (const int r = sd_event_add_defer(event, &source, on_deferred, this); r < 0)
    throw build_failure(-r);
  deferred_source_.reset(source);
  if (const int r = sd_event_source_set_enabled(source, SD_EVENT_OFF); r < 0)
    throw build_failure(-r);
  try {
    // The loop is handed to the worker before anything else touches it.
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error& e) {
    throw build_failure(e.code().value());
  }
}

Runtime::~Runtime() {
  post([this] {
    shutting_down_ = true;
    (void)sd_event_exit(event_.get(), 0);
  });
  worker_.join();
}

void Runtime::work() {
  const int r = sd_event_loop(event_.get());
  if (shutting_down_) return;
  const std::string what = "the bus worker stopped";
  std::lock_guard lock(mutex_);
  stopped_ = std::make_exception_ptr(r < 0 ? system_error(-r, what) : Error(what));
  if (fail_waiter_) fail_waiter_(stopped_);
}

void Runtime::break_down(std::exception_ptr failure) {
  if (!broken_) broken_ = std::move(failure);
  std::lock_guard lock(mutex_);
  if (fail_waiter_) fail_waiter_(broken_);
}

Runtime::Waiting::Waiting(Runtime& runtime, std::function<void(std::exception_ptr)> fail)
    : runtime_(runtime) {
  std::lock_guard lock(runtime_.mutex_);
  if (runtime_.stopped_) std::rethrow_exception(runtime_.stopped_);
  runtime_.fail_waiter_ = std::move(fail);
}

Runtime::Waiting::~Waiting() {
  std::lock_guard lock(runtime_.mutex_);
  runtime_.fail_waiter_ = nullptr;
}

void Runtime::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  // A full counter (2^64 - 2 pending wakes) cannot happen; the worker drains it on every wake.
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

int Runtime::on_wake(sd_event_source*, int fd, uint32_t, void* userdata) {
  uint64_t wakes;
  (void)!::read(fd, &wakes, sizeof wakes);
  static_cast<Runtime*>(userdata)->run_jobs();
  return 0;
}

void Runtime::defer(std::function<void()> job) {
  deferred_.push_back(std::move(job));
  (void)sd_event_source_set_enabled(deferred_source_.get(), SD_EVENT_ONESHOT);
}

int Runtime::on_deferred(sd_event_source*, void* userdata) {
  auto* runtime = static_cast<Runtime*>(userdata);
  std::vector<std::function<void()>> jobs;
  jobs.swap(runtime->deferred_);
  for (auto& job : jobs) job();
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
