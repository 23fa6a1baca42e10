#pragma once

// The two services that the program calls, each through its proxy on the one connection. Making a
// proxy sends nothing.

#include <cstdint>
#include <optional>
#include <span>

#include "bus/bus.hpp"
#include "counts.hpp"
#include "notification.hpp"
#include "report.hpp"

namespace quill_gauge {

/// The counts map of a `GetCounts` reply; throws the general error when its body is not a{su}.
Counts decode_counts_reply(sd_bus_message* reply);

/// The `CountsUpdated` signals, kept on the worker from the subscription on.
struct CountsUpdatedStream {};

/// The signature-count service `org.brenlow.ElectionQuillGauger`.
class ElectionQuillGaugerProxy {
 public:
  explicit ElectionQuillGaugerProxy(Bus& bus) : bus_(bus) {}
  /// Calls `GetCounts`: the counts map of its a{su} reply.
  Counts get_counts();
  /// Calls `GetCounts` the moment the next signal of `updates` not taken yet is there.
  Counts get_counts_after(const CountsUpdatedStream& updates);
  /// Subscribes to `CountsUpdated` and follows the owner of the service's name.
  CountsUpdatedStream receive_counts_updated();

 private:
  Bus& bus_;
};

/// The desktop notification service `org.freedesktop.Notifications`.
class NotificationsProxy {
 public:
  explicit NotificationsProxy(Bus& bus) : bus_(bus) {}
  /// Raises the notification of an update and returns its id. How the service shows a body is
  /// asked first (`GetCapabilities`), and again once the name has had another owner. Both calls
  /// together wait no longer than one method call may.
  std::uint32_t notify_update(std::span<const ReportEntry> entries);

 private:
  Bus& bus_;
  bool watching_ = false;
  // What the owner of the name answered, and how many changes of owner had been seen then.
  std::optional<BodyFormat> body_format_;
  std::optional<uint64_t> asked_at_;
};

}  // namespace quill_gauge
