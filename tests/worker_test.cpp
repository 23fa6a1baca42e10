#include "bus/worker.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/call.hpp"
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

TEST(Worker, AWorkerWhoseLoopStopsFailsTheWaitAndEveryLaterOne) {
  Worker worker;
  // The loop ends under a step that nothing else would ever end.
  EXPECT_EQ(failure_of([&] { worker.run([&](Step&) { (void)sd_event_exit(worker.event(), 1); }); }),
            "the bus worker stopped");
  bool started = false;
  EXPECT_EQ(failure_of([&] {
              worker.run([&](Step& step) {
                started = true;
                step.end();
              });
            }),
            "the bus worker stopped");
  EXPECT_FALSE(started);
}

TEST(Worker, HandsBackValuesAndFailuresInOrder) {
  Worker worker;
  int value = 0;
  worker.run([&](Step& step) {
    value = 7;
    step.end();
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(failure_of([&] { worker.run([](Step&) { throw Error("no"); }); }), "no");
  // A throw after the step has ended changes nothing of it.
  EXPECT_EQ(failure_of([&] {
              worker.run([&](Step& step) {
                step.end(std::make_exception_ptr(Error("first")));
                throw Error("second");
              });
            }),
            "first");
  worker.run([&](Step& step) {
    value = 8;
    step.end();
  });
  EXPECT_EQ(value, 8);
}

// What waits for a step, as a call's reply does: it keeps the step until it is let go.
struct Waiting final : StepHolder {
  void let_go() noexcept override { step = nullptr; }
  Step* step = nullptr;
};

TEST(Worker, AStepThatThrowsAfterItWaitsForSomethingLetsGoOfIt) {
  Worker worker;
  Waiting reply;
  // The step waits, as after the send of a call, then fails.
  EXPECT_EQ(failure_of([&] {
              worker.run([&](Step& step) {
                step.hold(reply);
                reply.step = &step;
                throw Error("failed after the send");
              });
            }),
            "failed after the send");
  // A late reply finds no step to end: that one's frame is gone.
  bool let_go = false;
  worker.run([&](Step& step) {
    let_go = reply.step == nullptr;
    step.end();
  });
  EXPECT_TRUE(let_go);
}

// Counts the frees of released state, and on which thread each ran.
struct Tracked final : WorkerOwned {
  Tracked(std::vector<std::thread::id>& frees) : frees(frees) {}
  ~Tracked() override { frees.push_back(std::this_thread::get_id()); }
  std::vector<std::thread::id>& frees;
};

TEST(Worker, FreesWhatIsReleasedOnTheWorkerBeforeTheNextStep) {
  std::vector<std::thread::id> frees;
  std::thread::id worker_id;
  {
    Worker worker;
    worker.run([&](Step& step) {
      worker_id = std::this_thread::get_id();
      step.end();
    });
    worker.release(std::make_unique<Tracked>(frees));
    worker.release(std::make_unique<Tracked>(frees));
    size_t freed_before_step = 0;
    worker.run([&](Step& step) {
      freed_before_step = frees.size();
      step.end();
    });
    EXPECT_EQ(freed_before_step, 2u);
    EXPECT_EQ(frees, std::vector<std::thread::id>(2, worker_id));
    // Once the loop has stopped, the worker is gone: what is released later goes at the end.
    EXPECT_EQ(
        failure_of([&] { worker.run([&](Step&) { (void)sd_event_exit(worker.event(), 1); }); }),
        "the bus worker stopped");
    worker.release(std::make_unique<Tracked>(frees));
    EXPECT_EQ(failure_of([&] { worker.run([](Step& step) { step.end(); }); }),
              "the bus worker stopped");
  }
  EXPECT_EQ(frees.size(), 3u);
}

TEST(Worker, MisusesOfAStepAbort) {
#ifndef QUILL_GAUGE_CHECK_THREADS
  GTEST_SKIP() << "only debug and sanitizer builds check threads";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Worker worker;
        (void)worker.event();
      },
      "a method of the bus worker was called on another thread");
  EXPECT_DEATH(
      {
        Worker worker;
        worker.run([&](Step& step) {
          step.end();
          step.end();
        });
      },
      "a step of the bus worker was ended twice");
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
