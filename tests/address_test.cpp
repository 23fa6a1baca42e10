#include "bus/address.hpp"

#include <gtest/gtest.h>

namespace quill_gauge {
namespace {

TEST(EscapeAddressValue, KeepsOnlyTheOptionallyEscapedBytes) {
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
  EXPECT_EQ(session_bus_address("unix:path=/a,guid=1;tcp:host=x", "/ignored", 5),
            "unix:path=/a,guid=1;tcp:host=x");
  EXPECT_EQ(session_bus_address(nullptr, "/run/user/1000", 5), "unix:path=/run/user/1000/bus");
  EXPECT_EQ(session_bus_address(nullptr, "/tmp/a,b;unix:path=/evil", 5),
            "unix:path=/tmp/a%2cb%3bunix%3apath%3d/evil/bus");
  EXPECT_EQ(session_bus_address(nullptr, nullptr, 1000), "unix:path=/run/user/1000/bus");
  EXPECT_EQ(session_bus_address(nullptr, nullptr, 0), "unix:path=/run/user/0/bus");
}

}  // namespace
}  // namespace quill_gauge
