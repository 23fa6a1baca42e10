#include "bus/connection.hpp"

#include <time.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "error.hpp"

namespace quill_gauge {
namespace {

// The reply handler of one call in flight, freed with the call's slot.
struct PendingCall {
  std::function<void(sd_bus_message*)> on_reply;
};

int on_call_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  static_cast<PendingCall*>(userdata)->on_reply(reply);
  return 0;
}

void free_pending_call(void* userdata) { delete static_cast<PendingCall*>(userdata); }

}  // namespace

// Drives a bus from the worker's event loop, as sd_bus_attach_event() would, and also sees why
// processing fails: sd-bus handles a lost connection itself, but it closes on any other failure
// (no memory for a message, a message it cannot read) without saying which.
struct BusDriver {
  Runtime* runtime = nullptr;
  sd_bus* bus = nullptr;
  // Readable or writable as sd-bus asks before each wait.
  EventSourcePtr io;
  // sd-bus's next deadline: a call's timeout, or at once while messages wait to be handled.
  EventSourcePtr timer;
};

namespace {

int process(BusDriver& driver) {
  const int r = sd_bus_process(driver.bus, nullptr);
  if (r >= 0) return 0;
  // The connection cannot be used any more: every wait of the run, now or later, fails.
  driver.io.reset();
  driver.timer.reset();
  sd_bus_close(driver.bus);
  driver.runtime->break_down(
      std::make_exception_ptr(system_error(-r, "failed to read from the session bus")));
  return 0;
}

int on_bus_io(sd_event_source*, int, uint32_t, void* userdata) {
  return process(*static_cast<BusDriver*>(userdata));
}

int on_bus_time(sd_event_source*, uint64_t, void* userdata) {
  return process(*static_cast<BusDriver*>(userdata));
}

int on_bus_prepare(sd_event_source*, void* userdata) {
  auto& driver = *static_cast<BusDriver*>(userdata);
  const int events = sd_bus_get_events(driver.bus);
  if (events < 0) {
    // Closed: nothing more to wait for.
    (void)sd_event_source_set_enabled(driver.io.get(), SD_EVENT_OFF);
    (void)sd_event_source_set_enabled(driver.timer.get(), SD_EVENT_OFF);
    return 0;
  }
  uint64_t until = 0;
  int r = sd_event_source_set_io_events(driver.io.get(), static_cast<uint32_t>(events));
  // sd-bus gives the time (or 0 for at once) when it has one, and UINT64_MAX for none.
  const int timed = r < 0 ? 0 : sd_bus_get_timeout(driver.bus, &until);
  if (timed < 0) r = timed;
  const bool timer_on = timed > 0 && until != UINT64_MAX;
  if (r >= 0 && timer_on) r = sd_event_source_set_time(driver.timer.get(), until);
  if (r >= 0)
    r = sd_event_source_set_enabled(driver.timer.get(), timer_on ? SD_EVENT_ONESHOT : SD_EVENT_OFF);
  if (r < 0) {
    sd_bus_close(driver.bus);
    driver.runtime->break_down(
        std::make_exception_ptr(system_error(-r, "failed to wait for the session bus")));
  }
  return 0;
}

// Starts driving the started `bus` on the worker.
std::unique_ptr<BusDriver> drive(Runtime& runtime, sd_bus* bus) {
  auto driver = std::make_unique<BusDriver>();
  driver->runtime = &runtime;
  driver->bus = bus;
  const std::string what = "failed to watch the session bus";
  const int fd = sd_bus_get_fd(bus);
  if (fd < 0) throw system_error(-fd, what);
  sd_event_source* source = nullptr;
  if (const int r = sd_event_add_io(runtime.event(), &source, fd, 0, on_bus_io, driver.get());
      r < 0)
    throw system_error(-r, what);
  driver->io.reset(source);
  // The io source is always on, so its prepare callback runs before every wait.
  if (const int r = sd_event_source_set_prepare(source, on_bus_prepare); r < 0)
    throw system_error(-r, what);
  if (const int r = sd_event_add_time(runtime.event(), &source, CLOCK_MONOTONIC, 0, 0, on_bus_time,
                                      driver.get());
      r < 0)
    throw system_error(-r, what);
  driver->timer.reset(source);
  if (const int r = sd_event_source_set_enabled(source, SD_EVENT_OFF); r < 0)
    throw system_error(-r, what);
  return driver;
}

// The connection while it is being made, on the worker: it is handed over once the bus is ready.
struct Connecting {
  std::string what;
  BusPtr bus;
  // Freed before the bus that it drives.
  std::unique_ptr<BusDriver> driver;
  // Sees the bus become ready, or go, during the connect step.
  SlotPtr filter;
  // Ends the connect step that takes longer than a method call may.
  EventSourcePtr timer;
  Completion<void>* completion = nullptr;
};

int on_connecting_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* connecting = static_cast<Connecting*>(userdata);
  // The first outcome ends the step, and its waiter leaves: a bus that closes right after Hello
  // is left to the connection's users, who find it closed.
  if (connecting->completion == nullptr) return 0;
  constexpr const char* LOCAL = "org.freedesktop.DBus.Local";
  if (sd_bus_message_is_signal(message, LOCAL, "Connected") > 0)
    std::exchange(connecting->completion, nullptr)->succeed();
  else if (sd_bus_message_is_signal(message, LOCAL, "Disconnected") > 0)
    std::exchange(connecting->completion, nullptr)
        ->fail(
            std::make_exception_ptr(Error(connecting->what + ": the bus closed the connection")));
  return 0;
}

int on_connecting_timeout(sd_event_source*, uint64_t, void* userdata) {
  auto* connecting = static_cast<Connecting*>(userdata);
  if (auto* completion = std::exchange(connecting->completion, nullptr))
    completion->fail(std::make_exception_ptr(system_error(ETIMEDOUT, connecting->what)));
  return 0;
}

void start_connecting(Runtime& runtime, const std::string& address, Connecting& connecting) {
  sd_event* event = runtime.event();
  const auto check = [&](int r) {
    if (r < 0) throw system_error(-r, connecting.what);
  };
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw));
  connecting.bus.reset(raw);
  sd_bus* bus = raw;
  check(sd_bus_set_address(bus, address.c_str()));
  check(sd_bus_set_bus_client(bus, 1));
  // sd-bus announces with a local Connected signal that authentication and Hello are done.
  check(sd_bus_set_connected_signal(bus, 1));
  sd_bus_slot* filter = nullptr;
  check(sd_bus_add_filter(bus, &filter, on_connecting_message, &connecting));
  connecting.filter.reset(filter);
  // The limit of a method call (25 s, or SYSTEMD_BUS_TIMEOUT), not sd-bus's 90 s for
  // authentication: a bus that accepts and never answers is a failure to connect.
  uint64_t timeout = 0;
  check(sd_bus_get_method_call_timeout(bus, &timeout));
  // sd_event_add_time_relative() came after elogind 246, which some desktops without systemd have.
  uint64_t now = 0;
  check(sd_event_now(event, CLOCK_MONOTONIC, &now));
  sd_event_source* timer = nullptr;
  check(sd_event_add_time(event, &timer, CLOCK_MONOTONIC, now + timeout, 0, on_connecting_timeout,
                          &connecting));
  connecting.timer.reset(timer);
  check(sd_bus_start(bus));
  connecting.driver = drive(runtime, bus);
}

}  // namespace

uint64_t monotonic_now() {
  timespec now{};
  // CLOCK_MONOTONIC is always there.
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

Error lost_connection() { return Error("lost the connection to the session bus"); }

Error bus_failure(int code, const std::string& what) {
  // sd-bus refuses every new message on a connection that has gone.
  if (code == ENOTCONN) return lost_connection();
  return system_error(code, what);
}

Connection::Connection(Runtime& runtime, const SessionBusAddress& where) : runtime_(runtime) {
  Connecting connecting;
  connecting.what = where.connect_failure;
  const std::exception_ptr failure = exception_from([&] {
    runtime_.await<void>([&](Completion<void>* completion) {
      start_connecting(runtime_, where.address, connecting);
      // Only a started bus awaits an outcome; callbacks run from the loop, after this job.
      connecting.completion = completion;
    });
  });
  // Taken down on the worker, which owns every sd-bus object; a failed bus goes with it.
  runtime_.call([&] {
    connecting.filter.reset();
    connecting.timer.reset();
    if (!failure) {
      driver_ = std::move(connecting.driver);
      bus_ = std::move(connecting.bus);
      // The connect step has read it already, so this cannot fail.
      (void)sd_bus_get_method_call_timeout(bus_.get(), &method_timeout_);
    }
    connecting.driver.reset();
    connecting.bus.reset();
  });
  if (failure) std::rethrow_exception(failure);
}

Connection::~Connection() {
  // Closed on the worker, which no step waits for: later jobs, the runtime's end among them, run
  // after it.
  runtime_.release(std::move(driver_));
  runtime_.release(std::move(bus_));
}

void Connection::send_call(const char* destination, const char* path, const char* interface,
                           const char* member, const std::function<void(sd_bus_message*)>& append,
                           uint64_t deadline, std::function<void(sd_bus_message*)> on_reply) {
  const std::string what = std::string("failed to call ") + member;
  // 0: sd-bus's default (25 s, or SYSTEMD_BUS_TIMEOUT).
  uint64_t timeout = 0;
  if (deadline != 0) {
    const uint64_t now = monotonic_now();
    // A call with no time left is not sent: its reply could not be awaited.
    if (now >= deadline) throw system_error(ETIMEDOUT, what);
    timeout = deadline - now;
  }
  sd_bus_message* raw = nullptr;
  if (const int r =
          sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member);
      r < 0)
    throw bus_failure(-r, what);
  MessagePtr call(raw);
  if (append) append(call.get());
  auto pending = std::make_unique<PendingCall>(PendingCall{std::move(on_reply)});
  sd_bus_slot* raw_slot = nullptr;
  if (const int r = sd_bus_call_async(bus_.get(), &raw_slot, call.get(), on_call_reply,
                                      pending.get(), timeout);
      r < 0)
    throw bus_failure(-r, what);
  const SlotPtr slot(raw_slot);
  // The slot owns the handler from here: freed after the reply, a timeout or the loss of the
  // connection, and also when the bus is freed with the call in flight.
  if (const int r = sd_bus_slot_set_destroy_callback(slot.get(), free_pending_call); r < 0)
    throw system_error(-r, what);
  (void)pending.release();
  // Floating: the bus keeps the slot until the call ends.
  if (const int r = sd_bus_slot_set_floating(slot.get(), 1); r < 0) throw system_error(-r, what);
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

}  // namespace quill_gauge
