// Taking down: the core's bus objects in-process, on a private bus, after their worker has stopped;
// and the tests' own private bus when it cannot start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "bus/address.hpp"
#include "bus/election_quill_gauger_proxy.hpp"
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
