// The built program run as a subprocess, for what only the process shows: streams, statuses and
// the behaviour on closed or full outputs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <stdexcept>

#include "process.hpp"

namespace quill_gauge::testing {
namespace {

Launch program(std::vector<std::string> args, std::string argv0 = QUILL_GAUGE_BIN) {
  args.insert(args.begin(), std::move(argv0));
  // No bus is reachable: whatever gets past parsing fails, which none of these cases may do.
  return {.program = QUILL_GAUGE_BIN,
          .argv = std::move(args),
          .env = clean_env({"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"})};
}

TEST(Program, HelpAndVersionGoToStdoutWithStatus0) {
  for (const char* option : {"--help", "-h", "-V", "--version"}) {
    SCOPED_TRACE(option);
    const Finished done = run(program({option}));
    EXPECT_EQ(done.status, 0);
    EXPECT_TRUE(done.out.starts_with("quill_gauge " QUILL_GAUGE_VERSION "\n"));
    EXPECT_EQ(done.err, "");
  }
  EXPECT_EQ(run(program({"-V"})).out, "quill_gauge " QUILL_GAUGE_VERSION "\n");
}

TEST(Program, UsageErrorsGoToStderrWithStatus2) {
  const Finished done = run(program({"--names", "alice", "bob"}, "/usr/local/bin/qg"));
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err,
            "error: Found argument 'bob' which wasn't expected, or isn't valid in this context\n"
            "\nUSAGE:\n    qg [OPTIONS]\n\nFor more information try --help\n");
}

TEST(Program, StartsWithoutAnyArgumentVector) {
  Launch launch = program({"--bogus"});
  launch.argv.clear();
  const Finished done = run(launch);
  // No arguments at all: parsing succeeds and the run goes on to the unreachable bus.
  EXPECT_EQ(done.status, 1);
  EXPECT_TRUE(done.err.starts_with("Error: failed to connect to the session bus")) << done.err;
}

TEST(Program, HelpIntoAClosedPipeOrAFullDiskKeepsItsStatus) {
  Launch full = program({"--help"});
  full.stdout_path = "/dev/full";
  EXPECT_EQ(run(full).status, 0);

  for (const auto& [option, status] : {std::pair{"--help", 0}, {"-V", 0}, {"--bogus", 2}}) {
    SCOPED_TRACE(option);
    Launch gone = program({option});
    gone.stdout_reader_gone = true;
    EXPECT_EQ(run(gone).status, status);
  }
}

// The harness itself: a child that cannot start the program ends before it writes anywhere, and
// the runner says why, with the child already reaped.
TEST(Harness, SaysWhyAChildCannotStartAndLeavesNoChild) {
  struct Case {
    const char* what;
    Launch launch;
    std::string error;
  };
  Launch missing = program({"--help"});
  missing.program = "/nonexistent/quill_gauge";
  Launch unopened = program({"--help"});
  unopened.stdout_path = "/nonexistent/out";
  Launch throwing = program({"--help"});
  throwing.in_child = [] { throw std::runtime_error("no"); };
  const Case cases[] = {
      {"no program", missing,
       "failed to execute /nonexistent/quill_gauge: No such file or directory"},
      {"no output file", unopened,
       "failed to open /nonexistent/out as the child's standard output: No such file or directory"},
      {"a throwing preparation", throwing, "failed to prepare the child: an exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      run(c.launch);
      ADD_FAILURE() << "the child started";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.error);
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left";
  }
}

}  // namespace
}  // namespace quill_gauge::testing
