#include "bus/runtime.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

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
  // The loop ends under a step that nothing else would ever end.
  EXPECT_EQ(failure_of([&] { runtime.run([&] { (void)sd_event_exit(runtime.event(), 1); }); }),
            "the bus worker stopped");
  bool started = false;
  EXPECT_EQ(failure_of([&] {
              runtime.run([&] {
                started = true;
                runtime.finish();
              });
            }),
            "the bus worker stopped");
  EXPECT_FALSE(started);
}

TEST(Runtime, HandsBackValuesAndFailuresInOrder) {
  Runtime runtime;
  int value = 0;
  runtime.run([&] {
    value = 7;
    runtime.finish();
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure_of([&] { runtime.run([] { throw Error("no"); }); }), "no");
  // Only the first end of a step counts.
  EXPECT_EQ(failure_of([&] {
              runtime.run([&] {
                runtime.finish(std::make_exception_ptr(Error("first")));
                runtime.finish();
              });
            }),
            "first");
  runtime.run([&] {
    value = 8;
    runtime.finish();
  });
  EXPECT_EQ(value, 8);
}

// Counts the frees of released state, and on which thread each ran.
struct Tracked final : WorkerOwned {
  Tracked(std::vector<std::thread::id>& frees) : frees(frees) {}
  ~Tracked() override { frees.push_back(std::this_thread::get_id()); }
  std::vector<std::thread::id>& frees;
};

TEST(Runtime, FreesWhatIsReleasedOnTheWorkerBeforeTheNextStep) {
  std::vector<std::thread::id> frees;
  std::thread::id worker;
  {
    Runtime runtime;
    runtime.run([&] {
      worker = std::this_thread::get_id();
      runtime.finish();
    });
    runtime.release(std::make_unique<Tracked>(frees));
    runtime.release(std::make_unique<Tracked>(frees));
    size_t freed_before_step = 0;
    runtime.run([&] {
      freed_before_step = frees.size();
      runtime.finish();
    });
    EXPECT_EQ(freed_before_step, 2u);
    // Freed at the end too, also after the loop has stopped.
    EXPECT_EQ(failure_of([&] { runtime.run([&] { (void)sd_event_exit(runtime.event(), 1); }); }),
              "the bus worker stopped");
    runtime.release(std::make_unique<Tracked>(frees));
  }
  EXPECT_EQ(frees, std::vector<std::thread::id>(3, worker));
}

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

}  // namespace
}  // namespace quill_gauge
