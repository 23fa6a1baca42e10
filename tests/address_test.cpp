/*
 * Checks, with tables of cases, how a value is escaped for a bus address and how the session bus
 * address is chosen, along with the text used when connecting to it fails. The cases pass the
 * variable, directory and user id as arguments, so the results don't depend on the environment of
 * the test run.
 */
#include "bus/address.hpp"

#include <gtest/gtest.h>

namespace quill_gauge {
namespace {

TEST(EscapeAddressValue, KeepsOnlyTheOptionallyEscapedBytes) {
  // Escaping goes byte by byte: "é" is two bytes in UTF-8 and gives two escapes. The NUL case
  // needs its explicit length 2, since a plain literal would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/run/user/1000/bus", "/run/user/1000/bus"}, {"-_/.\\*AZaz09", "-_/.\\*AZaz09"},
      {"a,b;c=d%e f", "a%2cb%3bc%3dd%25e%20f"},     {"é", "%c3%a9"},
      {std::string("\0\xff", 2), "%00%ff"},         {"", ""},
  };
  for (const auto& [value, escaped] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(escape_address_value(value), escaped);
  }
}

TEST(SessionBusAddress, TheVariableThenTheRuntimeDirectoryThenTheUserId) {
  // Expected only where `bus_address` is null; the empty string counts as set and goes without it.
  const std::string not_set = " (DBUS_SESSION_BUS_ADDRESS is not set)";
  const struct Case {
    const char* bus_address;
    const char* runtime_dir;
    // Rows with a directory use 5, so a path built from the user id by mistake would not match.
    uid_t uid;
    std::string address;
    // The connect failure after "failed to connect to the session bus at ".
    std::string named;
  } cases[] = {
      {"unix:path=/a,guid=1;tcp:host=x", "/ignored", 5, "unix:path=/a,guid=1;tcp:host=x",
       "unix:path=/a,guid=1;tcp:host=x"},
      // Set but empty is still set: sd-bus refuses it, and the message says what was given.
      {"", "/ignored", 5, "", ""},
      {nullptr, "/run/user/1000", 5, "unix:path=/run/user/1000/bus",
       "unix:path=/run/user/1000/bus" + not_set},
      {nullptr, "/tmp/a,b;unix:path=/evil", 5, "unix:path=/tmp/a%2cb%3bunix%3apath%3d/evil/bus",
       "unix:path=/tmp/a%2cb%3bunix%3apath%3d/evil/bus" + not_set},
      {nullptr, nullptr, 1000, "unix:path=/run/user/1000/bus",
       "unix:path=/run/user/1000/bus" + not_set},
      {nullptr, nullptr, 0, "unix:path=/run/user/0/bus", "unix:path=/run/user/0/bus" + not_set},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const SessionBusAddress where = session_bus_address(c.bus_address, c.runtime_dir, c.uid);
    EXPECT_EQ(where.address, c.address);
    EXPECT_EQ(where.connect_failure, "failed to connect to the session bus at " + c.named);
  }
}

}  // namespace
}  // namespace quill_gauge
