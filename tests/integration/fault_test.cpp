// quill_gauge under faults of its surroundings: closed or non-blocking standard streams, a reader
// that goes away, a frozen or dying bus or service, huge replies and unusable addresses. Each case
// states its outcome: status, stream and text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "private_bus.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZED 1
#endif
#endif

namespace quill_gauge::testing {
namespace {

// AddressSanitizer's runtime takes the calls that a preloaded shim would make fail.
bool preload_is_ignored() {
#ifdef ADDRESS_SANITIZED
  return true;
#else
  return false;
#endif
}

class Faults : public ::testing::Test {
 protected:
  std::unique_ptr<Process> gauger(const std::string& counts) {
    auto peer = bus_.start_peer({"--gauger", "--monitor"});
    tell(*peer, counts);
    return peer;
  }

  Launch launch(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = bus_.env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return client_launch(args, env);
  }

  PrivateBus bus_;
};

TEST_F(Faults, AClosedStandardOutputIsAFailedWrite) {
  // "Abc : 1\n" is 8 bytes: a wake-up counter in place of stdout would take it as written.
  auto peer = gauger("counts\tAbc\t1");
  Launch closed = launch({});
  closed.in_child = [] { ::close(STDOUT_FILENO); };
  const Finished done = run(closed);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "Error: failed to write to standard output: Bad file descriptor\n");
}

// What the `closed` standard descriptors of process `pid` are when one is neither absent nor
// /dev/null: a socket, an anonymous inode (event loop, timer, wake-up) or a file in its place.
std::string closed_descriptors_taken(pid_t pid, std::initializer_list<int> closed) {
  std::string taken;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const int number : closed) {
    const std::string fd = std::to_string(number);
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(fds / fd, error);
    if (!error && target != "/dev/null") taken += fd + " -> " + target.string() + "\n";
  }
  return taken;
}

TEST_F(Faults, NoDescriptorOfOursTakesAClosedStandardStream) {
  auto peer = gauger("counts\tAbc\t1");
  Launch closed = launch({"--listen"});
  closed.in_child = [] {
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
  };
  Process client(closed);
  ASSERT_TRUE(client.wait_lines(1));
  wait_subscribed(*peer);
  // Every descriptor the program and its libraries open (event loop, timer, wake-up, bus socket)
  // exists by now.
  EXPECT_EQ(closed_descriptors_taken(client.pid(), {STDIN_FILENO, STDERR_FILENO}), "");
}

TEST_F(Faults, NoDescriptorOfTheServiceTakesAClosedStandardStream) {
  std::vector<std::string> env = bus_.env();
  env.push_back("XDG_DATA_HOME=" + (bus_.dir() / "data").string());
  Launch closed{.program = QUILL_GAUGED_BIN, .argv = {"quill_gauged"}, .env = env};
  closed.in_child = [] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
  };
  Process service(closed);
  // Its first line on stderr says it serves: its file watch and bus socket are open by then.
  ASSERT_TRUE(service.wait_stderr_lines(1));
  EXPECT_EQ(closed_descriptors_taken(service.pid(), {STDIN_FILENO, STDOUT_FILENO}), "");
}

TEST_F(Faults, ANonBlockingStandardOutputWithASlowReaderGetsWholeLines) {
  auto peer = gauger("many\t8000");
  Launch nonblocking = launch({});
  nonblocking.in_child = [] {
    (void)fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  };
  Process client(nonblocking);
  // The reader holds back until the pipe is full, so that the program meets a full pipe.
  const auto deadline = std::chrono::steady_clock::now() + budget(10s);
  while (client.unread_stdout() < 65536 && std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  ASSERT_GE(client.unread_stdout(), 65536u);
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(client.err(), "");
  const std::string& out = client.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), ':'), 8000);
}

TEST_F(Faults, AListenerEndsQuietlyWhenItsReaderGoesWhileIdle) {
  auto peer = gauger("counts\tAbc\t1");
  Process client(launch({"--listen"}));
  ASSERT_TRUE(client.wait_lines(1));
  wait_subscribed(*peer);
  client.close_stdout();
  EXPECT_EQ(client.wait(), 128 + SIGPIPE);
  EXPECT_EQ(client.err(), "");
  EXPECT_EQ(count_lines(peer->out(), "GetCounts\t"), 1u) << "no update was needed to see it";
}

TEST_F(Faults, AListenerEndsQuietlyWhenItsReaderGoesDuringAHangingCall) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // Makes the call of the next pass hang, and the line that the peer logs when it comes.
    std::string hang;
    std::string call;
  };
  const std::vector<Case> cases = {
      {"GetCounts", {"--listen"}, "delay\t60000", "GetCounts\t"},
      {"Notify", {"--listen", "--notify"}, "notify-delay\t60000", "Notify\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = bus_.start_peer({"--gauger", "--notifications", "--monitor"});
    tell(*peer, "counts\tAbc\t1");
    Process client(launch(c.args));
    ASSERT_TRUE(client.wait_lines(1));
    wait_subscribed(*peer);
    tell(*peer, c.hang);
    tell(*peer, "emit\t1");
    ASSERT_TRUE(wait_count(*peer, c.call, c.call == "GetCounts\t" ? 2 : 1));
    client.close_stdout();
    // Well before the call's timeout of 25 s.
    EXPECT_EQ(client.wait(), 128 + SIGPIPE);
    EXPECT_EQ(client.err(), "");
  }
}

TEST_F(Faults, ARunEndsQuietlyWhenItsReaderGoesDuringItsFirstCall) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"a one-shot", {}, {}},
      {"--list", {"--list"}, {}},
      {"a listener", {"--listen"}, {}},
      {"a listener with no time limit", {"--listen"}, {"SYSTEMD_BUS_TIMEOUT=infinity"}},
  };
  auto peer = gauger("counts\tAbc\t1");
  tell(*peer, "delay\t60000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t calls = count_lines(peer->out(), "GetCounts\t");
    Process client(launch(c.args, c.env));
    ASSERT_TRUE(wait_count(*peer, "GetCounts\t", calls + 1));
    client.close_stdout();
    // Well before the call's timeout of 25 s, or none.
    EXPECT_EQ(client.wait(), 128 + SIGPIPE);
    EXPECT_EQ(client.err(), "");
  }
}

TEST_F(Faults, AFrozenBusIsAFailureToConnect) {
  auto peer = gauger("counts\tAbc\t1");
  bus_.freeze();
  const Finished done = run(launch({}, {"SYSTEMD_BUS_TIMEOUT=300ms"}));
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "Error: failed to connect to the session bus at " + bus_.address() +
                          ": Connection timed out\n");
}

TEST_F(Faults, AFailedChangeOfWhatTheLoopWaitsForEndsTheRunWithTheLostConnection) {
  if (preload_is_ignored()) GTEST_SKIP() << "AddressSanitizer takes the calls before the shim";
  auto peer = gauger("counts\tAbc\t1");
  const std::string lost = "Error: lost the connection to the session bus\n";
  // sd-bus closes the connection when it cannot change what the loop waits for, and says so at
  // the loop's next turn. Where nothing else was to come before it, the step's time limit ends
  // the wait.
  const std::string timed_out = "Error: failed to connect to the session bus at " + bus_.address() +
                                ": Connection timed out\n";
  // They fall in the connect step, and the last in the call.
  for (const int n : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(n);
    // A sanitizer's runtime wants to be the first library; the preloaded one comes before it.
    const Finished done = run(launch(
        {}, {"LD_PRELOAD=" FAULT_SHIM_SO, "QUILL_GAUGE_TEST_FAIL_EPOLL_MOD=" + std::to_string(n),
             "ASAN_OPTIONS=verify_asan_link_order=0", "SYSTEMD_BUS_TIMEOUT=1s"}));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(done.err == lost || done.err == timed_out) << done.err;
  }
}

TEST_F(Faults, AnEventLoopThatStopsEndsTheRunWithItsError) {
  if (preload_is_ignored()) GTEST_SKIP() << "AddressSanitizer takes the calls before the shim";
  auto peer = gauger("counts\tAbc\t1");
  // The waits for the connection and for the first reply.
  for (const int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    const Finished done = run(launch(
        {}, {"LD_PRELOAD=" FAULT_SHIM_SO, "QUILL_GAUGE_TEST_FAIL_EPOLL_WAIT=" + std::to_string(n),
             "ASAN_OPTIONS=verify_asan_link_order=0"}));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "Error: the bus worker stopped: Cannot allocate memory\n");
  }
}

TEST_F(Faults, AFailedHandOffBetweenTheThreadsEndsTheRunWithItsError) {
  if (preload_is_ignored()) GTEST_SKIP() << "AddressSanitizer takes the calls before the shim";
  auto peer = gauger("counts\tAbc\t1");
  struct Case {
    // Which use of the two threads' descriptors fails: the main thread's wake of the worker,
    // the worker's hand-back, or the main thread's wait for it.
    const char* fault;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"wake:1", "Error: failed to wake the bus worker: Input/output error\n"},
      {"write:1", "Error: failed to hand a step back from the bus worker: Input/output error\n"},
      {"read:1", "Error: failed to wait for the bus worker: Input/output error\n"},
      {"read:2", "Error: failed to wait for the bus worker: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const Finished done = run(launch(
        {}, {"LD_PRELOAD=" FAULT_SHIM_SO, std::string("QUILL_GAUGE_TEST_FAIL_EVENTFD=") + c.fault,
             "ASAN_OPTIONS=verify_asan_link_order=0"}));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, c.err);
  }
}

TEST_F(Faults, AFailedWaitForTheWorkerDuringANotificationEndsTheRun) {
  if (preload_is_ignored()) GTEST_SKIP() << "AddressSanitizer takes the calls before the shim";
  auto peer = bus_.start_peer({"--gauger", "--monitor", "--notifications"});
  tell(*peer, "counts\tAbc\t1");
  // The worker's start and two steps before the first line (connect, GetCounts), the watch of
  // the service, the update's GetCounts, then the notification's: the watch of its service,
  // GetCapabilities, and Notify, the eighth.
  Process client(launch({"--listen", "--notify"},
                        {"LD_PRELOAD=" FAULT_SHIM_SO, "QUILL_GAUGE_TEST_FAIL_EVENTFD=read:8",
                         "ASAN_OPTIONS=verify_asan_link_order=0"}));
  ASSERT_TRUE(client.wait_lines(1)) << client.err();
  wait_subscribed(*peer);
  tell(*peer, "emit\t1");
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.out(), "Abc : 1\n");
  EXPECT_EQ(client.err(), "Error: failed to wait for the bus worker: Input/output error\n");
}

TEST_F(Faults, TheServiceKilledDuringACallFailsTheCall) {
  auto peer = gauger("counts\tAbc\t1");
  tell(*peer, "delay\t60000");
  Process client(launch({}));
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 1));
  peer->kill(SIGKILL);
  EXPECT_EQ(client.wait(), 1);
  EXPECT_EQ(client.out(), "");
  EXPECT_TRUE(client.err().starts_with(
      "Error: failed to call GetCounts: org.freedesktop.DBus.Error.NoReply: "))
      << client.err();
}

TEST_F(Faults, AReplyAfterTheCallTimeoutFailsTheCall) {
  auto peer = gauger("counts\tAbc\t1");
  tell(*peer, "delay\t5000");
  const Finished done = run(launch({}, {"SYSTEMD_BUS_TIMEOUT=300ms"}));
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_TRUE(
      done.err.starts_with("Error: failed to call GetCounts: org.freedesktop.DBus.Error.NoReply: "))
      << done.err;
}

TEST_F(Faults, AReplyOfAMillionCandidatesIsOneSortedLine) {
  auto peer = gauger("many\t1000000");
  const Finished done = run(launch({"--short"}), budget(60s));
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 1);
  // Short names are all "Candidate"; the counts must come smallest first.
  uint64_t previous = 0;
  size_t entries = 0;
  for (size_t at = done.out.find(" : "); at != std::string::npos;
       at = done.out.find(" : ", at + 3)) {
    const uint64_t count = std::strtoull(done.out.c_str() + at + 3, nullptr, 10);
    ASSERT_LE(previous, count) << "entry " << entries;
    previous = count;
    ++entries;
  }
  EXPECT_EQ(entries, 1000000u);
}

TEST_F(Faults, NoMemoryForAReplyEndsTheRunWithTheLostConnection) {
  // A sanitizer's shadow memory alone takes more address space than the limit leaves.
  if (QUILL_GAUGE_SANITIZED)
    GTEST_SKIP() << "an address-space limit leaves no room for a sanitizer";
  auto peer = gauger("many\t1000000");
  Launch limited = launch({});
  // Room for the program, not for the reply of about 27 MB that sd-bus reads whole.
  limited.in_child = [] {
    const rlimit limit = {.rlim_cur = 40'000 * 1024, .rlim_max = 40'000 * 1024};
    (void)setrlimit(RLIMIT_AS, &limit);
  };
  const Finished done = run(limited, budget(60s));
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  // sd-bus closes the connection on a message that it cannot read, and logs why at debug level.
  EXPECT_EQ(done.err, "Error: lost the connection to the session bus\n");
}

// A bus of one connection that authenticates its client, answers Hello and GetCounts, and hangs up
// at the first call of `member`, unanswered; with none, right after answering Hello, so that the
// client sees the connection made and lost in the same moment.
class HangingUpBus {
 public:
  explicit HangingUpBus(std::string member = "")
      : member_(std::move(member)),
        path_(std::filesystem::temp_directory_path() /
              ("quill_gauge-hangup-" + std::to_string(getpid()))) {
    std::filesystem::remove(path_);
    sockaddr_un address = {.sun_family = AF_UNIX};
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening_ < 0 || bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(listening_, 1))
      throw std::runtime_error("cannot listen on " + path_.string());
    server_ = std::thread([this] { serve(); });
  }
  ~HangingUpBus() {
    ::shutdown(listening_, SHUT_RDWR);
    server_.join();
    ::close(listening_);
    std::filesystem::remove(path_);
  }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  void serve() {
    const int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    sd_bus* bus = nullptr;
    sd_id128_t id;
    if (sd_bus_new(&bus) < 0 || sd_id128_randomize(&id) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
        sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      ::close(fd);
      return;
    }
    for (bool done = false; !done;) {
      sd_bus_message* message = nullptr;
      const int r = sd_bus_process(bus, &message);
      if (r < 0) break;
      const std::string member = message != nullptr && sd_bus_message_get_member(message) != nullptr
                                     ? sd_bus_message_get_member(message)
                                     : "";
      if (!member.empty() && member == member_) {
        done = true;
      } else if (member == "Hello") {
        (void)sd_bus_reply_method_return(message, "s", ":1.1");
        done = member_.empty();
      } else if (member == "GetCounts") {
        (void)sd_bus_reply_method_return(message, "a{su}", 1, "Abc", 1u);
      }
      sd_bus_message_unref(message);
      if (r == 0 && sd_bus_wait(bus, 10'000'000) < 0) break;
    }
    (void)sd_bus_flush(bus);
    sd_bus_close_unref(bus);
  }

  std::string member_;
  std::filesystem::path path_;
  int listening_ = -1;
  std::thread server_;
};

TEST(HangUpAfterHello, IsTheLostConnection) {
  const HangingUpBus bus;
  const Finished done =
      run(client_launch({}, clean_env({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()})));
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "Error: lost the connection to the session bus\n");
}

TEST(HangUpDuringTheSubscription, IsTheLostConnectionAfterTheFirstLine) {
  // sd-bus fails the matches still waiting for their answer before it says that the connection
  // is gone: that is no refused match.
  const HangingUpBus bus("AddMatch");
  const Finished done =
      run(client_launch({"--listen"}, clean_env({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()})));
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "Abc : 1\n");
  EXPECT_EQ(done.err, "Error: lost the connection to the session bus\n");
}

TEST(UnusableAddress, IsAFailureToConnectNamingTheAddress) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quill_gauge-file-" + std::to_string(getpid()));
  std::ofstream(file) << "not a socket\n";
  struct Case {
    std::string address;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"unix:path", "Invalid argument"},
      {"garbage", "Connection refused"},
      {"unix:path=" + file.string(), "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Finished done =
        run(client_launch({}, clean_env({"DBUS_SESSION_BUS_ADDRESS=" + c.address})));
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "Error: failed to connect to the session bus at " + c.address + ": " +
                            c.cause + "\n");
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace quill_gauge::testing
