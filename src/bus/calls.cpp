#include "bus/calls.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "bus/gauger_names.hpp"
#include "error.hpp"

namespace quill_gauge {
namespace {

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

// The failure of reading the reply with `-code`: of the map when `part` is empty, else of `part`,
// the entry's number (counted from 1) and `rest`.
[[noreturn]] void reply_failure(int code, const char* part, size_t entry, const char* rest) {
  const std::string cause =
      *part == '\0' ? "the map of counts" : part + std::to_string(entry) + rest;
  throw system_error(code, "failed to read the GetCounts reply: " + cause);
}

class GetCounts final : public Call {
 public:
  GetCounts() : Call(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS) {}
  void take(sd_bus_message* reply) override { counts = decode_counts_reply(reply); }
  Counts counts;
};

class GetCapabilities final : public Call {
 public:
  explicit GetCapabilities(uint64_t deadline)
      : Call(NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "GetCapabilities") {
    this->deadline = deadline;
  }

  void take(sd_bus_message* reply) override {
    expect_signature(reply, "GetCapabilities", "as");
    const auto check = [](int r) {
      if (r < 0) throw system_error(-r, "failed to read the GetCapabilities reply");
      return r;
    };
    check(sd_bus_message_enter_container(reply, 'a', "s"));
    const char* capability = nullptr;
    while (check(sd_bus_message_read_basic(reply, 's', &capability)) > 0)
      if (std::string_view(capability) == "body-markup") format = BodyFormat::Markup;
  }

  BodyFormat format = BodyFormat::Text;
};

class Notify final : public Call {
 public:
  Notify(const Notification& notification, uint64_t deadline)
      : Call(NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "Notify"),
        notification_(notification) {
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

Counts decode_counts_reply(sd_bus_message* reply) {
  expect_signature(reply, "GetCounts", "a{su}");
  // Read straight into the counts map, in one pass over the reply.
  Counts counts;
  const auto check = [&](int r, const char* part, const char* rest = "") {
    if (r < 0) reply_failure(-r, part, counts.size() + 1, rest);
    return r;
  };
  check(sd_bus_message_enter_container(reply, 'a', "{su}"), "");
  while (check(sd_bus_message_enter_container(reply, 'e', "su"), "entry ") > 0) {
    const char* name = nullptr;
    std::uint32_t count = 0;
    check(sd_bus_message_read_basic(reply, 's', &name), "the name of entry ",
          " is not a valid string");
    check(sd_bus_message_read_basic(reply, 'u', &count), "the count of entry ");
    check(sd_bus_message_exit_container(reply), "entry ");
    counts.add(name, count);
  }
  check(sd_bus_message_exit_container(reply), "");
  return counts;
}

Counts ElectionQuillGaugerProxy::get_counts() {
  GetCounts call;
  bus_.call(call);
  return std::move(call.counts);
}

Counts ElectionQuillGaugerProxy::get_counts_after(const CountsUpdatedStream&) {
  GetCounts call;
  bus_.call_after_update(call);
  return std::move(call.counts);
}

CountsUpdatedStream ElectionQuillGaugerProxy::receive_counts_updated() {
  static constexpr SignalRule UPDATES = {gauger::NAME, gauger::PATH, gauger::INTERFACE,
                                         gauger::COUNTS_UPDATED};
  bus_.watch(gauger::NAME, "failed to subscribe to CountsUpdated", &UPDATES);
  return {};
}

BodyFormat NotificationsProxy::body_format(uint64_t deadline) {
  if (!watching_) {
    try {
      // In place before the first GetCapabilities, so that a change of owner after it is seen.
      bus_.watch(NOTIFICATIONS, "failed to watch org.freedesktop.Notifications");
    } catch (const Error& error) {
      // The bus refused the match, or did not answer: without the watch, the capabilities are
      // asked at every notification. A failure of ours is tried again at the next one.
      if (error.name().empty()) throw;
    }
    watching_ = true;
  }
  // Unwatched, the owner may have changed at any time: asked every time.
  const std::optional<uint64_t> changes = bus_.owner_changes(NOTIFICATIONS);
  if (body_format_ && changes && changes == asked_at_) return *body_format_;
  GetCapabilities call(deadline);
  body_format_.reset();
  try {
    bus_.call(call);
  } catch (const Error& error) {
    // A service without the method has not said that it reads markup.
    if (error.name() != "org.freedesktop.DBus.Error.UnknownMethod") throw;
  }
  asked_at_ = changes;
  return *(body_format_ = call.format);
}

std::uint32_t NotificationsProxy::notify_update(std::span<const ReportEntry> entries) {
  // A slow GetCapabilities leaves Notify only the rest of one timeout.
  const uint64_t deadline = deadline_after(monotonic_now(), bus_.method_timeout());
  const Notification notification = update_notification(entries, body_format(deadline));
  check_fits(notification);
  Notify call(notification, deadline);
  bus_.call(call);
  return call.id;
}

}  // namespace quill_gauge
