// The core's bus objects taken down in-process, on a private bus, after their worker has stopped.
#include <gtest/gtest.h>

#include "bus/address.hpp"
#include "bus/connection.hpp"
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
    // The loop ends under the wait for the next signal, as when sd-event fails.
    runtime.post([&runtime] { (void)sd_event_exit(runtime.event(), 1); });
    try {
      (void)service.get_counts_after(updates);
    } catch (const Error& error) {
      failure = error.what();
    }
    // The stream's end here must not throw: that would abort the process.
  }
  EXPECT_EQ(failure, "the bus worker stopped");
}

}  // namespace
}  // namespace quill_gauge::testing
