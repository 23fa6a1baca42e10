#pragma once

// The program's own work is one chain of steps on the main thread. Everything of the bus lives
// on the worker thread, with the event loop that drives it. A step is one job handed to the
// worker; the main thread waits until the worker hands it back ended. The two threads share
// nothing else: what a step wrote on the worker is read on the main thread after the hand-back.
//
// What the types say about threads:
// - `Worker::run` is the main thread's; everything that takes a `Step&` runs on the worker.
// - A step is ended only through its `Step`, once. Whatever waits for the step on the worker (a
//   reply, a signal) holds it through a `StepHolder`, which the step's end empties: nothing late
//   reaches a step that has ended, nor the main thread's frame that it lives in.

#include <systemd/sd-event.h>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>

#include "bus/handles.hpp"

namespace quill_gauge {

class Step;
class Worker;

/// State that lives on the worker, and that the worker frees, after `Worker::release`.
class WorkerOwned {
 public:
  virtual ~WorkerOwned() = default;

 private:
  friend class Worker;
  WorkerOwned* next_released_ = nullptr;
};

/// What waits on the worker for the step it holds: told when that step ends, however it ends, so
/// that it lets go of the step and of what the step left with it.
class StepHolder {
 public:
  virtual void let_go() noexcept = 0;

 protected:
  ~StepHolder() = default;
};

/// One step, the handle that alone ends it. It lives in the main thread's frame of
/// `Worker::run`; on the worker only.
class Step {
 public:
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  /// Ends the step, as a success when `failure` is null. A step ends once: a second end is a
  /// fault of the caller's, which builds that check threads abort on.
  void end(std::exception_ptr failure = nullptr) noexcept;
  /// Whether the step has not ended yet.
  bool open() const noexcept { return open_; }
  /// `holder` waits for this step from now on, until it ends; one holder at a time.
  void hold(StepHolder& holder) noexcept;

 private:
  friend class Worker;
  explicit Step(Worker& worker) : worker_(worker) {}

  Worker& worker_;
  bool open_ = true;
  StepHolder* holder_ = nullptr;
  std::exception_ptr failure_;
};

/// The worker thread with its event loop, and the hand-off of steps to it.
class Worker {
 public:
  /// Starts the worker; throws the general error "Failed building the Runtime: …".
  Worker();
  /// Frees what was released and stops the worker.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  /// Runs `start(step)` on the worker as the next step, and waits until the step has ended:
  /// returns when it succeeded, rethrows its failure. A throw from `start` fails the step.
  /// On the main thread.
  template <typename F>
  void run(F&& start) {
    run_job([](void* f, Step& step) { (*static_cast<std::remove_reference_t<F>*>(f))(step); },
            &start);
  }

  /// Hands `owned` to the worker, which frees it before the next step starts, or at the end: its
  /// callbacks may run until then. Never throws, so that a destructor can call it.
  void release(std::unique_ptr<WorkerOwned> owned) noexcept;

  /// The event loop; on the worker only.
  sd_event* event() const noexcept {
    expect_worker();
    return event_.get();
  }
  /// Aborts when called off the worker, in builds that check threads (debug, sanitizers).
  void expect_worker() const noexcept {
#ifdef QUILL_GAUGE_CHECK_THREADS
    if (std::this_thread::get_id() != worker_id_.load(std::memory_order_relaxed))
      abort_with("a method of the bus worker was called on another thread");
#endif
  }

 private:
  friend class Step;
  using Start = void (*)(void* context, Step& step);
  struct Job {
    Start start = nullptr;
    void* context = nullptr;
    Step* step = nullptr;
    // What was released since the last job, freed before it starts.
    WorkerOwned* released = nullptr;
  };

  void run_job(Start start, void* context);
  [[noreturn]] static void abort_with(const char* why) noexcept;
  static void free_all(WorkerOwned* released) noexcept;
  static int on_wake(sd_event_source* source, int fd, uint32_t events, void* userdata) noexcept;
  // Takes the job handed over, if any, and starts its step.
  void take_job() noexcept;
  // The step ended: once the event being handled is done, it is handed back.
  void ended(Step& step) noexcept;
  // Lets the main thread go on, once the step has ended.
  void hand_back() noexcept;
  void work() noexcept;

  EventPtr event_;
  // The main thread's wake of the worker, and the worker's hand-back.
  Fd wake_fd_;
  Fd handed_back_fd_;
  EventSourcePtr wake_source_;
  // The job handed over and not taken yet; `&stopped_marker_` once the loop has stopped for good.
  std::atomic<Job*> job_{nullptr};
  Job stopped_marker_;
  // Main thread only: what was released since the last job.
  WorkerOwned* released_ = nullptr;
  WorkerOwned* last_released_ = nullptr;
  // Worker only: the step in progress, and whether one ended in the event being handled.
  Step* step_ = nullptr;
  bool ended_ = false;
  bool exiting_ = false;
  // Why every step fails once the loop has stopped. Written by the worker before it stops.
  std::exception_ptr stopped_;
  // There only for the memory order: the descriptor orders no memory, and this flag's release and
  // acquire make what the worker wrote (the step's outcome and results) visible to the main thread.
  std::atomic<bool> handed_back_{false};
  std::thread thread_;
  std::atomic<std::thread::id> worker_id_{};
};

}  // namespace quill_gauge
