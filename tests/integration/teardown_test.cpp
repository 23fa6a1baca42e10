// Taking down: the core's bus objects in-process, on a private bus, after their worker has stopped;
// and the tests' own private bus when it cannot start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "bus/address.hpp"
#include "bus/election_quill_gauger_proxy.hpp"
#include "bus/gauger_names.hpp"
#include "bus/runtime.hpp"
#include "error.hpp"
#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

TEST(Teardown, AStreamWhoseWorkerStoppedGoesWithoutThrowing) {
  PrivateBus bus;
  Runtime runtime;
  Connection connection(runtime, session_bus_address(bus.address().c_str(), nullptr, 0));
  ElectionQuillGaugerProxy service(connection);
  std::string failure;
  {
    CountsUpdatedStream updates = service.receive_counts_updated();
    // The loop ends, as when sd-event fails; the wait for the next signal then fails too.
    try {
      runtime.run([&] { (void)sd_event_exit(runtime.event(), 1); });
    } catch (const Error&) {
    }
    try {
      (void)service.get_counts_after(updates);
    } catch (const Error& error) {
      failure = error.what();
    }
    // The stream's end here must not throw: that would abort the process.
  }
  EXPECT_EQ(failure, "the bus worker stopped");
}

// A GetCounts whose reply only counts as read.
struct CountedCall final : MethodCall {
  explicit CountedCall(int& reads)
      : MethodCall(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS),
        reads(reads) {}
  void read_reply(sd_bus_message*) override { ++reads; }
  int& reads;
};

TEST(Teardown, AStepThatFailsAfterItsSendTakesNoLateReply) {
  PrivateBus bus;
  auto peer = bus.start_peer({"--gauger"});
  tell(*peer, "counts\tAbc\t1");
  tell(*peer, "delay\t200");
  Runtime runtime;
  Connection connection(runtime, session_bus_address(bus.address().c_str(), nullptr, 0));
  int late_reads = 0;
  CountedCall late(late_reads);
  EXPECT_THROW(connection.run([&] {
    connection.send(late);
    throw Error("failed after the send");
  }),
               Error);
  ASSERT_TRUE(wait_count(*peer, "replied\tGetCounts", 1));
  // The late reply left the peer before its answer to this Ping, on the same connection: the
  // worker has handled it by the time the Ping's step ends.
  connection.run([&] {
    const auto on_pong = [](sd_bus_message*, void* userdata, sd_bus_error*) {
      static_cast<Runtime*>(userdata)->finish();
      return 0;
    };
    if (const int r =
            sd_bus_call_method_async(connection.bus(), nullptr, gauger::NAME, "/",
                                     "org.freedesktop.DBus.Peer", "Ping", on_pong, &runtime, "");
        r < 0)
      throw Error("failed to ping the peer");
  });
  EXPECT_EQ(late_reads, 0);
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
