#include "bus/connection.hpp"

#include <memory>

#include "error.hpp"

namespace quill_gauge {
namespace {

// Owns the reply handler of one call in flight; the reply callback takes it over.
struct PendingCall {
  std::function<void(sd_bus_message*)> on_reply;
};

int on_call_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(userdata));
  pending->on_reply(reply);
  return 0;
}

}  // namespace

Connection::Connection(Runtime& runtime, std::string address) : runtime_(runtime) {
  bus_ = runtime_.call([&] {
    const std::string what = "failed to connect to the session bus at " + address;
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_new(&raw); r < 0) throw system_error(-r, what);
    BusPtr bus(raw);
    if (const int r = sd_bus_set_address(bus.get(), address.c_str()); r < 0)
      throw system_error(-r, what);
    if (const int r = sd_bus_set_bus_client(bus.get(), 1); r < 0) throw system_error(-r, what);
    if (const int r = sd_bus_attach_event(bus.get(), runtime_.event(), SD_EVENT_PRIORITY_NORMAL);
        r < 0)
      throw system_error(-r, what);
    // Connects at once; Hello goes out with the first call, which sd-bus holds until it is sent.
    if (const int r = sd_bus_start(bus.get()); r < 0) throw system_error(-r, what);
    return bus;
  });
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
    throw system_error(-r, what);
  MessagePtr call(raw);
  if (append) append(call.get());
  auto pending = std::make_unique<PendingCall>(PendingCall{std::move(on_reply)});
  // A floating slot: the reply, a timeout or the loss of the connection always ends in the
  // callback, which frees the pending call. The timeout is sd-bus's default (25 s).
  if (const int r =
          sd_bus_call_async(bus_.get(), nullptr, call.get(), on_call_reply, pending.get(), 0);
      r < 0)
    throw system_error(-r, what);
  (void)pending.release();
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
