#include "bus/runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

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

// The worker

Runtime::Runtime() {
  sd_event* event = nullptr;
  if (const int r = sd_event_new(&event); r < 0) throw build_failure(-r);
  event_.reset(event);
  wake_fd_ = above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_) throw build_failure(errno);
  ended_step_ = above_stdio(eventfd(0, EFD_CLOEXEC));
  if (!ended_step_) throw build_failure(errno);
  sd_event_source* source = nullptr;
  if (const int r = sd_event_add_io(event, &source, wake_fd_.get(), EPOLLIN, on_wake, this); r < 0)
    throw build_failure(-r);
  wake_source_.reset(source);
  try {
    // The loop is handed to the worker before anything else touches it.
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error& e) {
    throw build_failure(e.code().value());
  }
}

Runtime::~Runtime() {
  Job exit{.released = std::exchange(released_, nullptr), .exit = true};
  job_.store(&exit, std::memory_order_release);
  // Every step's wake succeeded, so this one does too: the descriptor is the same.
  (void)wake();
  worker_.join();
}

void Runtime::release(std::unique_ptr<WorkerOwned> owned) noexcept {
  if (!owned) return;
  WorkerOwned* state = owned.release();
  // Freed in the order of release, as the destructors that release them run.
  if (released_ == nullptr) {
    released_ = state;
  } else {
    last_released_->next_released_ = state;
  }
  last_released_ = state;
}

void Runtime::run_job(Job job) {
  job.released = std::exchange(released_, nullptr);
  job_.store(&job, std::memory_order_release);
  if (const int code = wake(); code != 0) {
    // Taken back, the job never starts; taken by the worker, it is waited for like any other.
    Job* untaken = &job;
    if (job_.compare_exchange_strong(untaken, nullptr, std::memory_order_acquire)) {
      released_ = job.released;
      throw system_error(code, "failed to wake the bus worker");
    }
  }
  uint64_t ended = 0;
  // Only a signal's handler could interrupt it.
  int wait_failure = 0;
  while (::read(ended_step_.get(), &ended, sizeof ended) < 0) {
    if (errno == EINTR) continue;
    // The step's frame must outlive the step: its end is still awaited, on the flag.
    wait_failure = errno;
    handed_back_.wait(false, std::memory_order_acquire);
    break;
  }
  (void)handed_back_.exchange(false, std::memory_order_acquire);
  std::exception_ptr failure = std::exchange(outcome_, nullptr);
  if (wait_failure != 0) throw system_error(wait_failure, "failed to wait for the bus worker");
  if (failure) std::rethrow_exception(failure);
}

int Runtime::wake() {
  const uint64_t one = 1;
  // A full counter (2^64 - 2 pending wakes) cannot happen; the worker drains it on every wake.
  while (::write(wake_fd_.get(), &one, sizeof one) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

int Runtime::on_wake(sd_event_source*, int, uint32_t, void* userdata) {
  static_cast<Runtime*>(userdata)->take_job();
  return 0;
}

void Runtime::take_job() {
  uint64_t wakes;
  (void)!::read(wake_fd_.get(), &wakes, sizeof wakes);
  Job* job = job_.exchange(nullptr, std::memory_order_acquire);
  if (job == nullptr) return;
  for (WorkerOwned* state = job->released; state != nullptr;)
    delete std::exchange(state, state->next_released_);
  if (job->exit) {
    exiting_ = true;
    return;
  }
  stepping_ = true;
  if (stopped_) return finish(stopped_);
  try {
    job->start(job->context);
  } catch (...) {
    finish(std::current_exception());
  }
}

void Runtime::called_off_worker() noexcept {
  constexpr char LINE[] = "quill_gauge: a method of the bus worker was called on another thread\n";
  (void)!::write(STDERR_FILENO, LINE, sizeof LINE - 1);
  std::abort();
}

void Runtime::finish(std::exception_ptr failure) noexcept {
  expect_worker();
  if (!stepping_) return;
  stepping_ = false;
  ended_ = true;
  outcome_ = std::move(failure);
  // Ended before a wait (a prepare callback failed): the hand-back follows the wait, which
  // nothing else might ever end.
  if (sd_event_get_state(event_.get()) == SD_EVENT_PREPARING) (void)wake();
}

void Runtime::hand_back() {
  if (!std::exchange(ended_, false)) return;
  handed_back_.store(true, std::memory_order_release);
  // Wakes a main thread whose read of the descriptor failed; without a waiter, no system call.
  handed_back_.notify_one();
  const uint64_t one = 1;
  while (::write(ended_step_.get(), &one, sizeof one) < 0) {
    if (errno == EINTR) continue;
    // The main thread sleeps in its read, which nothing else ends: the worker ends the run, as
    // main would, rather than leave it hanging.
    const std::string line =
        std::string("Error: ") +
        system_error(errno, "failed to hand a step back from the bus worker").what() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
  }
}

void Runtime::work() {
  worker_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (;;) {
    const int r = sd_event_run(event_.get(), UINT64_MAX);
    if (exiting_) return;
    if (r < 0) {
      try {
        const std::string what = "the bus worker stopped";
        // A loop that was ended is no failure of the system's.
        stopped_ = std::make_exception_ptr(sd_event_get_state(event_.get()) == SD_EVENT_FINISHED
                                               ? Error(what)
                                               : system_error(-r, what));
      } catch (...) {
        // The thread's entry: a throw from here would end the process.
        stopped_ = std::current_exception();
      }
      break;
    }
    hand_back();
  }
  finish(stopped_);
  hand_back();
  work_stopped();
}

void Runtime::work_stopped() {
  while (!exiting_) {
    pollfd wake{.fd = wake_fd_.get(), .events = POLLIN, .revents = 0};
    if (poll(&wake, 1, -1) < 0) continue;
    take_job();
    hand_back();
  }
}

// The connection

uint64_t monotonic_now() {
  timespec now{};
  // CLOCK_MONOTONIC is always there.
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

Error lost_connection() { return Error("lost the connection to the session bus"); }

Error bus_failure(int code, const std::string& what) {
  // sd-bus refuses every new message on a connection that has gone, and a send that finds it
  // gone says ECONNRESET: which of the two a call meets depends on whether the hang-up was read
  // before it.
  if (code == ENOTCONN || code == ECONNRESET) return lost_connection();
  return system_error(code, what);
}

bool is_reply_from_callee(const char* destination, const char* sender, bool error) {
  const std::string_view callee = destination != nullptr ? destination : "";
  if (!callee.starts_with(':') && callee != "org.freedesktop.DBus") return true;
  if (sender == nullptr) return false;
  return callee == sender || (error && std::string_view(sender) == "org.freedesktop.DBus");
}

Error remote_error(const std::string& what, const sd_bus_error* error) {
  const std::string name = error != nullptr && error->name != nullptr ? error->name : "";
  const std::string message = error != nullptr && error->message != nullptr ? error->message : "";
  std::string diagnostic = what + ": " + name;
  if (!message.empty()) diagnostic += ": " + message;
  return Error(diagnostic, name);
}

void expect_signature(sd_bus_message* reply, const char* member, const char* expected) {
  if (sd_bus_message_has_signature(reply, expected) > 0) return;
  const char* got = sd_bus_message_get_signature(reply, 1);
  throw Error(std::string("failed to call ") + member + ": the reply has signature '" +
              (got != nullptr ? got : "") + "', not '" + expected + "'");
}

// The connection on the worker: the bus, and the sources that drive it from the event loop, as
// sd_bus_attach_event() would. Driving it ourselves shows why processing fails: sd-bus handles a
// lost connection itself, but it closes on any other failure (no memory for a message, a message
// it cannot read) without saying which.
struct BusState final : WorkerOwned {
  explicit BusState(Runtime& runtime) : runtime(runtime) {}

  Runtime& runtime;
  // Declared first, so that it goes after what refers to it.
  BusPtr bus;
  // Readable or writable as sd-bus asks before each wait.
  EventSourcePtr io;
  // sd-bus's next deadline: a call's timeout, or at once while messages wait to be handled.
  EventSourcePtr timer;
  // Sees the bus become ready, and go.
  SlotPtr filter;
  // Until the bus is ready: the connect step's failure, and the end of its time.
  bool connected = false;
  std::string connect_failure;
  EventSourcePtr connect_timer;
  // How long a method call may wait for its reply, read while connecting.
  uint64_t method_timeout = 0;
  // The step's call, the one on the wire (it, or one that it needs first) with its serial, and
  // when the step's time is up. The filter takes the reply itself, so that only the callee's is
  // taken: sd-bus would take any connection's reply with the serial.
  MethodCall* call = nullptr;
  MethodCall* sent = nullptr;
  uint64_t cookie = 0;
  // The queue whose signal the step's call waits for.
  SignalQueue* waiting = nullptr;
  uint64_t deadline = UINT64_MAX;
  // Fires at the deadline or before it: moved only to an earlier time, so that a pass does not
  // set it twice. When it fires, UINT64_MAX.
  EventSourcePtr call_timer;
  uint64_t call_timer_at = UINT64_MAX;
  // Why the bus cannot be used any more, once it cannot.
  std::exception_ptr broken;

  void connect(const SessionBusAddress& where);
  void send(MethodCall& call);
  // Forgets what the step left in flight or waiting: it ended.
  void drop_step() noexcept;
  // Sends the next call of the step: what the step's call needs first, or that call.
  void send_next();
  // Makes the call timer fire at `deadline` at the latest.
  void arm_call_timer(uint64_t deadline);
  // Stops the call timer while no call is in flight, so that waiting wakes nothing.
  void rest_call_timer();
  // The bus cannot be used any more: the current step fails with `failure`, and so does every
  // later one.
  void break_down(std::exception_ptr failure) noexcept;
};

namespace {

// Runs the body of a callback of the bus: what it throws (no memory for a message, say) ends the
// connection with that failure, rather than unwinding through sd-bus's C frames.
template <typename F>
int guarded(BusState& state, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    state.break_down(std::current_exception());
  }
  return 0;
}

// The failure of a bus that closed: lost once it was connected, a failed connect before.
std::exception_ptr closed_failure(const BusState& state) {
  return std::make_exception_ptr(
      state.connected ? lost_connection()
                      : Error(state.connect_failure + ": the bus closed the connection"));
}

// Stops reading and sending on a bus that sd-bus has not closed itself, and says why.
void close_on(BusState& state, int code, const char* what) {
  (void)sd_event_source_set_enabled(state.io.get(), SD_EVENT_OFF);
  (void)sd_event_source_set_enabled(state.timer.get(), SD_EVENT_OFF);
  sd_bus_close(state.bus.get());
  state.break_down(std::make_exception_ptr(system_error(code, what)));
}

void process(BusState& state) {
  if (const int r = sd_bus_process(state.bus.get(), nullptr); r < 0)
    close_on(state, -r, "failed to read from the session bus");
}

int on_bus_io(sd_event_source*, int, uint32_t, void* userdata) {
  auto& state = *static_cast<BusState*>(userdata);
  return guarded(state, [&] { process(state); });
}

int on_bus_time(sd_event_source*, uint64_t, void* userdata) {
  auto& state = *static_cast<BusState*>(userdata);
  return guarded(state, [&] { process(state); });
}

// Before each wait: what sd-bus waits for, and until when.
void prepare(BusState& state) {
  const int events = sd_bus_get_events(state.bus.get());
  if (events < 0) {
    // Closed: nothing more to wait for, and nothing more to be had of the bus.
    (void)sd_event_source_set_enabled(state.io.get(), SD_EVENT_OFF);
    (void)sd_event_source_set_enabled(state.timer.get(), SD_EVENT_OFF);
    if (!state.broken) state.break_down(closed_failure(state));
    return;
  }
  uint64_t until = 0;
  int r = sd_event_source_set_io_events(state.io.get(), static_cast<uint32_t>(events));
  // sd-bus gives the time (or 0 for at once) when it has one, and UINT64_MAX for none.
  const int timed = r < 0 ? 0 : sd_bus_get_timeout(state.bus.get(), &until);
  if (timed < 0) r = timed;
  const bool timer_on = timed > 0 && until != UINT64_MAX;
  if (r >= 0 && timer_on) r = sd_event_source_set_time(state.timer.get(), until);
  if (r >= 0)
    r = sd_event_source_set_enabled(state.timer.get(), timer_on ? SD_EVENT_ONESHOT : SD_EVENT_OFF);
  if (r < 0) close_on(state, -r, "failed to wait for the session bus");
}

int on_bus_prepare(sd_event_source*, void* userdata) {
  auto& state = *static_cast<BusState*>(userdata);
  return guarded(state, [&] { prepare(state); });
}

void take_message(BusState& state, sd_bus_message* message);

// The reply to the call on the wire, from its callee.
void take_reply(BusState& state, sd_bus_message* reply) {
  MethodCall* answered = std::exchange(state.sent, nullptr);
  try {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      const sd_bus_error* error = sd_bus_message_get_error(reply);
      if (!answered->take_error(error))
        throw remote_error(std::string("failed to call ") + state.call->member, error);
    } else {
      answered->read_reply(reply);
    }
    if (answered != state.call) return state.send_next();
    state.call = nullptr;
    state.runtime.finish();
  } catch (...) {
    state.drop_step();
    state.runtime.finish(std::current_exception());
  }
}

int on_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& state = *static_cast<BusState*>(userdata);
  return guarded(state, [&] { take_message(state, message); });
}

// A message that the filter sees: the reply to the call on the wire, or the bus's own news.
void take_message(BusState& state, sd_bus_message* message) {
  constexpr const char* LOCAL = "org.freedesktop.DBus.Local";
  uint8_t type = 0;
  uint64_t cookie = 0;
  if (sd_bus_message_get_type(message, &type) >= 0 &&
      (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR)) {
    if (state.sent != nullptr && sd_bus_message_get_reply_cookie(message, &cookie) >= 0 &&
        cookie == state.cookie &&
        is_reply_from_callee(state.sent->destination, sd_bus_message_get_sender(message),
                             type == SD_BUS_MESSAGE_METHOD_ERROR))
      take_reply(state, message);
    return;
  }
  if (!state.connected && sd_bus_message_is_signal(message, LOCAL, "Connected") > 0) {
    state.connected = true;
    state.connect_timer.reset();
    state.runtime.finish();
  } else if (sd_bus_message_is_signal(message, LOCAL, "Disconnected") > 0) {
    state.break_down(closed_failure(state));
  }
}

int on_connect_timeout(sd_event_source*, uint64_t, void* userdata) {
  auto& state = *static_cast<BusState*>(userdata);
  return guarded(state, [&] {
    state.break_down(std::make_exception_ptr(system_error(ETIMEDOUT, state.connect_failure)));
  });
}

int on_call_timer(sd_event_source*, uint64_t, void* userdata) {
  auto& state = *static_cast<BusState*>(userdata);
  state.call_timer_at = UINT64_MAX;
  if (state.sent == nullptr) return 0;
  try {
    if (monotonic_now() < state.deadline) return state.arm_call_timer(state.deadline), 0;
    const std::string name = "org.freedesktop.DBus.Error.NoReply";
    const std::string what = std::string("failed to call ") + state.call->member;
    state.drop_step();
    state.runtime.finish(
        std::make_exception_ptr(Error(what + ": " + name + ": Method call timed out", name)));
  } catch (...) {
    state.break_down(std::current_exception());
  }
  return 0;
}

}  // namespace

void BusState::connect(const SessionBusAddress& where) {
  connect_failure = where.connect_failure;
  const auto check = [&](int r) {
    if (r < 0) throw system_error(-r, connect_failure);
  };
  sd_event* event = runtime.event();
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw));
  bus.reset(raw);
  check(sd_bus_set_address(raw, where.address.c_str()));
  check(sd_bus_set_bus_client(raw, 1));
  // sd-bus announces with a local Connected signal that authentication and Hello are done.
  check(sd_bus_set_connected_signal(raw, 1));
  sd_bus_slot* slot = nullptr;
  check(sd_bus_add_filter(raw, &slot, on_message, this));
  filter.reset(slot);
  // The limit of a method call (25 s, or SYSTEMD_BUS_TIMEOUT), not sd-bus's 90 s for
  // authentication: a bus that accepts and never answers is a failure to connect.
  check(sd_bus_get_method_call_timeout(raw, &method_timeout));
  // sd_event_add_time_relative() came after elogind 246, which some desktops without systemd have.
  uint64_t now = 0;
  check(sd_event_now(event, CLOCK_MONOTONIC, &now));
  sd_event_source* source = nullptr;
  // An infinite method call timeout ("infinity") leaves the connection no time limit either.
  if (const uint64_t deadline = deadline_after(now, method_timeout); deadline != UINT64_MAX) {
    check(
        sd_event_add_time(event, &source, CLOCK_MONOTONIC, deadline, 0, on_connect_timeout, this));
    connect_timer.reset(source);
  }
  check(sd_bus_start(raw));
  const int fd = sd_bus_get_fd(raw);
  check(fd);
  check(sd_event_add_io(event, &source, fd, 0, on_bus_io, this));
  io.reset(source);
  // The io source is always on, so its prepare callback runs before every wait.
  check(sd_event_source_set_prepare(source, on_bus_prepare));
  check(sd_event_add_time(event, &source, CLOCK_MONOTONIC, 0, 0, on_bus_time, this));
  timer.reset(source);
  check(sd_event_source_set_enabled(source, SD_EVENT_OFF));
  check(sd_event_add_time(event, &source, CLOCK_MONOTONIC, 0, 0, on_call_timer, this));
  call_timer.reset(source);
  check(sd_event_source_set_enabled(source, SD_EVENT_OFF));
}

void BusState::send(MethodCall& call) {
  const uint64_t now = monotonic_now();
  deadline = call.deadline != 0 ? call.deadline : deadline_after(now, method_timeout);
  // A call with no time left is not sent: its reply could not be awaited.
  if (now >= deadline) throw bus_failure(ETIMEDOUT, std::string("failed to call ") + call.member);
  this->call = &call;
  send_next();
}

void BusState::send_next() {
  MethodCall* next = call->before();
  if (next == nullptr) next = call;
  const auto fail = [&](int r) {
    throw bus_failure(-r, std::string("failed to call ") + call->member);
  };
  sd_bus_message* raw = nullptr;
  if (const int r = sd_bus_message_new_method_call(bus.get(), &raw, next->destination, next->path,
                                                   next->interface, next->member);
      r < 0)
    fail(r);
  const MessagePtr message(raw);
  next->append(message.get());
  if (const int r = sd_bus_send(bus.get(), message.get(), &cookie); r < 0) fail(r);
  sent = next;
  arm_call_timer(deadline);
}

void BusState::arm_call_timer(uint64_t at) {
  if (at == UINT64_MAX || call_timer_at <= at) return;
  int r = sd_event_source_set_time(call_timer.get(), at);
  if (r >= 0) r = sd_event_source_set_enabled(call_timer.get(), SD_EVENT_ONESHOT);
  if (r < 0) throw system_error(-r, "failed to wait for the session bus");
  call_timer_at = at;
}

void BusState::drop_step() noexcept {
  call = nullptr;
  sent = nullptr;
  if (waiting != nullptr) std::exchange(waiting, nullptr)->waiting = nullptr;
}

void BusState::rest_call_timer() {
  if (sent != nullptr || call_timer_at == UINT64_MAX) return;
  if (const int r = sd_event_source_set_enabled(call_timer.get(), SD_EVENT_OFF); r < 0)
    throw system_error(-r, "failed to wait for the session bus");
  call_timer_at = UINT64_MAX;
}

void BusState::break_down(std::exception_ptr failure) noexcept {
  if (!broken) broken = std::move(failure);
  // A connect step that failed otherwise has no time limit left to keep.
  if (connect_timer) (void)sd_event_source_set_enabled(connect_timer.get(), SD_EVENT_OFF);
  // A late reply, or a signal, reaches no step.
  drop_step();
  runtime.finish(broken);
}

Connection::Connection(Runtime& runtime, const SessionBusAddress& where)
    : runtime_(runtime), state_(std::make_unique<BusState>(runtime)) {
  BusState& state = *state_;
  try {
    runtime_.run([&] {
      try {
        state.connect(where);
      } catch (...) {
        state.break_down(std::current_exception());
      }
    });
  } catch (...) {
    // Freed where it lives, before the next step; until then its callbacks end no step.
    runtime_.release(std::move(state_));
    throw;
  }
  method_timeout_ = state.method_timeout;
}

Connection::~Connection() { runtime_.release(std::move(state_)); }

sd_bus* Connection::bus() const {
  runtime_.expect_worker();
  return state_->bus.get();
}

void Connection::drop_step() noexcept { state_->drop_step(); }

void Connection::fail(std::exception_ptr failure) noexcept {
  runtime_.expect_worker();
  state_->break_down(std::move(failure));
}

void Connection::throw_if_broken() const {
  if (state_->broken) std::rethrow_exception(state_->broken);
}

void Connection::call(MethodCall& call) {
  run([&] { state_->send(call); });
}

void Connection::call_after(SignalQueue& queue, MethodCall& call) {
  run([&] {
    if (queue.closed) std::rethrow_exception(queue.closed);
    if (queue.pending == 0) {
      state_->rest_call_timer();
      queue.waiting = &call;
      state_->waiting = &queue;
      return;
    }
    --queue.pending;
    state_->send(call);
  });
}

void Connection::send(MethodCall& call) {
  runtime_.expect_worker();
  state_->send(call);
}

void Connection::push(SignalQueue& queue) {
  runtime_.expect_worker();
  MethodCall* call = std::exchange(queue.waiting, nullptr);
  if (call != nullptr) state_->waiting = nullptr;
  // A call waits only while its step does: a step that the bus's loss ended left it behind.
  if (call == nullptr || !runtime_.stepping()) {
    ++queue.pending;
    return;
  }
  try {
    state_->send(*call);
  } catch (...) {
    runtime_.finish(std::current_exception());
  }
}

void Connection::close(SignalQueue& queue, std::exception_ptr why) {
  runtime_.expect_worker();
  if (!queue.closed) queue.closed = std::move(why);
  // Whatever the step waits for (a signal, a reply), nothing more of the run is wanted.
  state_->break_down(queue.closed);
}

}  // namespace quill_gauge
