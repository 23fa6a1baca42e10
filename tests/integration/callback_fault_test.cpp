// No memory inside a callback of the bus, in-process on a private bus: the failure becomes the
// step's, or the connection's, and never unwinds through the C frames of sd-bus and sd-event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <string>

#include "bus/address.hpp"
#include "bus/bus.hpp"
#include "bus/gauger_names.hpp"
#include "error.hpp"
#include "failing_new.hpp"
#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

constexpr size_t LARGE = size_t{1} << 20;

// A GetCounts whose reply is read into a buffer of LARGE bytes, on the thread that it notes.
struct BufferedCall final : Call {
  BufferedCall() : Call(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS) {}
  void take(sd_bus_message*) override {
    thread = gettid();
    buffer.assign(LARGE, 'x');
  }
  std::string buffer;
  pid_t thread = 0;
};

class CallbackFaults : public ::testing::Test {
 protected:
  CallbackFaults() {
    tell(*peer_, "counts\tAbc\t1");
    connection_.connect(session_bus_address(bus_.address().c_str(), nullptr, 0));
    // The worker's thread, where the replies are read.
    BufferedCall first;
    connection_.call(first);
    worker_thread_ = first.thread;
  }

  PrivateBus bus_;
  std::unique_ptr<Process> peer_ = bus_.start_peer({"--gauger"});
  Bus connection_;
  pid_t worker_thread_ = 0;
};

TEST_F(CallbackFaults, NoMemoryForReadingAReplyFailsItsCallAndTheConnectionGoesOn) {
  BufferedCall first;
  fail_next_allocation(worker_thread_, LARGE);
  EXPECT_THROW(connection_.call(first), std::bad_alloc);
  BufferedCall second;
  connection_.call(second);
  EXPECT_EQ(second.buffer.size(), LARGE);
}

TEST_F(CallbackFaults, NoMemoryInTheTimerOfACallEndsTheConnectionWithIt) {
  tell(*peer_, "delay\t60000");
  BufferedCall call;
  call.deadline = deadline_after(monotonic_now(), 50000);
  // The timeout's diagnostic is the first allocation that long on the worker.
  fail_next_allocation(worker_thread_, sizeof "failed to call GetCounts: org.freedesktop");
  EXPECT_THROW(connection_.call(call), std::bad_alloc);
  // Nothing more is had of a connection that has failed so.
  BufferedCall next;
  EXPECT_THROW(connection_.call(next), std::bad_alloc);
}

}  // namespace
}  // namespace quill_gauge::testing
