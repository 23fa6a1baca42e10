#include "bus/call.hpp"

#include <time.h>

#include <cerrno>
#include <string_view>

namespace quill_gauge {

Error remote_error(const std::string& what, const sd_bus_error* error) {
  const std::string name = error != nullptr && error->name != nullptr ? error->name : "";
  const std::string message = error != nullptr && error->message != nullptr ? error->message : "";
  std::string diagnostic = what + ": " + name;
  if (!message.empty()) diagnostic += ": " + message;
  return Error(diagnostic, name);
}

void expect_signature(sd_bus_message* reply, const char* member, const char* expected) {
  if (sd_bus_message_has_signature(reply, expected) > 0) return;
  const char* got = sd_bus_message_get_signature(reply, 1);
  throw Error(std::string("failed to call ") + member + ": the reply has signature '" +
              (got != nullptr ? got : "") + "', not '" + expected + "'");
}

uint64_t monotonic_now() {
  timespec now{};
  // CLOCK_MONOTONIC is always there.
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

Error lost_connection() { return Error("lost the connection to the session bus"); }

Error bus_failure(int code, const std::string& what) {
  // sd-bus refuses every new message on a connection that has gone, and a send that finds it
  // gone says ECONNRESET: which of the two a call meets depends on whether the hang-up was read
  // before it.
  if (code == ENOTCONN || code == ECONNRESET) return lost_connection();
  return system_error(code, what);
}

bool is_reply_from_callee(const char* destination, const char* sender, bool error) {
  const std::string_view callee = destination != nullptr ? destination : "";
  if (!callee.starts_with(':') && callee != "org.freedesktop.DBus") return true;
  if (sender == nullptr) return false;
  return callee == sender || (error && std::string_view(sender) == "org.freedesktop.DBus");
}

}  // namespace quill_gauge
