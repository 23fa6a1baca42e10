#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bus/connection.hpp"
#include "notification.hpp"
#include "report.hpp"

namespace quill_gauge {

/// The desktop notification service `org.freedesktop.Notifications`; making it sends nothing.
class NotificationsProxy {
 public:
  explicit NotificationsProxy(Connection& connection) : connection_(connection) {}

  /// Raises the notification of an update whose report entries are `entries` and waits for the
  /// id of its reply. How the service shows a body is asked first (`GetCapabilities`) whenever
  /// the service's name has had another owner since it was last asked. Both calls together wait
  /// no longer than one method call may. Failures are thrown as the general error.
  std::uint32_t notify_update(std::span<const ReportEntry> entries);

 private:
  // How the service shows a body: markup when `GetCapabilities` lists "body-markup", text
  // otherwise or when the service has no such method.
  BodyFormat body_format(uint64_t deadline);

  Connection& connection_;
  // What the owner of the name answered, and how many changes of owner had been seen then.
  std::optional<BodyFormat> body_format_;
  std::optional<uint64_t> asked_at_;
  // Whether the owner watch was set up.
  bool watching_ = false;
};

}  // namespace quill_gauge
