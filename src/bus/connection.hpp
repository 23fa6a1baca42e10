#pragma once

// The one connection to the session bus. Its state (`Bus`, in bus.hpp) lives on the
// worker; every method here is the main thread's and makes one step there.
//
// One call, `ElectionQuillGaugerProxy::get_counts`: `Connection::call` hands the step to the
// worker (`Worker::run`); `Bus::begin` sends the call, after asking who owns the service's name
// when that is not known; the reply reaches the filter, `Bus::take_reply`, which lets the call
// read it and ends the step; the worker hands it back and `Worker::run` returns.
// One signal: the filter sees it, `Bus::push` starts the call that waits for it, or counts it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "bus/address.hpp"
#include "bus/call.hpp"
#include "bus/worker.hpp"

namespace quill_gauge {

class Bus;

/// The signals that a subscription takes: these, from the owner of `sender`. Its strings are the
/// program's constants, kept as they are for as long as the connection.
struct SignalRule {
  const char* sender;
  const char* path;
  const char* interface;
  const char* member;
};

/// A subscription of the connection, made by `Connection::subscribe`.
struct Subscription {
  size_t index;
};

/// Whether a signal counts for a subscription: the bus checks the sender of a broadcast against
/// the match, and a signal sent to us alone (`unicast`) counts only when its `sender` is `owner`,
/// the unique name that owns the rule's sender as the bus said (empty while unknown).
bool is_signal_from_owner(bool unicast, const char* sender, std::string_view owner);

class Connection {
 public:
  /// Connects to `where` and waits until the bus has accepted us (authentication and Hello),
  /// within the method call timeout; throws its connect failure, with the cause, when that fails.
  Connection(Worker& worker, const SessionBusAddress& where);
  /// Frees the connection on the worker.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// How long a method call may wait for its reply (25 s, or SYSTEMD_BUS_TIMEOUT), in µs.
  uint64_t method_timeout() const { return method_timeout_; }

  /// Makes `call` and waits for its reply. An error reply, a reply that `take` refuses, a timeout
  /// and the loss of the bus fail it with the general error. Once the bus has been lost, or the
  /// connection ended, every call fails with that.
  void call(Call& call);
  /// Waits for the next signal of `subscription` that has not been taken, then makes `call`, in
  /// one step: the call goes out from the worker as soon as the signal is there.
  void call_after(Subscription subscription, Call& call);
  /// Subscribes to the signals of `rule` and returns once the bus has taken the match; its
  /// failures begin with `failure`. A signal sent to us alone counts only from the owner of the
  /// rule's sender, once `watch_owner` follows it.
  Subscription subscribe(const SignalRule& rule, const char* failure);
  /// Follows the owner of the well-known `name` from now on, and asks who it is at the next call
  /// to it; returns once the bus has taken the match, whose failures begin with `failure`.
  void watch_owner(const char* name, const char* failure);
  /// How many times the owner of a watched `name` has changed since the watch began; none for a
  /// name that is not watched.
  std::optional<uint64_t> owner_changes(const char* name);
  /// Ends the connection, quietly, once the reader of our standard output goes, when it is a
  /// pipe or socket: a listener would otherwise notice only at its next line.
  void end_when_reader_goes();

 private:
  template <typename F>
  void run(F&& body);

  Worker& worker_;
  std::unique_ptr<Bus> bus_;
  uint64_t method_timeout_ = 0;
};

}  // namespace quill_gauge
