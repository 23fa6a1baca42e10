#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quill_gauge {

/// `value` escaped for a D-Bus address: every byte outside [-0-9A-Za-z_/.\*] as %XX.
std::string escape_address_value(std::string_view value);

/// The session bus address: `bus_address` when set, otherwise the socket "bus" in the runtime
/// directory (`runtime_dir`, or /run/user/<uid>).
std::string session_bus_address(const char* bus_address, const char* runtime_dir, uid_t uid);

}  // namespace quill_gauge
