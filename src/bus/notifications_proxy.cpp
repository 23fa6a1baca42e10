#include "bus/notifications_proxy.hpp"

#include <utility>

#include "error.hpp"

namespace quill_gauge {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

void append_notification(sd_bus_message* call, const Notification& n) {
  const std::string what = "failed to build the Notify call";
  const auto check = [&](int r) {
    if (r < 0) throw system_error(-r, what);
  };
  check(sd_bus_message_append(call, "susss", n.app_name.c_str(), n.replaces_id, n.app_icon.c_str(),
                              n.summary.c_str(), n.body.c_str()));
  check(sd_bus_message_open_container(call, 'a', "s"));
  for (const std::string& action : n.actions)
    check(sd_bus_message_append(call, "s", action.c_str()));
  check(sd_bus_message_close_container(call));
  check(sd_bus_message_open_container(call, 'a', "{sv}"));
  for (const auto& [key, value] : n.hints)
    check(sd_bus_message_append(call, "{sv}", key.c_str(), "s", value.c_str()));
  check(sd_bus_message_close_container(call));
  check(sd_bus_message_append(call, "i", n.expire_timeout));
}

}  // namespace

std::string notification_body(std::span<const ReportEntry> entries) {
  std::string body;
  for (const ReportEntry& entry : entries) {
    if (&entry != entries.data()) body += '\n';
    append_entry(body, entry);
  }
  return body;
}

std::string markup_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Notification update_notification(std::span<const ReportEntry> entries, BodyFormat format) {
  std::string body = notification_body(entries);
  if (format == BodyFormat::Markup) body = markup_escaped(body);
  return Notification{.app_name = "quill-gauger",
                      // 0: every update raises a notification of its own.
                      .replaces_id = 0,
                      .app_icon = "dialog-information",
                      .summary = "Signatures were updated!",
                      .body = std::move(body),
                      .actions = {},
                      .hints = {},
                      .expire_timeout = 5000};
}

BodyFormat NotificationsProxy::body_format() {
  if (body_format_) return *body_format_;
  try {
    body_format_ = connection_.call<BodyFormat>(
        SERVICE, PATH, INTERFACE, "GetCapabilities", nullptr, [](sd_bus_message* reply) {
          expect_signature(reply, "GetCapabilities", "as");
          const auto check = [](int r) {
            if (r < 0) throw system_error(-r, "failed to read the GetCapabilities reply");
            return r;
          };
          check(sd_bus_message_enter_container(reply, 'a', "s"));
          BodyFormat format = BodyFormat::Text;
          const char* capability = nullptr;
          while (check(sd_bus_message_read_basic(reply, 's', &capability)) > 0)
            if (std::string_view(capability) == "body-markup") format = BodyFormat::Markup;
          return format;
        });
  } catch (const Error& error) {
    // A service without the method has not said that it reads markup.
    if (error.name() != "org.freedesktop.DBus.Error.UnknownMethod") throw;
    body_format_ = BodyFormat::Text;
  }
  return *body_format_;
}

std::uint32_t NotificationsProxy::notify(const Notification& notification) {
  return connection_.call<std::uint32_t>(
      SERVICE, PATH, INTERFACE, "Notify",
      [&](sd_bus_message* call) { append_notification(call, notification); },
      [](sd_bus_message* reply) {
        expect_signature(reply, "Notify", "u");
        std::uint32_t id = 0;
        if (const int r = sd_bus_message_read(reply, "u", &id); r < 0)
          throw system_error(-r, "failed to read the Notify reply");
        return id;
      });
}

}  // namespace quill_gauge
