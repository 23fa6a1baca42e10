/*
 * Checks with tables of plain values, so that no connection is opened, how an error code becomes a
 * diagnostic, whether a reply may answer a call, and whether a signal counts. Each test walks its
 * rows and labels a failure with the code or the row's description. Senders and owners are unique
 * bus names that must match in full: ":1.5" does not pass for ":1.50".
 */
#include "bus/bus.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error.hpp"

namespace quill_gauge {
namespace {

// The two codes for a vanished connection drop the caller's context for one fixed text. EINVAL
// keeps the context and appends the system's description.
TEST(BusFailure, OfAConnectionThatWentIsTheLostConnection) {
  struct Case {
    int code;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      // Refused once sd-bus knows that the bus has gone.
      {ENOTCONN, "lost the connection to the session bus"},
      // A send that found it gone: sd-bus says so with ECONNRESET.
      {ECONNRESET, "lost the connection to the session bus"},
      {EINVAL, "failed to call GetCounts: Invalid argument"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bus_failure(c.code, "failed to call GetCounts").what(), c.diagnostic) << c.code;
}

// The owner at sending time decides first: if it was ":1.5" and is now ":1.8", a reply from ":1.5"
// still counts. If there was none then, the present owner may answer. The bus may stand in for the
// owner with an error, but not with a normal reply.
TEST(ReplyFromCallee, OnlyTheOwnerOrTheBusAnswersForAFollowedName) {
  struct Case {
    const char* what;
    const char* destination;
    const char* sender;
    bool error;
    // The owner now, null for a name that is not followed, and the owner when the call was sent.
    const char* owner;
    // Empty when the name had no owner at that time, and also in the rows where owner is null.
    const char* owner_then;
    bool taken;
  };
  const char* gauger = "org.brenlow.ElectionQuillGauger";
  const char* bus = "org.freedesktop.DBus";
  const std::vector<Case> cases = {
      {"the owner's reply", gauger, ":1.5", false, ":1.5", ":1.5", true},
      {"the owner's error", gauger, ":1.5", true, ":1.5", ":1.5", true},
      {"another peer's reply", gauger, ":1.7", false, ":1.5", ":1.5", false},
      {"another peer's error", gauger, ":1.7", true, ":1.5", ":1.5", false},
      {"a prefix of the owner", gauger, ":1.5", false, ":1.50", ":1.50", false},
      {"the owner when sent, since replaced", gauger, ":1.5", false, ":1.8", ":1.5", true},
      {"the new owner of a name that had none", gauger, ":1.8", false, ":1.8", "", true},
      {"anyone while the name had no owner", gauger, ":1.7", false, "", "", false},
      {"the bus's error for the owner", gauger, bus, true, ":1.5", ":1.5", true},
      {"a reply in the bus's name", gauger, bus, false, ":1.5", ":1.5", false},
      {"no sender", gauger, nullptr, false, ":1.5", ":1.5", false},
      {"the bus's own reply", bus, bus, false, nullptr, "", true},
      {"a peer's reply for the bus", bus, ":1.7", false, nullptr, "", false},
      {"a peer's error for the bus", bus, ":1.7", true, nullptr, "", false},
      {"anyone for a name not followed", gauger, ":1.7", false, nullptr, "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_reply_from_callee(c.destination, c.sender, c.error, c.owner, c.owner_then),
              c.taken)
        << c.what;
}

// A broadcast counts even when its sender differs from the owner or is missing. For a unicast, an
// empty owner matches nobody, so signals that arrive before the owner is known are dropped.
TEST(IsSignalFromOwner, BroadcastsAlwaysUnicastsOnlyFromTheOwner) {
  struct Case {
    const char* what;
    bool unicast;
    const char* sender;
    const char* owner;
    bool counts;
  };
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
