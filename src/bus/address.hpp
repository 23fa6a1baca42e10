#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quill_gauge {

/// `value` escaped for a D-Bus address: every byte outside [-0-9A-Za-z_/.\*] as %XX.
std::string escape_address_value(std::string_view value);

/// Where the session bus is, and how a failure to reach it is told.
struct SessionBusAddress {
  /// The address to connect to.
  std::string address;
  /// The diagnostic of a failed connection, before its cause: it names the address, and says so
  /// when the address is the fallback, since an unset variable is then what the user must fix.
  std::string connect_failure;
};

/// The session bus address: `bus_address` when set, otherwise the socket "bus" in the runtime
/// directory (`runtime_dir`, or /run/user/<uid>).
SessionBusAddress session_bus_address(const char* bus_address, const char* runtime_dir, uid_t uid);

/// The session bus address from this process's environment and user id, for both programs.
SessionBusAddress session_bus_address();

}  // namespace quill_gauge
