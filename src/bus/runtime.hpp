#pragma once

#include <systemd/sd-event.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "bus/handles.hpp"

namespace quill_gauge {

/// The result of one bus step, fulfilled on the worker and waited for on the main thread. It lives
/// in the waiting frame; the worker touches it for the last time in `succeed` or `fail`, and then
/// wakes the waiter through the runtime's semaphore, which outlives every completion. One wake
/// per step, with no lock that the woken thread would have to wait for in turn.
template <typename T>
class Completion {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit Completion(std::binary_semaphore& wake) : wake_(wake) {}

  /// Fulfils the step with `value`, unless it has an outcome already. On the worker only.
  void succeed(Value value = {}) {
    if (done_) return;
    done_ = true;
    value_.emplace(std::move(value));
    wake_.release();
  }

  /// Fails the step, unless it has an outcome already; the exception is rethrown to the waiter.
  /// On the worker only.
  void fail(std::exception_ptr error) {
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    wake_.release();
  }

  /// Waits for the outcome; returns the value or rethrows the failure.
  T wait() {
    wake_.acquire();
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::binary_semaphore& wake_;
  // Worker-side: whether the step has its outcome.
  bool done_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
};

/// Runs `f`; returns what it threw, or null. The exception leaves its handler before it is handed
/// on, so that the worker keeps no share in it once the waiter has it.
template <typename F>
std::exception_ptr exception_from(F&& f) {
  try {
    f();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

/// Runs `produce` and fulfils `completion` with its result, or fails it with what it threw.
template <typename T, typename F>
void fulfil_with(Completion<T>* completion, F&& produce) {
  std::exception_ptr error = exception_from([&] {
    if constexpr (std::is_void_v<T>) {
      produce();
      completion->succeed();
    } else {
      completion->succeed(produce());
    }
  });
  if (error) completion->fail(std::move(error));
}

/// One worker thread that owns the event loop and every sd-bus object; the main thread hands it
/// jobs and waits for their results.
class Runtime {
 public:
  /// Starts the worker; throws the general error "Failed building the Runtime: …".
  Runtime();
  /// Stops the worker after the jobs already handed to it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `start` on the worker with a completion that it, or a callback it sets up there, must
  /// fulfil; waits for the result here and rethrows a failure. A throw from `start` fails it, and
  /// so does a bus that has broken down.
  template <typename T>
  T await(std::function<void(Completion<T>*)> start) {
    return wait_for<T>(std::move(start), true);
  }

  /// Runs `job` on the worker and waits for what it returns; also after the bus broke down, so
  /// that what is left of it can be taken down there.
  template <typename F>
  auto call(F job) -> decltype(job()) {
    using T = decltype(job());
    return wait_for<T>([&job](Completion<T>* completion) { fulfil_with(completion, job); }, false);
  }

  /// Hands `job` to the worker without waiting for it; jobs run in the order they are handed over.
  void post(std::function<void()> job);

  /// Frees `owned` (a std::unique_ptr) on the worker, after the jobs already handed to it, without
  /// waiting: what holds sd-bus objects is freed where they live, and a destructor that calls this
  /// never throws.
  template <typename Owner>
  void release(Owner owned) {
    if (owned) post([owned = std::make_shared<Owner>(std::move(owned))] { owned->reset(); });
  }

  /// Runs `job` on the worker once the event being handled there is done with: a reply that sd-bus
  /// holds until its handler returns is freed before `job` hands on what was made of it. On the
  /// worker only.
  void defer(std::function<void()> job);

  /// Fails the wait in progress, and every later `await`, with `failure`: the bus cannot be used
  /// any more. On the worker only.
  void break_down(std::exception_ptr failure);

  /// The worker's event loop; for use on the worker only.
  sd_event* event() const { return event_.get(); }

 private:
  template <typename T>
  T wait_for(std::function<void(Completion<T>*)> start, bool uses_bus) {
    Completion<T> completion(wake_main_);
    const Waiting waiting(
        *this, [&completion](std::exception_ptr error) { completion.fail(std::move(error)); });
    post([this, start = std::move(start), completion = &completion, uses_bus] {
      if (uses_bus && broken_) return completion->fail(broken_);
      if (std::exception_ptr error = exception_from([&] { start(completion); }))
        completion->fail(std::move(error));
    });
    return completion.wait();
  }

  // The main thread's one wait in progress, registered so that a worker that stops can fail it.
  class Waiting {
   public:
    Waiting(Runtime& runtime, std::function<void(std::exception_ptr)> fail);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Runtime& runtime_;
  };

  static int on_wake(sd_event_source* source, int fd, uint32_t events, void* userdata);
  static int on_deferred(sd_event_source* source, void* userdata);
  void run_jobs();
  // Runs the event loop on the worker until the runtime ends it, and fails the waiter when it
  // ends any other way.
  void work();

  EventPtr event_;
  Fd wake_fd_;
  EventSourcePtr wake_source_;
  // Worker-only: the jobs of `defer`, run by a source that is on while there are any.
  EventSourcePtr deferred_source_;
  std::vector<std::function<void()>> deferred_;
  // Set on the worker when the runtime ends the loop.
  bool shutting_down_ = false;
  // Worker-only: why the bus cannot be used any more, once it cannot. Kept until the runtime ends,
  // so that the worker never releases what a waiter holds.
  std::exception_ptr broken_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  // Guarded by mutex_: the wait in progress, and why the worker stopped, once it has.
  std::function<void(std::exception_ptr)> fail_waiter_;
  std::exception_ptr stopped_;
  // Wakes the main thread when its step has an outcome: it waits for one step at a time.
  std::binary_semaphore wake_main_{0};
  std::thread worker_;
};

}  // namespace quill_gauge
