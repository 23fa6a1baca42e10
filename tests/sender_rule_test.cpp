/*
 * Checks, from a table, which signals count as coming from the owner of a name: broadcasts do
 * whoever sent them, unicasts only when sender and owner are equal.
 */
#include <gtest/gtest.h>

#include "bus/connection.hpp"

namespace quill_gauge {
namespace {

TEST(IsSignalFromOwner, BroadcastsAlwaysUnicastsOnlyFromTheOwner) {
  struct Case {
    const char* what;
    bool unicast;
    const char* sender;
    const char* owner;
    bool counts;
  };
  // An empty owner means unknown and matches no unicast; ":1.5" against ":1.50" shows that a
  // shared prefix is not enough.
  const Case cases[] = {
      {"broadcast, checked by the bus", false, ":1.7", ":1.5", true},
      {"broadcast without a sender", false, nullptr, "", true},
      {"unicast from the owner", true, ":1.5", ":1.5", true},
      {"unicast from a stranger", true, ":1.7", ":1.5", false},
      {"unicast while the owner is unknown", true, ":1.5", "", false},
      {"unicast without a sender", true, nullptr, ":1.5", false},
      {"unicast from a prefix of the owner", true, ":1.5", ":1.50", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_signal_from_owner(c.unicast, c.sender, c.owner), c.counts);
  }
}

}  // namespace
}  // namespace quill_gauge
