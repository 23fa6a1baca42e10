#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

/// How a notification service shows a body: as it is, or read as markup.
enum class BodyFormat { Text, Markup };

/// The notification body of one update: one "name : count" line per entry, joined by line feeds.
std::string notification_body(std::span<const ReportEntry> entries);

/// `text` with `&`, `<` and `>` written as entities, so that markup shows it as it is.
std::string markup_escaped(std::string_view text);

/// The notification raised for an update whose report entries are `entries`, for a service that
/// shows its body in `format`.
Notification update_notification(std::span<const ReportEntry> entries, BodyFormat format);

/// The desktop notification service `org.freedesktop.Notifications`; making it sends nothing.
class NotificationsProxy {
 public:
  explicit NotificationsProxy(Connection& connection) : connection_(connection) {}

  /// How the service shows a body: markup when `GetCapabilities` lists "body-markup", text
  /// otherwise or when the service has no such method. Asked at the first use and kept once
  /// known; any other failure is thrown as the general error, and the next use asks again.
  BodyFormat body_format();

  /// Sends `Notify` and waits for the notification id of its reply.
  std::uint32_t notify(const Notification& notification);

 private:
  Connection& connection_;
  std::optional<BodyFormat> body_format_;
};

}  // namespace quill_gauge
