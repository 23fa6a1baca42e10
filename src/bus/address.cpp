#include "bus/address.hpp"

namespace quill_gauge {

std::string escape_address_value(std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '_' || byte == '/' ||
                       byte == '.' || byte == '\\' || byte == '*';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
  }
  return out;
}

std::string session_bus_address(const char* bus_address, const char* runtime_dir, uid_t uid) {
  if (bus_address != nullptr) return bus_address;
  const std::string dir =
      runtime_dir != nullptr ? std::string(runtime_dir) : "/run/user/" + std::to_string(uid);
  // Escaped, so that a directory name cannot end the value or add keys and addresses of its own.
  return "unix:path=" + escape_address_value(dir + "/bus");
}

}  // namespace quill_gauge
