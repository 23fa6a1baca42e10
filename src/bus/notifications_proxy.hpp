#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus/connection.hpp"
#include "report.hpp"

namespace quill_gauge {

/// The eight arguments of a desktop notification's `Notify` call, in their order.
struct Notification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // Hints with text values; the service's hints are a{sv}.
  std::vector<std::pair<std::string, std::string>> hints;
  std::int32_t expire_timeout = -1;

  bool operator==(const Notification&) const = default;
};

/// The notification body of one update: one "name : count" line per entry, joined by line feeds.
std::string notification_body(std::span<const ReportEntry> entries);

/// The notification raised for an update whose report entries are `entries`.
Notification update_notification(std::span<const ReportEntry> entries);

/// The desktop notification service `org.freedesktop.Notifications`; making it sends nothing.
class NotificationsProxy {
 public:
  explicit NotificationsProxy(Connection& connection) : connection_(connection) {}

  /// Sends `Notify` and waits for the notification id of its reply.
  std::uint32_t notify(const Notification& notification);

 private:
  Connection& connection_;
};

}  // namespace quill_gauge
