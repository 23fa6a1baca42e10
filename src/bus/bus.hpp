#pragma once

// The one connection to the session bus. `Bus` is the main thread's face of it: each method hands
// one step to the worker thread and waits until the worker hands it back. The worker makes, drives
// and frees sd-event and sd-bus itself: nothing of sd-bus crosses the threads, and a reply is read
// into its `Call` on the worker.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bus/address.hpp"
#include "error.hpp"

namespace quill_gauge {

/// One method call: where it goes, what it adds, what it takes of the reply. It lives in the main
/// thread's frame; the worker uses it only while its step is open.
struct Call {
  Call(const char* destination, const char* path, const char* interface, const char* member)
      : destination(destination), path(path), interface(interface), member(member) {}
  virtual ~Call() = default;
  virtual void append(sd_bus_message*) const {}
  /// Reads a reply that is not an error; throws the general error for one it cannot read.
  virtual void take(sd_bus_message* reply) = 0;

  /// `destination` is a well-known name, or the bus's own.
  const char *destination, *path, *interface, *member;
  /// When the reply must have come, in µs of CLOCK_MONOTONIC; 0 for the method call timeout.
  uint64_t deadline = 0;
};

/// Signals from the owner of `sender`: `member` of `interface` at `path`.
struct SignalRule {
  const char *sender, *path, *interface, *member;
};

/// "<what>: <error name>: <message>", the general error of an error reply.
Error remote_error(const std::string& what, const sd_bus_error* error);
/// The failure of an sd-bus call that returned `-code`: the lost connection once the bus has gone,
/// else "<what>: <strerror>".
Error bus_failure(int code, const std::string& what);
/// Throws "failed to call <member>: the reply has signature '…', not '<expected>'" unless the
/// reply has exactly the expected signature.
void expect_signature(sd_bus_message* reply, const char* member, const char* expected);

/// Whether a reply to a call for `destination` is taken from `sender`. The bus answers for itself,
/// and with an `error` for a name that it cannot reach. Of a followed name, only its `owner` now
/// or when the call was sent (`owner_then`) answers; of another (`owner` null), anyone.
bool is_reply_from_callee(const char* destination, const char* sender, bool error,
                          const char* owner, const char* owner_then);
/// Whether a signal counts: the bus checks the sender of a broadcast against the match, and one
/// sent to us alone (`unicast`) counts only from `owner` (empty while unknown).
bool is_signal_from_owner(bool unicast, const char* sender, const char* owner);

/// CLOCK_MONOTONIC in µs, the clock of the call timeouts.
uint64_t monotonic_now();
/// `timeout` µs after `now`; UINT64_MAX, never, for an infinite timeout or past the clock's end.
constexpr uint64_t deadline_after(uint64_t now, uint64_t timeout) {
  return timeout >= UINT64_MAX - now ? UINT64_MAX : now + timeout;
}

class Bus {
 public:
  /// Starts the worker and its event loop; throws "Failed building the Runtime: …".
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  /// Connects to `where`: authentication and Hello, within the method call timeout.
  void connect(const SessionBusAddress& where);
  /// The method call timeout (25 s, or SYSTEMD_BUS_TIMEOUT), in µs.
  uint64_t method_timeout() const { return method_timeout_; }
  /// Sends `call` and waits for its reply. An error reply, a timeout and the loss of the bus fail
  /// it; once the connection has failed, every call does.
  void call(Call& call);
  /// Follows the owner of the well-known `name`, and with `updates` takes its signals as updates;
  /// returns once the bus has taken the matches and said who the owner is. Failures begin with
  /// `failure`.
  void watch(const char* name, const char* failure, const SignalRule* updates = nullptr);
  /// Waits for the next update not taken yet, then sends `call` as `call()` does, in one step.
  void call_after_update(Call& call);
  /// How many times the owner of `name` changed since its watch began; none while unwatched.
  std::optional<uint64_t> owner_changes(const char* name) const;

 private:
  struct Step;
  class Worker;
  void run(Step&& step);

  std::unique_ptr<Worker> worker_;
  uint64_t method_timeout_ = 0;
};

}  // namespace quill_gauge
