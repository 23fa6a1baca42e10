#include "bus/worker.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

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

// Adds one to the eventfd `fd`; returns 0, or the errno of a failure. A full counter (2^64 - 2
// pending wakes) cannot happen: each is read before the next is written.
int signal_fd(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

// A hand-off between the threads failed, which nothing else would ever end: the run ends here, with
// the one error line that main would write, rather than hang or go on out of step.
[[noreturn]] void end_run(int code, const char* what) noexcept {
  std::string line = "Error: ";
  try {
    line += system_error(code, what).what();
  } catch (...) {
    line += what;
  }
  line += "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

void Step::end(std::exception_ptr failure) noexcept {
  worker_.expect_worker();
  if (!open_) {
#ifdef QUILL_GAUGE_CHECK_THREADS
    Worker::abort_with("a step of the bus worker was ended twice");
#endif
    return;
  }
  open_ = false;
  failure_ = std::move(failure);
  if (holder_ != nullptr) std::exchange(holder_, nullptr)->let_go();
  worker_.ended(*this);
}

void Step::hold(StepHolder& holder) noexcept {
  worker_.expect_worker();
#ifdef QUILL_GAUGE_CHECK_THREADS
  // A holder replaced would never be told of the end: it would keep a step that has gone.
  if (holder_ != nullptr && holder_ != &holder)
    Worker::abort_with("a step of the bus worker was held twice");
#endif
  holder_ = &holder;
}

Worker::Worker() {
  sd_event* event = nullptr;
  if (const int r = sd_event_new(&event); r < 0) throw build_failure(-r);
  event_.reset(event);
  wake_fd_ = above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw build_failure(errno);
  handed_back_fd_ = above_stdio(eventfd(0, EFD_CLOEXEC));
  if (!handed_back_fd_) throw build_failure(errno);
  sd_event_source* source = nullptr;
  if (const int r = sd_event_add_io(event, &source, wake_fd_.get(), EPOLLIN, on_wake, this); r < 0)
    throw build_failure(-r);
  wake_source_.reset(source);
  try {
    // The loop is the worker's from here on.
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error& e) {
    throw build_failure(e.code().value());
  }
}

Worker::~Worker() {
  Job exit{.released = std::exchange(released_, nullptr)};
  Job* none = nullptr;
  if (job_.compare_exchange_strong(none, &exit, std::memory_order_acq_rel)) {
    if (const int code = signal_fd(wake_fd_.get()); code != 0)
      end_run(code, "failed to wake the bus worker");
    thread_.join();
  } else {
    // The loop stopped: the worker takes no job, and frees nothing more.
    thread_.join();
    free_all(exit.released);
  }
}

void Worker::release(std::unique_ptr<WorkerOwned> owned) noexcept {
  if (!owned) return;
  WorkerOwned* state = owned.release();
  // Freed in the order of release, as the destructors that release them run.
  (released_ == nullptr ? released_ : last_released_->next_released_) = state;
  last_released_ = state;
}

void Worker::free_all(WorkerOwned* released) noexcept {
  while (released != nullptr) delete std::exchange(released, released->next_released_);
}

void Worker::run_job(Start start, void* context) {
  Step step(*this);
  Job job{.start = start,
          .context = context,
          .step = &step,
          .released = std::exchange(released_, nullptr)};
  Job* none = nullptr;
  if (!job_.compare_exchange_strong(none, &job, std::memory_order_acq_rel)) {
    // The loop stopped, and the worker with it: nothing runs there any more.
    free_all(job.released);
    std::rethrow_exception(stopped_);
  }
  if (const int code = signal_fd(wake_fd_.get()); code != 0) {
    // Taken back, the job never starts; taken by the worker, it is waited for like any other.
    Job* untaken = &job;
    if (job_.compare_exchange_strong(untaken, nullptr, std::memory_order_acquire)) {
      released_ = job.released;
      throw system_error(code, "failed to wake the bus worker");
    }
  }
  uint64_t count = 0;
  // Only a signal's handler could interrupt the read. A step that was not seen to end could not
  // be told from the next one, whose frame the worker would then write into.
  while (::read(handed_back_fd_.get(), &count, sizeof count) < 0)
    if (errno != EINTR) end_run(errno, "failed to wait for the bus worker");
  (void)handed_back_.exchange(false, std::memory_order_acquire);
  if (step.failure_) std::rethrow_exception(step.failure_);
}

void Worker::abort_with(const char* why) noexcept {
  const std::string line = std::string("quill_gauge: ") + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

int Worker::on_wake(sd_event_source*, int, uint32_t, void* userdata) noexcept {
  static_cast<Worker*>(userdata)->take_job();
  return 0;
}

void Worker::take_job() noexcept {
  uint64_t wakes;
  (void)!::read(wake_fd_.get(), &wakes, sizeof wakes);
  Job* job = job_.exchange(nullptr, std::memory_order_acquire);
  if (job == nullptr) return;
  free_all(job->released);
  if (job->start == nullptr) {
    exiting_ = true;
    return;
  }
  step_ = job->step;
  try {
    job->start(job->context, *job->step);
  } catch (...) {
    // Past its end, a throw has no step left to fail.
    if (job->step->open()) job->step->end(std::current_exception());
  }
}

void Worker::ended(Step& step) noexcept {
  if (step_ == &step) step_ = nullptr;
  ended_ = true;
  // Ended before a wait (a prepare callback failed): the hand-back follows the wait, which
  // nothing else might ever end.
  if (sd_event_get_state(event_.get()) != SD_EVENT_PREPARING) return;
  if (const int code = signal_fd(wake_fd_.get()); code != 0)
    end_run(code, "failed to wake the bus worker");
}

void Worker::hand_back() noexcept {
  if (!std::exchange(ended_, false)) return;
  handed_back_.store(true, std::memory_order_release);
  if (const int code = signal_fd(handed_back_fd_.get()); code != 0)
    end_run(code, "failed to hand a step back from the bus worker");
}

void Worker::work() noexcept {
  worker_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  int r = 0;
  while ((r = sd_event_run(event_.get(), UINT64_MAX)) >= 0 && !exiting_) hand_back();
  if (exiting_) return;
  try {
    const std::string what = "the bus worker stopped";
    // A loop that was ended is no failure of the system's.
    stopped_ = std::make_exception_ptr(sd_event_get_state(event_.get()) == SD_EVENT_FINISHED
                                           ? Error(what)
                                           : system_error(-r, what));
  } catch (...) {
    stopped_ = std::current_exception();
  }
  if (step_ != nullptr) step_->end(stopped_);
  hand_back();
  // From here on every job fails at once, on the main thread; one handed over already fails here.
  Job* job = job_.exchange(&stopped_marker_, std::memory_order_acq_rel);
  if (job == nullptr) return;
  free_all(job->released);
  if (job->start == nullptr) return;
  step_ = job->step;
  job->step->end(stopped_);
  hand_back();
}

}  // namespace quill_gauge
