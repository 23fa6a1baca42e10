#include "bus/notifications_proxy.hpp"

#include <utility>

#include "error.hpp"

namespace quill_gauge {
namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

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
  // Sized first: a body of many names is not copied as it grows.
  size_t size = text.size();
  for (const char c : text) size += c == '&' ? 4 : c == '<' || c == '>' ? 3 : 0;
  std::string escaped;
  escaped.reserve(size);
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

void check_fits(const Notification& n) {
  // The header (names, signature, and the sender that the bus adds) and the fixed fields take far
  // less than this; each text adds its length, a NUL and at most 7 bytes of length and padding.
  size_t size = 1024;
  const auto add = [&](const std::string& text) { size += text.size() + 8; };
  for (const std::string* text : {&n.app_name, &n.app_icon, &n.summary, &n.body}) add(*text);
  for (const std::string& action : n.actions) add(action);
  for (const auto& [key, value] : n.hints) {
    add(key);
    add(value);
    // The variant's signature and the entry's alignment.
    size += 8;
  }
  if (size <= MESSAGE_SIZE_MAX) return;
  throw Error("failed to call Notify: the call would take " + std::to_string(size) +
              " bytes, more than the " + std::to_string(MESSAGE_SIZE_MAX) +
              " that a D-Bus message may hold");
}

struct OwnerWatch final : WorkerOwned {
  explicit OwnerWatch(Connection& connection) : connection(connection) {}

  Connection& connection;
  // The match on NameOwnerChanged for the service's name.
  SlotPtr match;
  // The name has had another owner since the last GetCapabilities was sent.
  bool changed = false;
  // The bus did not take the match: every notification asks again, which is all that is lost.
  bool blind = false;
};

namespace {

int on_owner_changed(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<OwnerWatch*>(userdata)->changed = true;
  return 0;
}

// Ends the step that set up the watch.
int on_watch_installed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& watch = *static_cast<OwnerWatch*>(userdata);
  // Not a failure of the run: without the watch, the capabilities are only asked more often.
  if (sd_bus_message_is_method_error(reply, nullptr)) watch.blind = true;
  watch.connection.runtime().finish();
  return 0;
}

// Sets up `watch` on the worker, in a step of its own that the bus's answer ends: the match is in
// place before the GetCapabilities that follows, so that a change of owner after that call is seen.
void start_watch(sd_bus* bus, OwnerWatch& watch) {
  const std::string rule = std::string(
                               "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/"
                               "DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                               "arg0='") +
                           SERVICE + "'";
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus, &slot, rule.c_str(), on_owner_changed, on_watch_installed,
                             &watch) < 0) {
    watch.blind = true;
    return watch.connection.runtime().finish();
  }
  watch.match.reset(slot);
}

class GetCapabilities final : public MethodCall {
 public:
  explicit GetCapabilities(uint64_t deadline)
      : MethodCall(SERVICE, PATH, INTERFACE, "GetCapabilities") {
    this->deadline = deadline;
  }

  void read_reply(sd_bus_message* reply) override {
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

class Notify final : public MethodCall {
 public:
  Notify(const Notification& notification, uint64_t deadline)
      : MethodCall(SERVICE, PATH, INTERFACE, "Notify"), notification_(notification) {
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

  void read_reply(sd_bus_message* reply) override {
    expect_signature(reply, "Notify", "u");
    if (const int r = sd_bus_message_read(reply, "u", &id); r < 0)
      throw system_error(-r, "failed to read the Notify reply");
  }

  std::uint32_t id = 0;

 private:
  const Notification& notification_;
};

}  // namespace

NotificationsProxy::NotificationsProxy(Connection& connection)
    : connection_(connection), watch_(std::make_unique<OwnerWatch>(connection)) {}

NotificationsProxy::~NotificationsProxy() { connection_.runtime().release(std::move(watch_)); }

BodyFormat NotificationsProxy::body_format(uint64_t deadline) {
  GetCapabilities call(deadline);
  if (body_format_) call.format = *body_format_;
  try {
    if (!watch_started_) {
      connection_.run([&, watch = watch_.get()] { start_watch(connection_.bus(), *watch); });
      watch_started_ = true;
    }
    // One step: it keeps what is known while the owner stays, or asks.
    connection_.run([&, watch = watch_.get(), known = body_format_.has_value()] {
      const bool changed = std::exchange(watch->changed, false) || watch->blind;
      if (known && !changed) return connection_.runtime().finish();
      connection_.send(call);
    });
    body_format_ = call.format;
  } catch (const Error& error) {
    body_format_.reset();
    // A service without the method has not said that it reads markup.
    if (error.name() != "org.freedesktop.DBus.Error.UnknownMethod") throw;
    body_format_ = BodyFormat::Text;
  }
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
