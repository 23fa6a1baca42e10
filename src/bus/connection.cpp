#include "bus/connection.hpp"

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

// The connection while it is being made, on the worker: it is handed over once the bus is ready.
struct Connecting {
  std::string what;
  BusPtr bus;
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

void start_connecting(sd_event* event, const std::string& address, Connecting& connecting) {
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
  check(sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL));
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
}

}  // namespace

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
      start_connecting(runtime_.event(), where.address, connecting);
      // Only a started bus awaits an outcome; callbacks run from the loop, after this job.
      connecting.completion = completion;
    });
  });
  // Taken down on the worker, which owns every sd-bus object; a failed bus goes with it.
  runtime_.call([&] {
    connecting.filter.reset();
    connecting.timer.reset();
    if (!failure) bus_ = std::move(connecting.bus);
    connecting.bus.reset();
  });
  if (failure) std::rethrow_exception(failure);
}

Connection::~Connection() {
  // Closed on the worker, which no step waits for: later jobs, the runtime's end among them, run
  // after it.
  runtime_.post([bus = std::make_shared<BusPtr>(std::move(bus_))] { bus->reset(); });
}

void Connection::send_call(const char* destination, const char* path, const char* interface,
                           const char* member, const std::function<void(sd_bus_message*)>& append,
                           std::function<void(sd_bus_message*)> on_reply) {
  const std::string what = std::string("failed to call ") + member;
  sd_bus_message* raw = nullptr;
  if (const int r =
          sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member);
      r < 0)
    throw bus_failure(-r, what);
  MessagePtr call(raw);
  if (append) append(call.get());
  auto pending = std::make_unique<PendingCall>(PendingCall{std::move(on_reply)});
  sd_bus_slot* raw_slot = nullptr;
  // The timeout is sd-bus's default (25 s, or SYSTEMD_BUS_TIMEOUT).
  if (const int r =
          sd_bus_call_async(bus_.get(), &raw_slot, call.get(), on_call_reply, pending.get(), 0);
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
