// The calls of the two services, what their replies read as, and the failures of a call.

#include "bus/calls.hpp"

#include <time.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "bus/gauger_names.hpp"
#include "error.hpp"

namespace quill_gauge {
namespace {

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

// The failure of reading a GetCounts reply with `-code`: of the map when `part` is empty, else of
// `part`, the entry's number (counted from 1) and `rest`. Out of line, so that the checks of each
// entry stay small enough to be inlined.
[[noreturn]] void reply_failure(int code, const char* part, size_t entry, const char* rest) {
  const std::string cause =
      *part == '\0' ? "the map of counts" : part + std::to_string(entry) + rest;
  throw system_error(code, "failed to read the GetCounts reply: " + cause);
}

// Throws, when `r` is a failure, that of `what`.
int check(int r, const char* what) {
  if (r < 0) throw system_error(-r, what);
  return r;
}

struct GetCounts final : Call {
  GetCounts() : Call(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS) {}
  void take(sd_bus_message* reply) override { counts = decode_counts_reply(reply); }
  Counts counts;
};

struct GetCapabilities final : Call {
  explicit GetCapabilities(uint64_t deadline)
      : Call(NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "GetCapabilities") {
    this->deadline = deadline;
  }
  void take(sd_bus_message* reply) override {
    const char* what = "failed to read the GetCapabilities reply";
    const char* capability = nullptr;
    expect_signature(reply, "GetCapabilities", "as");
    check(sd_bus_message_enter_container(reply, 'a', "s"), what);
    while (check(sd_bus_message_read_basic(reply, 's', &capability), what) > 0)
      if (std::string_view(capability) == "body-markup") format = BodyFormat::Markup;
  }
  BodyFormat format = BodyFormat::Text;
};

struct Notify final : Call {
  Notify(const Notification& n, uint64_t deadline)
      : Call(NOTIFICATIONS, NOTIFICATIONS_PATH, NOTIFICATIONS, "Notify"), n(n) {
    this->deadline = deadline;
  }
  void append(sd_bus_message* m) const override {
    const char* what = "failed to build the Notify call";
    check(sd_bus_message_append(m, "susss", n.app_name.c_str(), n.replaces_id, n.app_icon.c_str(),
                                n.summary.c_str(), n.body.c_str()),
          what);
    check(sd_bus_message_open_container(m, 'a', "s"), what);
    for (const std::string& action : n.actions)
      check(sd_bus_message_append(m, "s", action.c_str()), what);
    check(sd_bus_message_close_container(m), what);
    check(sd_bus_message_open_container(m, 'a', "{sv}"), what);
    for (const auto& [key, value] : n.hints)
      check(sd_bus_message_append(m, "{sv}", key.c_str(), "s", value.c_str()), what);
    check(sd_bus_message_close_container(m), what);
    check(sd_bus_message_append(m, "i", n.expire_timeout), what);
  }
  void take(sd_bus_message* reply) override {
    expect_signature(reply, "Notify", "u");
    check(sd_bus_message_read(reply, "u", &id), "failed to read the Notify reply");
  }
  const Notification& n;
  std::uint32_t id = 0;
};

}  // namespace

Error remote_error(const std::string& what, const sd_bus_error* error) {
  const std::string name = error->name != nullptr ? error->name : "";
  const bool said = error->message != nullptr && *error->message != '\0';
  return Error(what + ": " + name + (said ? ": " + std::string(error->message) : ""), name);
}

Error bus_failure(int code, const std::string& what) {
  // sd-bus refuses new messages once the bus has gone, and a send that finds it gone says
  // ECONNRESET: which one a call meets depends on when the hang-up was read.
  if (code == ENOTCONN || code == ECONNRESET)
    return Error("lost the connection to the session bus");
  return system_error(code, what);
}

void expect_signature(sd_bus_message* reply, const char* member, const char* expected) {
  if (sd_bus_message_has_signature(reply, expected) > 0) return;
  const char* got = sd_bus_message_get_signature(reply, 1);
  throw Error(std::string("failed to call ") + member + ": the reply has signature '" +
              (got != nullptr ? got : "") + "', not '" + expected + "'");
}

uint64_t monotonic_now() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // Always there.
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

Counts decode_counts_reply(sd_bus_message* reply) {
  expect_signature(reply, "GetCounts", "a{su}");
  // Read straight into the counts map, in one pass over the reply.
  Counts counts;
  const auto read = [&](int r, const char* part, const char* rest = "") {
    if (r < 0) reply_failure(-r, part, counts.size() + 1, rest);
    return r;
  };
  read(sd_bus_message_enter_container(reply, 'a', "{su}"), "");
  while (read(sd_bus_message_enter_container(reply, 'e', "su"), "entry ") > 0) {
    const char* name = nullptr;
    std::uint32_t count = 0;
    read(sd_bus_message_read_basic(reply, 's', &name), "the name of entry ",
         " is not a valid string");
    read(sd_bus_message_read_basic(reply, 'u', &count), "the count of entry ");
    read(sd_bus_message_exit_container(reply), "entry ");
    counts.add(name, count);
  }
  read(sd_bus_message_exit_container(reply), "");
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

std::uint32_t NotificationsProxy::notify_update(std::span<const ReportEntry> entries) {
  // A slow GetCapabilities leaves Notify only the rest of one timeout.
  const uint64_t deadline = deadline_after(monotonic_now(), bus_.method_timeout());
  try {
    // In place before the first GetCapabilities, so that a change of owner after it is seen.
    if (!watching_) bus_.watch(NOTIFICATIONS, "failed to watch org.freedesktop.Notifications");
  } catch (const Error& error) {
    // The bus refused the match, or did not answer: without the watch, the capabilities are asked
    // at every notification. A failure of ours is tried again at the next one.
    if (error.name().empty()) throw;
  }
  watching_ = true;
  // Unwatched, the owner may have changed at any time.
  const std::optional<uint64_t> changes = bus_.owner_changes(NOTIFICATIONS);
  if (!body_format_ || !changes || changes != asked_at_) {
    GetCapabilities call(deadline);
    body_format_.reset();
    try {
      bus_.call(call);
    } catch (const Error& error) {
      // A service without the method has not said that it reads markup.
      if (error.name() != "org.freedesktop.DBus.Error.UnknownMethod") throw;
    }
    body_format_ = call.format;
    asked_at_ = changes;
  }
  const Notification notification = update_notification(entries, *body_format_);
  check_fits(notification);
  Notify call(notification, deadline);
  bus_.call(call);
  return call.id;
}

}  // namespace quill_gauge
