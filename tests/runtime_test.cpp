/*
 * Drives a runtime that runs steps on a worker thread, together with two pure functions that judge
 * bus errors and replies. A test hands a step to run(), which blocks until the step calls finish()
 * or throws, or until the worker's loop stops, and failure_of turns the outcome into text. Values
 * pass from step to test through locals captured by reference, which the test reads once run() has
 * returned. The last two tests need no runtime and walk tables of cases.
 */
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
  // Only Error is caught, so an exception of another type escapes and fails the test. An Error
  // with an empty message would look like success.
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
  // This step would finish by itself, so the failure can only come from the stopped worker, and
  // the flag shows that the step was not even begun.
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
                // Both calls run inside one step, so the plain finish() arrives second and must
                // not turn the recorded failure into a success.
                runtime.finish(std::make_exception_ptr(Error("first")));
                runtime.finish();
              });
            }),
            "first");
  // A step that failed leaves the worker usable, unlike a stopped loop: this one still runs and
  // delivers 8.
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
  // Declared outside the block because the destructors still write to it while the runtime is
  // being torn down.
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
      // Taken as the first action of the step, so a count of 2 means both objects were freed
      // before it began, not merely before run() returned.
      freed_before_step = frees.size();
      runtime.finish();
    });
    EXPECT_EQ(freed_before_step, 2u);
    // Freed at the end too, also after the loop has stopped.
    EXPECT_EQ(failure_of([&] { runtime.run([&] { (void)sd_event_exit(runtime.event(), 1); }); }),
              "the bus worker stopped");
    runtime.release(std::make_unique<Tracked>(frees));
  }
  // Three equal ids: two objects freed before the step and one released after the loop had
  // stopped, all on the worker's thread.
  EXPECT_EQ(frees, std::vector<std::thread::id>(3, worker));
}

TEST(Runtime, AWorkerOnlyMethodOffTheWorkerAborts) {
#ifndef QUILL_GAUGE_CHECK_THREADS
  GTEST_SKIP() << "only debug and sanitizer builds check threads";
#endif
  // This style runs the test binary afresh for the dying child instead of only forking, which
  // suits a process that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime;
        runtime.run([&] { runtime.finish(); });
        runtime.finish();
      },
      "a method of the bus worker was called on another thread");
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

TEST(ReplyFromCallee, OnlyTheCalledConnectionOrTheBusAnswers) {
  struct Case {
    const char* what;
    const char* destination;
    const char* sender;
    bool error;
    bool taken;
  };
  // A unique name must match as a whole, so ":1.50" does not pass for ":1.5". A well-known name
  // cannot be compared with the unique name of the sender, so there another sender is accepted.
  const std::vector<Case> cases = {
      {"the owner's reply", ":1.5", ":1.5", false, true},
      {"the owner's error", ":1.5", ":1.5", true, true},
      {"another peer's reply", ":1.5", ":1.7", false, false},
      {"another peer's error", ":1.5", ":1.7", true, false},
      {"a prefix of the owner", ":1.5", ":1.50", false, false},
      {"the bus's error for the owner", ":1.5", "org.freedesktop.DBus", true, true},
      {"a reply in the bus's name", ":1.5", "org.freedesktop.DBus", false, false},
      {"no sender", ":1.5", nullptr, false, false},
      {"the bus's own reply", "org.freedesktop.DBus", "org.freedesktop.DBus", false, true},
      {"a peer's reply for the bus", "org.freedesktop.DBus", ":1.7", false, false},
      {"any owner of a well-known name", "org.freedesktop.Notifications", ":1.7", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_reply_from_callee(c.destination, c.sender, c.error), c.taken) << c.what;
}

}  // namespace
}  // namespace quill_gauge
