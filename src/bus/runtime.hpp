#pragma once

#include <systemd/sd-event.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bus/handles.hpp"

namespace quill_gauge {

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

  /// Runs `start` on the worker with a promise that it, or a callback it sets up there, must
  /// fulfil; waits for the result here and rethrows a failure.
  template <typename T>
  T await(std::function<void(std::shared_ptr<std::promise<T>>)> start) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    post([start = std::move(start), promise]() mutable {
      try {
        start(promise);
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  /// Runs `job` on the worker and waits for what it returns.
  template <typename F>
  auto call(F job) -> decltype(job()) {
    using T = decltype(job());
    return await<T>([job = std::move(job)](std::shared_ptr<std::promise<T>> promise) mutable {
      if constexpr (std::is_void_v<T>) {
        job();
        promise->set_value();
      } else {
        promise->set_value(job());
      }
    });
  }

  /// The worker's event loop; for use on the worker only.
  sd_event* event() const { return event_.get(); }

 private:
  void post(std::function<void()> job);
  static int on_wake(sd_event_source* source, int fd, uint32_t events, void* userdata);
  void run_jobs();

  EventPtr event_;
  int wake_fd_ = -1;
  EventSourcePtr wake_source_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::thread worker_;
};

}  // namespace quill_gauge
