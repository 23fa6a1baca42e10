#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "error.hpp"

namespace quill_gauge {

/// One method call that a step makes: where it goes, what it adds, what it takes of the reply.
/// It lives in the main thread's frame of the step; the connection uses it on the worker, and
/// only while the step is open.
class Call {
 public:
  Call(const char* destination, const char* path, const char* interface, const char* member,
       const char* failure)
      : destination(destination),
        path(path),
        interface(interface),
        member(member),
        failure(failure) {}
  virtual ~Call() = default;

  /// Adds the call's arguments; a call has none unless it says so.
  virtual void append(sd_bus_message*) const {}
  /// Reads a reply that is not an error; throws the general error for one it cannot read.
  virtual void take(sd_bus_message* reply) = 0;

  const char* destination;
  const char* path;
  const char* interface;
  const char* member;
  /// What every failure of the call begins with: "failed to call GetCounts".
  const char* failure;
  /// Sent to the unique name that owns `destination`, asked of the bus first (and the name
  /// started when nothing owns it), so that only that connection's reply is taken. The owner is
  /// kept from one call to the next only while `Connection::watch_owner` follows it.
  bool to_owner = false;
  /// When the reply must have come, in µs of CLOCK_MONOTONIC; 0 for the method call timeout,
  /// UINT64_MAX for no time limit.
  uint64_t deadline = 0;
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

/// Whether a reply to a call for `destination` comes from it: a call to the bus or to a unique
/// name is answered by that connection alone, or with an error by the bus. Any connection may
/// answer for a well-known name, since any may own it by then.
bool is_reply_from_callee(const char* destination, const char* sender, bool error);

}  // namespace quill_gauge
