// A late reply, to the core's bus in-process on a private bus; and the tests' own private bus when
// it cannot start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "bus/address.hpp"
#include "bus/bus.hpp"
#include "bus/calls.hpp"
#include "bus/gauger_names.hpp"
#include "error.hpp"
#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

// A GetCounts that keeps the count of its reply's first entry, and how many replies it read.
struct KeptCall final : Call {
  KeptCall() : Call(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS) {}
  void take(sd_bus_message* reply) override {
    const Counts counts = decode_counts_reply(reply);
    count = (*counts.begin()).count;
    ++reads;
  }
  uint32_t count = 0;
  int reads = 0;
};

TEST(Teardown, ALateReplyIsNeitherTakenByItsCallNorByTheNext) {
  PrivateBus bus;
  auto peer = bus.start_peer({"--gauger"});
  tell(*peer, "counts\tAbc\t1");
  // sd-event lets a timer fire up to 250 ms late, at a moment it shares with other timers: the
  // peer's delay and our deadline can fire together. Far past the deadline, the reply cannot come
  // first, even on a busy machine.
  tell(*peer, "delay\t1500");
  Bus connection;
  connection.connect(session_bus_address(bus.address().c_str(), nullptr, 0));
  KeptCall late;
  late.deadline = deadline_after(monotonic_now(), 100000);
  EXPECT_THROW(connection.call(late), Error);
  ASSERT_TRUE(wait_count(*peer, "replied\tGetCounts", 1));
  // The late reply left the peer before the next call's, on the same connection.
  tell(*peer, "counts\tAbc\t2");
  KeptCall next;
  connection.call(next);
  EXPECT_EQ(late.reads, 0);
  EXPECT_EQ(next.reads, 1);
  EXPECT_EQ(next.count, 2u);
}

TEST(PrivateBusHarness, ABusThatCannotStartLeavesNoFolder) {
  const TemporaryDirectory tmp("quill_gauge-tmp-");
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ASSERT_EQ(setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  // A socket path longer than a Unix socket address holds: the bus cannot listen on it.
  EXPECT_THROW(PrivateBus bus(std::string(120, 'x')), std::runtime_error);
  if (old_tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the bus left its folder";
}

}  // namespace
}  // namespace quill_gauge::testing
