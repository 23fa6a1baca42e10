#pragma once

// A desktop notification of an update, as the notification service's Notify call takes it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// The most a D-Bus message may take, header included.
constexpr size_t MESSAGE_SIZE_MAX = size_t{1} << 27;

/// Throws the general error "failed to call Notify: …" when `notification` cannot fit in one
/// D-Bus message: the bus would drop the connection that sent it.
void check_fits(const Notification& notification);

}  // namespace quill_gauge
