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

/// The `CountsUpdated` signals of the service from its subscription on, kept on the worker until
/// `ElectionQuillGaugerProxy::get_counts_after` takes one.
struct CountsUpdatedStream {};

/// The signature-count service `org.brenlow.ElectionQuillGauger`.
class ElectionQuillGaugerProxy {
 public:
  explicit ElectionQuillGaugerProxy(Bus& bus) : bus_(bus) {}

  /// Calls `GetCounts` and returns its a{su} reply as the counts map.
  Counts get_counts();
  /// Waits for the next signal of `updates`, then calls `GetCounts`, in one trip to the worker:
  /// the call goes out the moment the signal arrives.
  Counts get_counts_after(const CountsUpdatedStream& updates);
  /// Subscribes to `CountsUpdated` from the service and follows the owner of its name; returns
  /// once the bus has taken the matches and said who the owner is.
  CountsUpdatedStream receive_counts_updated();

 private:
  Bus& bus_;
};

/// The desktop notification service `org.freedesktop.Notifications`.
class NotificationsProxy {
 public:
  explicit NotificationsProxy(Bus& bus) : bus_(bus) {}

  /// Raises the notification of an update whose report entries are `entries` and waits for the
  /// id of its reply. How the service shows a body is asked first (`GetCapabilities`), again
  /// whenever its name has had another owner since. Both calls together wait no longer than one
  /// method call may. Failures are thrown as the general error.
  std::uint32_t notify_update(std::span<const ReportEntry> entries);

 private:
  BodyFormat body_format(uint64_t deadline);

  Bus& bus_;
  // What the owner of the name answered, and how many changes of owner had been seen then.
  std::optional<BodyFormat> body_format_;
  std::optional<uint64_t> asked_at_;
  bool watching_ = false;
};

}  // namespace quill_gauge
