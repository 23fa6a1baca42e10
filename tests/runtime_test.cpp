#include "bus/runtime.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace quill_gauge {
namespace {

// What `f` threw as the general error, or "" when it returned.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

TEST(Runtime, AWorkerWhoseLoopStopsFailsTheWaitAndEveryLaterOne) {
  Runtime runtime;
  // The loop ends under a wait that nothing else would ever fulfil.
  EXPECT_EQ(
      failure_of([&] {
        runtime.await<void>([&](Completion<void>*) { (void)sd_event_exit(runtime.event(), 1); });
      }),
      "the bus worker stopped");
  EXPECT_EQ(failure_of([&] { runtime.call([] { return 1; }); }), "the bus worker stopped");
}

TEST(Runtime, HandsBackValuesAndFailuresInOrder) {
  Runtime runtime;
  EXPECT_EQ(runtime.call([] { return 7; }), 7);
  EXPECT_EQ(failure_of([&] { runtime.call([]() -> int { throw Error("no"); }); }), "no");
  EXPECT_EQ(runtime.call([] { return 8; }), 8);
}

}  // namespace
}  // namespace quill_gauge
