/*
 * Picks the session bus address and builds the matching failure text, from the environment's
 * address if there is one, otherwise from the runtime directory. The overload without arguments
 * only gathers the process's values; the choice rests on the arguments alone.
 */
#include "bus/address.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace quill_gauge {

std::string escape_address_value(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Unsigned, since a negative char would make the shift below index before HEX.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_' || byte == '/' ||
                       byte == '.' || byte == '\\' || byte == '*';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // High half first: a space, 0x20, becomes %20.
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
  return out;
}

SessionBusAddress session_bus_address(const char* bus_address, const char* runtime_dir, uid_t uid) {
  static constexpr std::string_view CONNECT_FAILURE = "failed to connect to the session bus at ";
  // Not escaped: it is already a whole address, whose separators must stay.
  if (bus_address != nullptr)
    return {.address = bus_address, .connect_failure = std::string(CONNECT_FAILURE) + bus_address};
  // With no directory, uid 1000 gives unix:path=/run/user/1000/bus.
  const std::string dir =
      runtime_dir != nullptr ? std::string(runtime_dir) : "/run/user/" + std::to_string(uid);
  // Escaped, so that a directory name cannot end the value or add keys and addresses of its own.
  std::string address = "unix:path=" + escape_address_value(dir + "/bus");
  // Copies `address`, so it must come before the move below.
  std::string connect_failure =
      std::string(CONNECT_FAILURE) + address + " (DBUS_SESSION_BUS_ADDRESS is not set)";
  return {.address = std::move(address), .connect_failure = std::move(connect_failure)};
}

SessionBusAddress session_bus_address() {
  return session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                             std::getenv("XDG_RUNTIME_DIR"), getuid());
}

}  // namespace quill_gauge
