#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "bus/address.hpp"
#include "bus/handles.hpp"
#include "bus/runtime.hpp"
#include "error.hpp"

namespace quill_gauge {

/// The general error "<what>: <error name>: <message>" for an error reply.
Error remote_error(const std::string& what, const sd_bus_error* error);

/// Throws "failed to call <member>: the reply has signature '…', not '<expected>'" unless the reply
/// has exactly the expected signature.
void expect_signature(sd_bus_message* reply, const char* member, const char* expected);

/// The time of CLOCK_MONOTONIC in µs, the clock of sd-bus's timeouts.
uint64_t monotonic_now();

/// The failure of every step once the connection to the bus is lost, idle or during a call.
Error lost_connection();

/// The failure of an sd-bus step that returned `-code`: the lost connection when the bus has gone,
/// else "<what>: <strerror>".
Error bus_failure(int code, const std::string& what);

/// Whether `value`, made from a reply, is large enough that sd-bus should free the reply before the
/// value is handed on: the waiter's next allocations would otherwise come on top of the reply's
/// memory. A small value is handed on at once, which saves the event loop a turn per call. A type
/// whose values can be large says so with an overload of its own.
template <typename T>
bool is_large(const T&) {
  return false;
}

struct BusDriver;

/// The one connection to the session bus, owned and used on the runtime's worker.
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
  /// The sd-bus connection; for use on the worker only.
  sd_bus* bus() const { return bus_.get(); }
  /// How long a method call may wait for its reply (25 s, or SYSTEMD_BUS_TIMEOUT), in µs.
  uint64_t method_timeout() const { return method_timeout_; }

  /// Calls `member` and waits for its reply, which `decode` turns into the result on the worker.
  /// `append` adds the arguments to the call. The reply is awaited until `deadline` (µs of
  /// CLOCK_MONOTONIC), or for the method call timeout when it is 0. Error replies, and replies
  /// that `decode` rejects, are thrown as the general error "failed to call <member>: …".
  template <typename T>
  T call(const char* destination, const char* path, const char* interface, const char* member,
         std::function<void(sd_bus_message*)> append, std::function<T(sd_bus_message*)> decode,
         uint64_t deadline = 0) {
    return runtime_.await<T>([&](Completion<T>* completion) {
      start_call(completion, destination, path, interface, member, append, std::move(decode),
                 deadline);
    });
  }

  /// `call` begun on the worker: sends the call and fulfils `completion` with the decoded reply
  /// or the failure. Throws what fails before the call is sent.
  template <typename T>
  void start_call(Completion<T>* completion, const char* destination, const char* path,
                  const char* interface, const char* member,
                  const std::function<void(sd_bus_message*)>& append,
                  std::function<T(sd_bus_message*)> decode, uint64_t deadline = 0) {
    send_call(destination, path, interface, member, append, deadline,
              [this, member, decode = std::move(decode), completion](sd_bus_message* reply) {
                std::optional<typename Completion<T>::Value> value;
                std::exception_ptr error = exception_from([&] {
                  if (sd_bus_message_is_method_error(reply, nullptr)) {
                    // sd-bus ends the calls in flight with an error of its own when the
                    // connection goes: that is the loss, not the service's answer.
                    if (sd_bus_is_open(bus_.get()) <= 0) throw lost_connection();
                    throw remote_error(std::string("failed to call ") + member,
                                       sd_bus_message_get_error(reply));
                  }
                  if constexpr (std::is_void_v<T>) {
                    decode(reply);
                    value.emplace();
                  } else {
                    value.emplace(decode(reply));
                  }
                });
                // The failure is moved on, not copied: once the waiter has it, the worker must
                // keep no share in it, or the worker's last release would race the waiter's use.
                if (error) {
                  completion->fail(std::move(error));
                } else if (!is_large(*value)) {
                  completion->succeed(std::move(*value));
                } else {
                  runtime_.defer([completion,
                                  large = std::make_shared<typename Completion<T>::Value>(std::move(
                                      *value))] { completion->succeed(std::move(*large)); });
                }
              });
  }

 private:
  // Sends the call and arranges for `on_reply` to get the reply (or the failure) on the worker.
  void send_call(const char* destination, const char* path, const char* interface,
                 const char* member, const std::function<void(sd_bus_message*)>& append,
                 uint64_t deadline, std::function<void(sd_bus_message*)> on_reply);

  Runtime& runtime_;
  BusPtr bus_;
  // Freed on the worker before the bus.
  std::unique_ptr<BusDriver> driver_;
  uint64_t method_timeout_ = 0;
};

}  // namespace quill_gauge
