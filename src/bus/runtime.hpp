#pragma once

// The program's own work is one chain of steps on the main thread. The bus, and its background
// work (reading the connection, queueing signals), lives on the runtime's one worker thread with
// the event loop that drives it. A step is one job handed to the worker, which ends it there with
// its outcome; the main thread waits for that outcome. The two threads share nothing else: what a
// step writes on the worker is read on the main thread only after the hand-back.
//
// One call, `ElectionQuillGaugerProxy::get_counts`, in this file and the proxy's:
//   main thread: `Connection::call` hands the step to the worker (`Runtime::run`) and waits;
//   worker: `BusState::send` sends the call; the reply reaches `on_call_reply`, which reads it
//   through the call's `read_reply` and ends the step (`Runtime::finish`);
//   main thread: `Runtime::run` returns, and the proxy takes what `read_reply` kept.

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "bus/address.hpp"
#include "bus/handles.hpp"
#include "error.hpp"

namespace quill_gauge {

/// State that lives on the worker: sd-bus objects and what their callbacks use. It is freed there
/// too, after `Runtime::release`.
class WorkerOwned {
 public:
  virtual ~WorkerOwned() = default;

 private:
  friend class Runtime;
  // The state released after this one.
  WorkerOwned* next_released_ = nullptr;
};

/// The worker thread with its event loop, and the hand-off of steps to it.
class Runtime {
 public:
  /// Starts the worker; throws the general error "Failed building the Runtime: …".
  Runtime();
  /// Frees what was released, on the worker, and stops it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `start` on the worker as the next step, and waits for its outcome: returns on success,
  /// rethrows a failure. `start`, or a callback that it sets up there, ends the step with
  /// `finish`; a throw from `start` fails it.
  template <typename F>
  void run(F&& start) {
    run_job(Job{[](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &start});
  }

  /// Hands `owned` to the worker, which frees it before it starts the next step, or at the end:
  /// callbacks there may use it until then. Never throws, so that a destructor can call it.
  void release(std::unique_ptr<WorkerOwned> owned) noexcept;

  // On the worker only:

  /// Aborts when called off the worker, in builds that check threads (debug, sanitizers).
  void expect_worker() const noexcept {
#ifdef QUILL_GAUGE_CHECK_THREADS
    if (std::this_thread::get_id() != worker_id_.load(std::memory_order_relaxed))
      called_off_worker();
#endif
  }
  /// Ends the current step, with `failure`, or with success when it is null; only the first end
  /// counts. The main thread has the outcome once the event being handled is done, so that what
  /// sd-bus holds until then (a reply) is freed before the main thread goes on.
  void finish(std::exception_ptr failure = nullptr) noexcept;
  /// Whether a step is in progress and has not ended.
  bool stepping() const { return stepping_; }
  /// The event loop.
  sd_event* event() const { return event_.get(); }

 private:
  struct Job {
    void (*start)(void* context) = nullptr;
    void* context = nullptr;
    // What the main thread released since the last job; freed before the job starts.
    WorkerOwned* released = nullptr;
    // The runtime's end rather than a step.
    bool exit = false;
  };

  void run_job(Job job);
  [[noreturn]] static void called_off_worker() noexcept;
  // Wakes the worker for the job that was just handed over; returns 0, or the errno of a failure.
  int wake();
  static int on_wake(sd_event_source* source, int fd, uint32_t events, void* userdata);
  // Takes the job handed over, if any, and starts it. On the worker.
  void take_job();
  // Lets the main thread go on with the outcome of the step, once it has ended. On the worker.
  void hand_back();
  // The worker's loop: one event at a time, each followed by the hand-back of what it ended.
  void work();
  // The loop after sd-event has failed: every step fails at once, and what is released is still
  // freed on the worker.
  void work_stopped();

  EventPtr event_;
  Fd wake_fd_;
  EventSourcePtr wake_source_;
  // The job handed to the worker and not yet taken: the main thread waits for each step's end
  // before it hands over the next job, so there is at most one.
  std::atomic<Job*> job_{nullptr};
  // Main thread only: what was released since the last job.
  WorkerOwned* released_ = nullptr;
  WorkerOwned* last_released_ = nullptr;
  // Worker only.
  bool stepping_ = false;
  bool ended_ = false;
  bool exiting_ = false;
  // Why every step fails, once the loop has failed. Kept until the end, so that the worker never
  // drops the last share of what a waiter holds.
  std::exception_ptr stopped_;
  // Written on the worker before the hand-back, read on the main thread after it.
  std::exception_ptr outcome_;
  // The hand-back: the worker sets the flag and writes to the descriptor, whose blocking read the
  // main thread waits in. A step lasts longer than any spin, and std::binary_semaphore spins and
  // calls sched_yield() before it sleeps: that cost about 10 µs of CPU a step. The descriptor
  // orders no memory, so the flag's release and acquire make what the worker wrote (the outcome,
  // the step's results) visible to the main thread; it is also what the main thread waits on
  // when its read fails.
  std::atomic<bool> handed_back_{false};
  Fd ended_step_;
  std::thread worker_;
  // Set by the worker as it starts, for `expect_worker`.
  std::atomic<std::thread::id> worker_id_{};
};

/// The general error "<what>: <error name>: <message>" for an error reply.
Error remote_error(const std::string& what, const sd_bus_error* error);

/// Throws "failed to call <member>: the reply has signature '…', not '<expected>'" unless the reply
/// has exactly the expected signature.
void expect_signature(sd_bus_message* reply, const char* member, const char* expected);

/// The time of CLOCK_MONOTONIC in µs, the clock of sd-bus's timeouts.
uint64_t monotonic_now();

/// The time `timeout` µs after `now`; UINT64_MAX, never, for an infinite timeout or one that
/// would pass the clock's end.
constexpr uint64_t deadline_after(uint64_t now, uint64_t timeout) {
  return timeout >= UINT64_MAX - now ? UINT64_MAX : now + timeout;
}

/// The failure of every step once the connection to the bus is lost, idle or during a call.
Error lost_connection();

/// The failure of an sd-bus step that returned `-code`: the lost connection when the bus has gone,
/// else "<what>: <strerror>".
Error bus_failure(int code, const std::string& what);

/// One method call, made by `Connection::call`: where it goes, what it adds to the call, and what
/// it keeps of the reply. `append` and `read_reply` run on the worker; the caller takes what
/// `read_reply` kept once the step has ended.
class MethodCall {
 public:
  MethodCall(const char* destination, const char* path, const char* interface, const char* member)
      : destination(destination), path(path), interface(interface), member(member) {}
  virtual ~MethodCall() = default;

  /// A call that must be answered first, in the same step; asked again after each answer, until
  /// there is none. The step's time limit covers them all.
  virtual MethodCall* before() { return nullptr; }
  /// Adds the call's arguments; a call has none unless it says so.
  virtual void append(sd_bus_message*) const {}
  /// Reads a reply that is not an error; throws the general error for one it cannot read.
  virtual void read_reply(sd_bus_message* reply) = 0;
  /// Whether an error reply is an answer that the step goes on with, rather than its failure.
  virtual bool take_error(const sd_bus_error*) { return false; }

  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
  /// When the reply must have come, in µs of CLOCK_MONOTONIC; 0 for the method call timeout,
  /// UINT64_MAX for no time limit.
  uint64_t deadline = 0;
};

/// Whether a reply to a call for `destination` comes from it: a call to the bus or to a unique
/// name is answered by that connection alone, or with an error by the bus. Any connection may
/// answer for a well-known name, since any may own it by then.
bool is_reply_from_callee(const char* destination, const char* sender, bool error);

/// The signals of one subscription that arrived and were not taken yet, and the call that waits
/// for the next one. On the worker only.
struct SignalQueue {
  std::uint64_t pending = 0;
  MethodCall* waiting = nullptr;
  // Why no signal will be taken any more, once none will.
  std::exception_ptr closed;
};

struct BusState;

/// The one connection to the session bus. It lives on the runtime's worker; the main thread
/// makes calls on it, one step each.
class Connection {
 public:
  /// Connects to `where` and waits until the bus has accepted us (authentication and Hello),
  /// within the method call timeout; throws its connect failure, with the cause, when that fails.
  Connection(Runtime& runtime, const SessionBusAddress& where);
  /// Closes the connection on the worker.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Runtime& runtime() const { return runtime_; }
  /// How long a method call may wait for its reply (25 s, or SYSTEMD_BUS_TIMEOUT), in µs.
  uint64_t method_timeout() const { return method_timeout_; }

  /// Runs `start` on the worker as a step that uses the bus, and waits for its outcome, as
  /// `Runtime::run` does; once the bus has broken down, the step fails without `start`.
  template <typename F>
  void run(F&& start) {
    runtime_.run([&] {
      try {
        throw_if_broken();
        start();
      } catch (...) {
        // What the step left waiting lives in its frame: no late reply or signal may reach it.
        drop_step();
        throw;
      }
    });
  }

  /// Makes `call` and waits for its reply. An error reply, and a reply that `read_reply` refuses,
  /// fail the step with the general error "failed to call <member>: …".
  void call(MethodCall& call);
  /// Waits for the next signal of `queue`, then makes `call`, in one step: the call goes out from
  /// the worker as soon as the signal is there.
  void call_after(SignalQueue& queue, MethodCall& call);

  // On the worker only:

  /// The sd-bus connection.
  sd_bus* bus() const;
  /// Sends `call`; its reply, or its failure, ends the current step. Throws what fails before the
  /// call is sent.
  void send(MethodCall& call);
  /// A signal of `queue` has arrived: the call that waits for it goes out, or it waits itself.
  void push(SignalQueue& queue);
  /// Ends the connection with `failure`: the step in progress fails with it, and so does every
  /// later one.
  void fail(std::exception_ptr failure) noexcept;
  /// Runs the body of a callback of sd-bus or sd-event: what it throws ends the connection with
  /// that failure, rather than unwinding through their C frames. Returns the callback's 0.
  template <typename F>
  int guarded(F&& body) noexcept {
    try {
      body();
    } catch (...) {
      fail(std::current_exception());
    }
    return 0;
  }
  /// `queue` will give no more signals, and nothing more is wanted of the bus, because of `why`:
  /// the step in progress fails with it, whether it waits for a signal or a reply, and so does
  /// every later one.
  void close(SignalQueue& queue, std::exception_ptr why);

 private:
  void throw_if_broken() const;
  // Forgets the call in flight and the call that waits for a signal. On the worker.
  void drop_step() noexcept;

  Runtime& runtime_;
  std::unique_ptr<BusState> state_;
  uint64_t method_timeout_ = 0;
};

}  // namespace quill_gauge
