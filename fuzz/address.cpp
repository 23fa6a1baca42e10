// The bus address: an escaped value holds only the bytes that need no escaping, resolves back to
// its input, and the runtime-directory fallback is built from it.
#include "bus/address.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include "check.hpp"

using namespace quill_gauge;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  FUZZ_CHECK(false);
  return 0;
}

// Resolves %XX escapes, as a D-Bus address parser does.
std::string unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < value.size());
    out += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
    i += 2;
  }
  return out;
}

bool plain(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("-_/.\\*%").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string dir = in.ConsumeRandomLengthString(64);
  const std::string escaped = escape_address_value(dir);
  for (const char c : escaped) FUZZ_CHECK(plain(c));
  FUZZ_CHECK(unescape(escaped) == dir);

  // Through the environment's C strings, a directory has no NUL.
  dir = dir.substr(0, dir.find('\0'));
  const SessionBusAddress fallback =
      session_bus_address(nullptr, dir.c_str(), in.ConsumeIntegral<uid_t>());
  const std::string& address = fallback.address;
  FUZZ_CHECK(address.starts_with("unix:path="));
  FUZZ_CHECK(unescape(std::string_view(address).substr(10)) == dir + "/bus");
  // The message names the address, and says that it is the fallback, on one line.
  FUZZ_CHECK(fallback.connect_failure.find(address) != std::string::npos);
  FUZZ_CHECK(fallback.connect_failure.find("is not set") != std::string::npos);
  FUZZ_CHECK(fallback.connect_failure.find('\n') == std::string::npos);
  FUZZ_CHECK(session_bus_address(dir.c_str(), nullptr, 0).address == dir);
  return 0;
}
