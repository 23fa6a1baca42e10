#include "bus/notifications_proxy.hpp"

#include <string_view>

#include "error.hpp"

namespace quill_gauge {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

class GetCapabilities final : public Call {
 public:
  explicit GetCapabilities(uint64_t deadline)
      : Call(SERVICE, PATH, INTERFACE, "GetCapabilities", "failed to call GetCapabilities") {
    to_owner = true;
    this->deadline = deadline;
  }

  void take(sd_bus_message* reply) override {
    expect_signature(reply, "GetCapabilities", "as");
    const auto check = [](int r) {
      if (r < 0) throw system_error(-r, "failed to read the GetCapabilities reply");
      return r;
    };
    check(sd_bus_message_enter_container(reply, 'a', "s"));
    format = BodyFormat::Text;
    const char* capability = nullptr;
    while (check(sd_bus_message_read_basic(reply, 's', &capability)) > 0)
      if (std::string_view(capability) == "body-markup") format = BodyFormat::Markup;
  }

  BodyFormat format = BodyFormat::Text;
};

class Notify final : public Call {
 public:
  Notify(const Notification& notification, uint64_t deadline)
      : Call(SERVICE, PATH, INTERFACE, "Notify", "failed to call Notify"),
        notification_(notification) {
    to_owner = true;
    this->deadline = deadline;
  }

  void append(sd_bus_message* call) const override {
    const Notification& n = notification_;
    const auto check = [](int r) {
      if (r < 0) throw system_error(-r, "failed to build the Notify call");
    };
    check(sd_bus_message_append(call, "susss", n.app_name.c_str(), n.replaces_id,
                                n.app_icon.c_str(), n.summary.c_str(), n.body.c_str()));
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

  void take(sd_bus_message* reply) override {
    expect_signature(reply, "Notify", "u");
    if (const int r = sd_bus_message_read(reply, "u", &id); r < 0)
      throw system_error(-r, "failed to read the Notify reply");
  }

  std::uint32_t id = 0;

 private:
  const Notification& notification_;
};

}  // namespace

BodyFormat NotificationsProxy::body_format(uint64_t deadline) {
  if (!watching_) {
    try {
      // In place before the first GetCapabilities, so that a change of owner after it is seen.
      connection_.watch_owner(SERVICE, "failed to watch org.freedesktop.Notifications");
    } catch (const Error& error) {
      // The bus refused the match, or did not answer: without the watch, the capabilities and the
      // owner are asked at every notification. A failure of ours is tried again at the next one.
      if (error.name().empty()) throw;
    }
    watching_ = true;
  }
  // Not watched, the owner may have changed at any time: asked every time.
  const std::optional<uint64_t> changes = connection_.owner_changes(SERVICE);
  if (body_format_ && changes && changes == asked_at_) return *body_format_;
  GetCapabilities call(deadline);
  try {
    connection_.call(call);
    body_format_ = call.format;
  } catch (const Error& error) {
    body_format_.reset();
    asked_at_.reset();
    // A service without the method has not said that it reads markup.
    if (error.name() != "org.freedesktop.DBus.Error.UnknownMethod") throw;
    body_format_ = BodyFormat::Text;
  }
  asked_at_ = changes;
  return *body_format_;
}

std::uint32_t NotificationsProxy::notify_update(std::span<const ReportEntry> entries) {
  // A slow GetCapabilities leaves Notify only the rest of one timeout.
  const uint64_t deadline = deadline_after(monotonic_now(), connection_.method_timeout());
  const Notification notification = update_notification(entries, body_format(deadline));
  check_fits(notification);
  Notify call(notification, deadline);
  connection_.call(call);
  return call.id;
}

}  // namespace quill_gauge
