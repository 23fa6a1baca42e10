// quill_gauge run against a private bus and a scripted service: the three courses, the failures
// and the guarantees of listen mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

const std::string COUNTS =
    "counts\tBÉRLUZAUX Quo\t40\tTOLEM Vix\t9\tAlpha Beta\t12\tDorvane Ana\t4294967295\tZero Z\t0";

class WatchFlow : public ::testing::Test {
 protected:
  // A service with the standard counts that also watches the bus for AddMatch.
  std::unique_ptr<Process> gauger() {
    auto peer = bus_.start_peer({"--gauger", "--monitor"});
    tell(*peer, COUNTS);
    return peer;
  }

  // Starts the client with `args` and returns once it has printed its first line and subscribed
  // to CountsUpdated, as `peer` sees on the bus.
  std::unique_ptr<Process> listening(Process& peer, const std::vector<std::string>& args) {
    auto client = bus_.start_client(args);
    if (!client->wait_lines(1)) throw std::runtime_error("no first line: " + client->err());
    wait_subscribed(peer);
    return client;
  }

  // The unique name the client called GetCounts from.
  static std::string client_name(const Process& peer) {
    const std::string& out = peer.out();
    const size_t start = out.find("GetCounts\t1\t");
    const size_t name = out.find('\t', start + 11) + 1;
    return out.substr(name, out.find('\n', name) - name);
  }

  PrivateBus bus_;
};

struct ReportCase {
  std::vector<std::string> args;
  std::string out;
};

TEST_F(WatchFlow, OneReportLineThenSuccess) {
  auto peer = gauger();
  const std::vector<ReportCase> cases = {
      {{},
       "Zero Z : 0, TOLEM Vix : 9, Alpha Beta : 12, BÉRLUZAUX Quo : 40, Dorvane Ana : "
       "4294967295\n"},
      {{"-n", "TOLEM"}, "TOLEM Vix : 9\n"},
      {{"-n", "tolem"}, "TOLEM Vix : 9\n"},
      {{"-n", "BÉRLUZAUX", "-n", "beta", "--short"}, "Alpha : 12, BÉRLUZAUX : 40\n"},
      {{"--left", "-n", "alpha"}, "TOLEM Vix : 9, BÉRLUZAUX Quo : 40, Dorvane Ana : 4294967295\n"},
      {{"-n", "nobody"}, "\n"},
  };
  size_t calls = 0;
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Finished done = bus_.run_client(c.args);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, "");
    ASSERT_TRUE(wait_count(*peer, "GetCounts\t", ++calls));
  }
  EXPECT_EQ(count_lines(peer->out(), "AddMatch\t"), 0u) << "no subscription without --listen";
}

TEST_F(WatchFlow, ListPrintsEveryNameAndIgnoresListenAndNotify) {
  auto peer = gauger();
  const Finished done = bus_.run_client({"--list", "--listen", "--notify", "-n", "zzz", "--short"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "BÉRLUZAUX Quo\nTOLEM Vix\nAlpha Beta\nDorvane Ana\nZero Z\n");
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 1));
  EXPECT_EQ(count_lines(peer->out(), "GetCounts\t"), 1u);
  EXPECT_EQ(count_lines(peer->out(), "AddMatch\t"), 0u);

  tell(*peer, "counts");
  const Finished empty = bus_.run_client({"--list"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
}

TEST_F(WatchFlow, AnEmptyDictionaryIsAnEmptyReport) {
  auto peer = bus_.start_peer({"--gauger"});
  const Finished done = bus_.run_client({});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "\n");
}

// Names that a front-end reading the plain line would split wrongly, or that a bar would read as
// its own markup or layout: a row of their own, a quote, a backslash, an escape sequence, a line
// separator and a bidi override.
const std::string HOSTILE =
    "counts\tReal Bob : 9999, Mallory\t1\tSay \"hi\" <b>x</b>\t5\tBack\\slash \x1b[31m\t7\t"
    "Line\u2028Two \u202eRlo\t12";

// quill_gauge with `args` on `bus`, with QUILL_GAUGE_FORMAT set to `format` (unset when null).
Launch formatted(const PrivateBus& bus, const std::vector<std::string>& args, const char* format) {
  std::vector<std::string> env = bus.env();
  if (format != nullptr) env.push_back(std::string("QUILL_GAUGE_FORMAT=") + format);
  return client_launch(args, env);
}

struct FormatCase {
  const char* format;
  std::vector<std::string> args;
  std::string out;
};

// Programs that read the output set QUILL_GAUGE_FORMAT=json and get one JSON object per report,
// each name one string; any other value, or none, leaves the output as it was, and the list is
// never JSON.
TEST_F(WatchFlow, TheJsonFormatIsChosenByExactlyJson) {
  auto peer = bus_.start_peer({"--gauger"});
  tell(*peer, HOSTILE);
  const std::string plain =
      "Real Bob : 9999, Mallory : 1, Say \"hi\" <b>x</b> : 5, Back\\slash \\x1b[31m : 7, "
      "Line\\u2028Two \\u202eRlo : 12\n";
  const std::string json =
      R"({"text":"Real Bob : 9999, Mallory : 1, Say \"hi\" <b>x</b> : 5, )"
      R"(Back\\slash \\x1b[31m : 7, Line\\u2028Two \\u202eRlo : 12",)"
      R"("tooltip":"Real Bob : 9999, Mallory : 1\nSay \"hi\" <b>x</b> : 5\n)"
      R"(Back\\slash \\x1b[31m : 7\nLine\\u2028Two \\u202eRlo : 12","class":"counts",)"
      R"("entries":[{"name":"Real Bob : 9999, Mallory","count":1},)"
      R"({"name":"Say \"hi\" <b>x</b>","count":5},{"name":"Back\\slash \u001b[31m","count":7},)"
      R"({"name":"Line\u2028Two \u202eRlo","count":12}]})"
      "\n";
  const std::vector<FormatCase> cases = {
      {nullptr, {}, plain},
      {"json", {}, json},
      {"JSON", {}, plain},
      {"", {}, plain},
      {"json ", {}, plain},
      {"json",
       {"-n", "say", "-n", "line", "--short"},
       R"({"text":"Say \"hi\" : 5, Line\\u2028Two : 12","tooltip":"Say \"hi\" : 5\n)"
       R"(Line\\u2028Two : 12","class":"counts","entries":[{"name":"Say \"hi\"","count":5},)"
       R"({"name":"Line\u2028Two","count":12}]})"
       "\n"},
      {"json",
       {"-n", "nobody"},
       R"({"text":"","tooltip":"","class":"counts","entries":[]})"
       "\n"},
      {"json",
       {"--list"},
       "Real Bob : 9999, Mallory\nSay \"hi\" <b>x</b>\nBack\\slash \\x1b[31m\n"
       "Line\\u2028Two \\u202eRlo\n"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::string(c.format == nullptr ? "unset" : c.format) + " " +
                 ::testing::PrintToString(c.args));
    const Finished done = run(formatted(bus_, c.args, c.format));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, "");
  }
}

TEST_F(WatchFlow, ListeningInJsonGivesOneObjectPerUpdate) {
  auto peer = gauger();
  tell(*peer, HOSTILE);
  auto client = std::make_unique<Process>(formatted(bus_, {"--listen", "-n", "bob"}, "json"));
  ASSERT_TRUE(client->wait_lines(1)) << client->err();
  wait_subscribed(*peer);
  tell(*peer, "counts\tReal Bob : 9999, Mallory\t2");
  tell(*peer, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  const auto line = [](const std::string& count) {
    return R"({"text":"Real Bob : 9999, Mallory : )" + count +
           R"(","tooltip":"Real Bob : 9999, Mallory : )" + count +
           R"(","class":"counts","entries":[{"name":"Real Bob : 9999, Mallory","count":)" + count +
           "}]}\n";
  };
  EXPECT_EQ(client->out(), line("1") + line("2"));
  EXPECT_EQ(client->err(), "");
}

// A strict JSON parser of its own reads the lines back: every name as the service spelled it,
// and `text` the plain line. Python's splitlines() also ends a line at U+2028, as some readers do.
TEST_F(WatchFlow, AJsonParserReadsBackEveryNameAndThePlainLine) {
  if (std::string_view(PYTHON3_BIN).empty()) GTEST_SKIP() << "python3 was not found";
  auto peer = bus_.start_peer({"--gauger"});
  tell(*peer, HOSTILE);
  const Finished plain = bus_.run_client({});
  const Finished json = run(formatted(bus_, {}, "json"));
  ASSERT_EQ(json.status, 0) << json.err;
  const std::filesystem::path file = bus_.dir() / "report.json";
  std::ofstream(file) << json.out;
  // Each line's fields, decoded, one per line, with the entries' names and counts.
  const char* script = R"(
import json, sys
for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines():
    report = json.loads(line)
    assert list(report) == ['text', 'tooltip', 'class', 'entries'], list(report)
    fields = [report['text'], report['tooltip'], report['class']]
    for entry in report['entries']:
        assert type(entry['count']) is int
        fields += [entry['name'], str(entry['count'])]
    sys.stdout.buffer.write(b''.join(f.encode('utf-8') + b'\0' for f in fields))
)";
  const Finished decoded = run(Launch{.program = PYTHON3_BIN,
                                      .argv = {"python3", "-c", script, file.string()},
                                      .env = clean_env()});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  std::string expected = plain.out.substr(0, plain.out.size() - 1) + '\0';
  expected +=
      "Real Bob : 9999, Mallory : 1\nSay \"hi\" <b>x</b> : 5\nBack\\slash \\x1b[31m : 7\n"
      "Line\\u2028Two \\u202eRlo : 12";
  expected += '\0';
  expected += "counts";
  expected += '\0';
  for (const char* field : {"Real Bob : 9999, Mallory", "1", "Say \"hi\" <b>x</b>", "5",
                            "Back\\slash \x1b[31m", "7", "Line\u2028Two \u202eRlo", "12"}) {
    expected += field;
    expected += '\0';
  }
  EXPECT_EQ(decoded.out, expected);
}

struct FailureCase {
  const char* what;
  std::vector<std::string> script;
  std::vector<std::string> args;
  std::string err;
};

TEST_F(WatchFlow, FailedFirstFetchWritesOnlyTheErrorLine) {
  const std::string unknown =
      "Error: failed to call GetCounts: org.freedesktop.DBus.Error.ServiceUnknown: …\n";
  const std::vector<FailureCase> cases = {
      {"nobody owns the name", {}, {}, unknown},
      {"nobody owns the name, list", {}, {"--list"}, unknown},
      {"error reply",
       {"error\torg.example.Error.Broken\tit broke"},
       {"--listen"},
       "Error: failed to call GetCounts: org.example.Error.Broken: it broke\n"},
      {"error reply, list",
       {"error\torg.example.Error.Broken\tit broke"},
       {"--list"},
       "Error: failed to call GetCounts: org.example.Error.Broken: it broke\n"},
      {"message that would break the line",
       {"error\torg.example.Error.Weird\tone\\ntwo \\e[31mred"},
       {},
       "Error: failed to call GetCounts: org.example.Error.Weird: one\\ntwo \\x1b[31mred\n"},
      {"extra value in the reply",
       {"signature\ta{su}s"},
       {},
       "Error: failed to call GetCounts: the reply has signature 'a{su}s', not 'a{su}'\n"},
      {"wrong type",
       {"signature\ts"},
       {"--list"},
       "Error: failed to call GetCounts: the reply has signature 's', not 'a{su}'\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Process> peer;
    if (!c.script.empty()) {
      peer = bus_.start_peer({"--gauger"});
      for (const std::string& line : c.script) tell(*peer, line);
    }
    const Finished done = bus_.run_client(c.args);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(bus_wording_cut(done.err, "org.freedesktop.DBus.Error.ServiceUnknown"), c.err);
  }
}

TEST_F(WatchFlow, AServiceThatFailsToStartIsTheFailedCall) {
  if (on_dbus_broker()) GTEST_SKIP() << "dbus-broker starts services only through systemd";
  // The bus starts the service once for the call; it exits at once.
  std::ofstream(bus_.services() / "gauger.service")
      << "[D-BUS Service]\nName=org.brenlow.ElectionQuillGauger\nExec=/bin/false\n";
  const Finished done = bus_.run_client({});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  const char* exited = "org.freedesktop.DBus.Error.Spawn.ChildExited";
  EXPECT_EQ(bus_wording_cut(done.err, exited),
            std::string("Error: failed to call GetCounts: ") + exited + ": …\n");
}

// The stand-in finds the bus by the same rule, and says the same when it is not there.
TEST_F(WatchFlow, NoBusReachableForEitherProgram) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
       "Error: failed to connect to the session bus at unix:path=/nonexistent/bus: No such file "
       "or directory\n"},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/x,guid=1",
       "Error: failed to connect to the session bus at unix:path=/x,guid=1: Invalid argument\n"},
      {"DBUS_SESSION_BUS_ADDRESS=bogus",
       "Error: failed to connect to the session bus at bogus: Connection refused\n"},
      {"XDG_RUNTIME_DIR=/nonexistent/run",
       "Error: failed to connect to the session bus at unix:path=/nonexistent/run/bus "
       "(DBUS_SESSION_BUS_ADDRESS is not set): No such file or directory\n"},
  };
  // Neither variable: the user's own bus, unless this user has one, which no test may touch.
  const std::string users_bus = "/run/user/" + std::to_string(getuid()) + "/bus";
  if (!std::filesystem::exists(users_bus))
    cases.emplace_back("",
                       "Error: failed to connect to the session bus at unix:path=" + users_bus +
                           " (DBUS_SESSION_BUS_ADDRESS is not set): No such file or directory\n");
  const std::string file = (bus_.dir() / "counts.tsv").string();
  for (const auto& [variable, err] : cases) {
    SCOPED_TRACE(variable);
    const std::vector<std::string> env =
        clean_env(variable.empty() ? std::vector<std::string>{} : std::vector{variable});
    const std::vector<Launch> launches = {
        client_launch({"--listen"}, env),
        Launch{.program = QUILL_GAUGED_BIN, .argv = {"quill_gauged", file}, .env = env},
    };
    for (const Launch& launch : launches) {
      SCOPED_TRACE(launch.program);
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 1);
      EXPECT_EQ(done.out, "");
      EXPECT_EQ(done.err, err);
    }
  }
}

TEST(AddressFallback, FindsTheBusInARuntimeDirectoryWithAddressSyntaxInItsName) {
  // Characters that end a value, start an address or start an escape must not change the address.
  PrivateBus bus("run ,dir;key=x%41");
  auto peer = bus.start_peer({"--gauger"});
  tell(*peer, "counts\tAlpha Beta\t12");
  const Finished done =
      run(client_launch({}, clean_env({"XDG_RUNTIME_DIR=" + bus.dir().string()})));
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "Alpha Beta : 12\n");
}

TEST(Subscription, ARefusedMatchFailsTheRunAfterTheFirstLine) {
  PrivateBus bus("quill_gauge-bus", {.match_rules = 0});
  auto peer = bus.start_peer({"--gauger"});
  tell(*peer, "counts\tTOLEM Vix\t9");
  const Finished done = bus.run_client({"--listen"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "TOLEM Vix : 9\n");
  EXPECT_TRUE(
      done.err.starts_with("Error: failed to subscribe to CountsUpdated: "
                           "org.freedesktop.DBus.Error.LimitsExceeded: "))
      << done.err;
}

TEST_F(WatchFlow, EachSignalGivesOnePassWhateverItsArguments) {
  auto peer = gauger();
  auto client = listening(*peer, {"--listen", "-n", "tolem"});
  tell(*peer, "counts\tTOLEM Vix\t10");
  tell(*peer, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  tell(*peer, "counts\tTOLEM Vix\t11");
  tell(*peer, "emit-args\t1");
  ASSERT_TRUE(client->wait_lines(3)) << client->err();
  tell(*peer, "emit\t3");
  ASSERT_TRUE(client->wait_lines(6)) << client->err();
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 6));
  EXPECT_EQ(client->out(),
            "TOLEM Vix : 9\nTOLEM Vix : 10\nTOLEM Vix : 11\nTOLEM Vix : 11\nTOLEM Vix : 11\nTOLEM "
            "Vix : 11\n");
  // One subscription to the signal (the other match follows the service's owner).
  const std::string& log = peer->out();
  size_t subscriptions = 0;
  for (size_t at = log.find("member='CountsUpdated'"); at != std::string::npos;
       at = log.find("member='CountsUpdated'", at + 1))
    ++subscriptions;
  EXPECT_EQ(subscriptions, 1u);
  EXPECT_EQ(client->err(), "");
}

TEST_F(WatchFlow, ABurstWhileAPassRunsLosesNoSignal) {
  // Enough to overflow a flag or a small fixed queue of pending signals.
  constexpr size_t BURST = 300;
  auto peer = gauger();
  auto client = listening(*peer, {"--listen", "-n", "zero"});
  // The first pass is held up while the whole burst arrives.
  tell(*peer, "delay\t300");
  tell(*peer, "emit\t" + std::to_string(BURST));
  tell(*peer, "delay\t0");
  // The peer's log is read first: it is the longer one and would fill its pipe. The client's
  // lines (11 bytes each) fit in its pipe meanwhile.
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 1 + BURST, budget(60s)));
  ASSERT_TRUE(client->wait_lines(1 + BURST)) << client->err();
  // Nothing more comes: one last signal gives exactly one more pass.
  tell(*peer, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2 + BURST));
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 2 + BURST));
  EXPECT_EQ(count_lines(client->out(), "Zero Z : 0"), 2 + BURST);
}

TEST_F(WatchFlow, AFailingFetchMidListenEndsTheRunAfterTheEarlierLines) {
  auto peer = gauger();
  auto client = listening(*peer, {"--listen", "-n", "tolem"});
  tell(*peer, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2));
  tell(*peer, "error\torg.example.Error.Gone\tcounts unavailable");
  tell(*peer, "emit\t1");
  EXPECT_EQ(client->wait(), 1);
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 9\n");
  EXPECT_EQ(client->err(),
            "Error: failed to call GetCounts: org.example.Error.Gone: counts unavailable\n");
}

TEST_F(WatchFlow, ARestartedServiceIsFollowed) {
  auto first = gauger();
  auto client = listening(*first, {"--listen", "-n", "tolem"});
  // The former owner's broadcasts no longer match; the new owner's do.
  tell(*first, "release");
  tell(*first, "emit\t1");
  auto second = bus_.start_peer({"--gauger"});
  tell(*second, "counts\tTOLEM Vix\t10");
  tell(*second, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\n");
  EXPECT_EQ(count_lines(first->out(), "GetCounts\t"), 1u);
}

TEST_F(WatchFlow, TheReplyOfTheOwnerThatACallReachedIsTakenAfterItGivesUpTheName) {
  auto peer = gauger();
  auto client = listening(*peer, {"--listen", "-n", "tolem"});
  tell(*peer, "counts\tTOLEM Vix\t11");
  tell(*peer, "delay\t1000");
  tell(*peer, "emit\t1");
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 2));
  // The change of owner reaches the client well before the reply, which is still the answer of
  // the connection that the call went to.
  tell(*peer, "release");
  auto next = bus_.start_peer({"--gauger"});
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 11\n");
  EXPECT_EQ(count_lines(next->out(), "GetCounts\t"), 0u);
}

TEST_F(WatchFlow, LosingTheBusWhileListeningIsAFailure) {
  auto peer = gauger();
  auto client = listening(*peer, {"--listen"});
  bus_.kill();
  EXPECT_EQ(client->wait(), 1);
  EXPECT_EQ(count_lines(client->out(), "Zero Z"), 1u);
  EXPECT_EQ(client->err(), "Error: lost the connection to the session bus\n");
}

TEST_F(WatchFlow, LosingTheBusDuringACallIsTheSameFailure) {
  auto peer = gauger();
  tell(*peer, "delay\t60000");
  auto client = bus_.start_client({});
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 1));
  bus_.kill();
  EXPECT_EQ(client->wait(), 1);
  EXPECT_EQ(client->out(), "");
  EXPECT_EQ(client->err(), "Error: lost the connection to the session bus\n");
}

TEST_F(WatchFlow, SignalsSentStraightToUsCountOnlyFromTheServiceOwner) {
  auto peer = gauger();
  auto client = listening(*peer, {"--listen", "-n", "tolem"});
  const std::string us = client_name(*peer);
  // The peer reports the stranger's unicast done only after a round trip through the client: a
  // pass for it would have called GetCounts by then.
  tell(*peer, "stranger\t" + us);
  EXPECT_EQ(count_lines(peer->out(), "GetCounts\t"), 1u);
  // The owner's unicast is a real update.
  tell(*peer, "counts\tTOLEM Vix\t10");
  tell(*peer, "unicast\t" + us);
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\n");
}

TEST_F(WatchFlow, SignalsSentStraightToUsFromAFormerOwnerAreNoUpdate) {
  auto first = gauger();
  auto client = listening(*first, {"--listen", "-n", "tolem"});
  const std::string us = client_name(*first);
  // A pass, so that the client follows the owner by the time the name changes hands.
  tell(*first, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  tell(*first, "release");
  auto second = bus_.start_peer({"--gauger"});
  tell(*second, "counts\tTOLEM Vix\t10");
  tell(*second, "emit\t1");
  ASSERT_TRUE(client->wait_lines(3)) << client->err();
  // The former owner is still on the bus. The client has handled its unicast once it answers the
  // Ping that follows it; a pass for it would have sent GetCounts to the new owner by then.
  tell(*first, "unicast\t" + us);
  tell(*first, "ping\t" + us);
  tell(*second, "take-calls");
  EXPECT_EQ(count_lines(second->out(), "GetCounts\t"), 1u);
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 9\nTOLEM Vix : 10\n");
}

TEST_F(WatchFlow, AReplyFromAnotherPeerThanTheServiceIsNotTakenOnceItsOwnerIsFollowed) {
  // dbus-broker drops a reply that nobody asked for, and lets nobody eavesdrop to forge one.
  if (on_dbus_broker()) GTEST_SKIP() << "dbus-broker lets no peer see another's calls";
  // Without --monitor: the peer that forges reports the subscriptions itself.
  auto peer = bus_.start_peer({"--gauger"});
  tell(*peer, COUNTS);
  tell(*peer, "forge");
  // The service's own reply comes after the forged one.
  tell(*peer, "delay\t300");
  // Who owns the name is asked only after the first line, so that first reply is taken from
  // whoever sends one with its serial. From then on, only the owner's replies are taken.
  auto client = listening(*peer, {"--listen", "-n", "tolem"});
  tell(*peer, "counts\tTOLEM Vix\t10");
  tell(*peer, "emit\t1");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  ASSERT_TRUE(wait_count(*peer, "forged\t", 2));
  const std::string out = client->out();
  EXPECT_EQ(out.substr(out.find('\n') + 1), "TOLEM Vix : 10\n");

  // Nor are the signals of the peer that forged it taken: its unicast makes a round trip through
  // the client.
  const std::string& log = peer->out();
  const size_t at = log.rfind("forged\t") + 7;
  tell(*peer, "stranger\t" + log.substr(at, log.find('\n', at) - at));
  EXPECT_EQ(count_lines(peer->out(), "GetCounts\t"), 2u);
  EXPECT_EQ(client->out(), out);
}

TEST_F(WatchFlow, FailedWritesOfTheReport) {
  auto peer = gauger();
  for (const char* format : {static_cast<const char*>(nullptr), "json"}) {
    SCOPED_TRACE(format == nullptr ? "plain" : format);
    Launch full = formatted(bus_, {"--listen"}, format);
    full.stdout_path = "/dev/full";
    const Finished disk_full = run(full);
    EXPECT_EQ(disk_full.status, 1);
    EXPECT_EQ(disk_full.err,
              "Error: failed to write to standard output: No space left on device\n");
  }

  // A reader that has gone ends the run quietly, by SIGPIPE, as a filter does.
  for (const char* course : {"--listen", "--list"}) {
    SCOPED_TRACE(course);
    Launch gone = client_launch({course}, bus_.env());
    gone.stdout_reader_gone = true;
    const Finished done = run(gone);
    EXPECT_EQ(done.status, 128 + SIGPIPE);
    EXPECT_EQ(done.err, "");
  }
}

TEST(Runtime, AProcessThatCannotStartAThreadExitsWith101) {
  // Root is exempt from the process limit, so the limit is applied to an unprivileged user, who
  // needs a copy of the program it can reach.
  const bool root = geteuid() == 0;
  std::filesystem::path copy_dir;
  // LeakSanitizer cannot start its thread under the process limit either, and would turn the exit
  // into a failure of its own: leak detection is off for this run (a no-op without ASan).
  const char* asan = std::getenv("ASAN_OPTIONS");
  Launch launch = client_launch(
      {"--help"},
      clean_env({"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}));
  if (root) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quill_gauge-101-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    copy_dir = pattern;
    std::filesystem::permissions(copy_dir, std::filesystem::perms(0755));
    std::filesystem::copy_file(QUILL_GAUGE_BIN, copy_dir / "quill_gauge");
    launch.program = (copy_dir / "quill_gauge").string();
  }
  const uid_t nobody = 2000000000 + static_cast<uid_t>(getpid());
  launch.in_child = [root, nobody] {
    const rlimit one = {1, 1};
    setrlimit(RLIMIT_NPROC, &one);
    // A user of its own, with no process yet: the limit counts the processes a user already has.
    if (root && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(126);
  };
  const Finished done = run(launch);
  if (root) std::filesystem::remove_all(copy_dir);
  // 126: this machine cannot switch to the unprivileged user. A failed exec (127) is a failure.
  if (done.status == 126) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(done.status, 101);
  EXPECT_EQ(done.out, "") << "the command line is not even parsed";
  EXPECT_TRUE(done.err.starts_with("Failed building the Runtime: ")) << done.err;
}

}  // namespace
}  // namespace quill_gauge::testing
