// --notify in listen mode against a scripted notification service.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

const std::string NOTIFY_PREFIX =
    "Notify\tsusssasa{sv}i\tquill-gauger\t0\tdialog-information\tSignatures were updated!\t";
// The body (line feeds shown as \n) is followed by the counts of actions and hints and the timeout.
std::string notify_line(const std::string& body) { return NOTIFY_PREFIX + body + "\t0\t0\t5000"; }

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) found.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

// A private bus with a scripted peer and a listening client.
struct Session {
  Session() = default;
  explicit Session(BusLimits limits) : bus("quill_gauge-bus", limits) {}

  // Starts a peer that serves the counts (and, with `notifications`, notifications), and a client
  // listening with `args`; returns once the client has subscribed.
  void start(const std::vector<std::string>& args, bool notifications = true,
             std::vector<std::string> env = {}, bool merge = false) {
    std::vector<std::string> options = {"--gauger", "--monitor"};
    if (notifications) options.push_back("--notifications");
    peer = bus.start_peer(options);
    tell(*peer, "counts\tAlpha Beta\t30\tGamma Delta\t10\tEpsilon Zeta\t20");
    std::vector<std::string> all = bus.env();
    all.insert(all.end(), env.begin(), env.end());
    Launch launch = client_launch(args, all);
    launch.merge_stderr = merge;
    client = std::make_unique<Process>(launch);
    if (!client->wait_lines(1)) throw std::runtime_error("no first line: " + client->err());
    wait_subscribed(*peer);
  }

  std::vector<std::string> notifications() const { return lines_with(peer->out(), "Notify\t"); }

  PrivateBus bus;
  std::unique_ptr<Process> peer;
  std::unique_ptr<Process> client;
};

TEST(Notify, EachSignalRaisesOneNotificationWithTheReportEntries) {
  Session s;
  s.start({"--listen", "--notify", "--short", "-n", "a"});
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(2)) << s.client->err();
  tell(*s.peer, "counts\tAlpha Beta\t5\tGamma Delta\t10\tEpsilon Zeta\t20");
  tell(*s.peer, "emit\t2");
  ASSERT_TRUE(s.client->wait_lines(4)) << s.client->err();
  ASSERT_TRUE(wait_count(*s.peer, "Notify\t", 3));
  EXPECT_EQ(s.client->out(),
            "Gamma : 10, Epsilon : 20, Alpha : 30\n"
            "Gamma : 10, Epsilon : 20, Alpha : 30\n"
            "Alpha : 5, Gamma : 10, Epsilon : 20\n"
            "Alpha : 5, Gamma : 10, Epsilon : 20\n");
  EXPECT_EQ(s.notifications(), (std::vector<std::string>{
                                   notify_line("Gamma : 10\\nEpsilon : 20\\nAlpha : 30"),
                                   notify_line("Alpha : 5\\nGamma : 10\\nEpsilon : 20"),
                                   notify_line("Alpha : 5\\nGamma : 10\\nEpsilon : 20"),
                               }));
  EXPECT_EQ(s.client->err(), "");
}

TEST(Notify, NothingSelectedStillNotifiesWithAnEmptyBody) {
  Session s;
  s.start({"--listen", "--notify", "-n", "nobody"});
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(2));
  ASSERT_TRUE(wait_count(*s.peer, "Notify\t", 1));
  EXPECT_EQ(s.client->out(), "\n\n");
  EXPECT_EQ(s.notifications(), std::vector<std::string>{notify_line("")});
}

TEST(Notify, TheReportLineWaitsForTheReply) {
  Session s;
  s.start({"--listen", "--notify", "-n", "gamma"});
  // A slow reply: a client that did not wait would print its line long before it.
  tell(*s.peer, "notify-delay\t300");
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(2));
  // The service logs its reply before sending it, so the log is there once the line is.
  EXPECT_TRUE(wait_count(*s.peer, "replied\tNotify", 1, 0ms));
  EXPECT_EQ(s.client->out(), "Gamma Delta : 10\nGamma Delta : 10\n");
}

struct MarkupCase {
  const char* what;
  std::string capabilities;
  std::string body;
  // The capabilities of the server that takes the name next, and the body it gets.
  std::string next_capabilities;
  std::string next_body;
};

TEST(Notify, EscapesTheBodyOnlyForAServiceThatReadsMarkup) {
  const std::string names = "counts\tTOLEM<&>Co\t995\tTOLEM<b>Bold\t996\tO'Brien \"Q\";\t997";
  const std::string as_is = "TOLEM<&>Co : 995\\nTOLEM<b>Bold : 996\\nO'Brien \"Q\"; : 997";
  const std::string escaped =
      "TOLEM&lt;&amp;&gt;Co : 995\\nTOLEM&lt;b&gt;Bold : 996\\nO'Brien \"Q\"; : 997";
  const std::string markup = "capabilities\tbody\tbody-markup\tactions";
  const std::vector<MarkupCase> cases = {
      {"markup", markup, escaped, "capabilities\tbody", as_is},
      {"plain text", "capabilities\tbody\tbody-hyperlinks", as_is, markup, escaped},
      {"no capabilities at all", "capabilities", as_is, markup, escaped},
      {"no GetCapabilities method", "capabilities-error\torg.freedesktop.DBus.Error.UnknownMethod",
       as_is, markup, escaped},
  };
  for (const MarkupCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    s.start({"--listen", "--notify", "-n", "o"});
    tell(*s.peer, c.capabilities);
    tell(*s.peer, names);
    tell(*s.peer, "emit\t1");
    ASSERT_TRUE(s.client->wait_lines(2)) << s.client->err();
    tell(*s.peer, "emit\t1");
    ASSERT_TRUE(s.client->wait_lines(3)) << s.client->err();
    ASSERT_TRUE(wait_count(*s.peer, "Notify\t", 2));
    const std::string line = "TOLEM<&>Co : 995, TOLEM<b>Bold : 996, O'Brien \"Q\"; : 997\n";
    EXPECT_EQ(s.client->out(), "Epsilon Zeta : 20\n" + line + line);
    EXPECT_EQ(s.notifications(), std::vector<std::string>(2, notify_line(c.body)));
    // Asked once, at the first notification, as a step of its own before its Notify.
    EXPECT_EQ(count_lines(s.peer->out(), "GetCapabilities"), 1u);
    const std::string& log = s.peer->out();
    EXPECT_LT(log.find("GetCounts\t2\t"), log.find("GetCapabilities"));
    EXPECT_LT(log.find("GetCapabilities"), log.find("Notify\t"));

    // Another server takes the name: it is asked afresh, once, before its first Notify.
    tell(*s.peer, "release\torg.freedesktop.Notifications");
    const std::unique_ptr<Process> next = s.bus.start_peer({"--notifications"});
    tell(*next, c.next_capabilities);
    tell(*s.peer, "emit\t1");
    ASSERT_TRUE(s.client->wait_lines(4)) << s.client->err();
    ASSERT_TRUE(wait_count(*next, "Notify\t", 1));
    EXPECT_EQ(lines_with(next->out(), "Notify\t"),
              std::vector<std::string>{notify_line(c.next_body)});
    EXPECT_EQ(count_lines(next->out(), "GetCapabilities"), 1u);
    EXPECT_LT(next->out().find("GetCapabilities"), next->out().find("Notify\t"));
    EXPECT_EQ(count_lines(s.peer->out(), "GetCapabilities"), 1u);
    EXPECT_EQ(s.client->err(), "");
  }
}

TEST(Notify, ARefusedWatchOfTheServiceAsksItsCapabilitiesAtEachNotification) {
  // dbus-broker's quota of matches is the user's, shared with the peer and its monitor.
  if (on_dbus_broker()) GTEST_SKIP() << "dbus-broker limits the matches of a user, not a peer";
  // The client's third match, its watch of the notification service's owner, is refused.
  Session s(BusLimits{.match_rules = 2});
  s.start({"--listen", "--notify", "-n", "gamma"});
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(2)) << s.client->err();
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(3)) << s.client->err();
  ASSERT_TRUE(wait_count(*s.peer, "Notify\t", 2));
  EXPECT_EQ(s.notifications(), std::vector<std::string>(2, notify_line("Gamma Delta : 10")));
  // Unwatched, the owner may have changed before each one.
  EXPECT_EQ(count_lines(s.peer->out(), "GetCapabilities"), 2u);

  // Another server takes the name: the next notification is its, though no change was seen.
  tell(*s.peer, "release\torg.freedesktop.Notifications");
  const std::unique_ptr<Process> next = s.bus.start_peer({"--notifications"});
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(4)) << s.client->err();
  ASSERT_TRUE(wait_count(*next, "Notify\t", 1)) << s.client->err();
  EXPECT_EQ(count_lines(next->out(), "GetCapabilities"), 1u);
  EXPECT_EQ(s.notifications().size(), 2u);
  EXPECT_EQ(s.client->err(), "");
}

struct FailureCase {
  const char* what;
  bool service;
  std::vector<std::string> script;
  std::vector<std::string> env;
  std::string diagnostic;
  // How often the service was asked for its capabilities in the three passes.
  size_t capability_asks;
};

TEST(NotifyFailures, AreReportedAndTheLoopGoesOn) {
  const std::vector<FailureCase> cases = {
      {"no notification service",
       false,
       {},
       {},
       "failed to call GetCapabilities: org.freedesktop.DBus.Error.ServiceUnknown: …",
       0},
      {"capabilities that fail",
       true,
       {"capabilities-error\torg.example.Error.Busy"},
       {},
       "failed to call GetCapabilities: org.example.Error.Busy: not here",
       3},
      {"reply of the wrong type",
       true,
       {"notify-signature\ts"},
       {},
       "failed to call Notify: the reply has signature 's', not 'u'",
       1},
      {"no reply in time",
       true,
       {"notify-delay\t5000"},
       {"SYSTEMD_BUS_TIMEOUT=200ms"},
       "failed to call Notify: org.freedesktop.DBus.Error.NoReply: Method call timed out",
       1},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Session fixture;
    // Stderr is merged into stdout: the failure line must come before the report line.
    fixture.start({"--listen", "--notify", "-n", "gamma"}, c.service, c.env, true);
    for (const std::string& line : c.script) tell(*fixture.peer, line);
    tell(*fixture.peer, "emit\t2");
    const std::string failure = "Failed to send notification : " + c.diagnostic + "\n";
    const std::string expected =
        "Gamma Delta : 10\n" + failure + "Gamma Delta : 10\n" + failure + "Gamma Delta : 10\n";
    const auto out = [&] {
      return bus_wording_cut(fixture.client->out(), "org.freedesktop.DBus.Error.ServiceUnknown");
    };
    const auto lines = [](const std::string& text) {
      return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_TRUE(fixture.client->wait_lines(lines(expected)));
    EXPECT_EQ(out(), expected);
    // Still listening: one more update gives one more pass.
    tell(*fixture.peer, "emit\t1");
    const std::string more = expected + failure + "Gamma Delta : 10\n";
    EXPECT_TRUE(fixture.client->wait_lines(lines(more)));
    EXPECT_EQ(out(), more);
    // Each ask was answered, and so logged, before the line that followed it.
    EXPECT_TRUE(wait_count(*fixture.peer, "GetCapabilities", c.capability_asks));
    EXPECT_EQ(count_lines(fixture.peer->out(), "GetCapabilities"), c.capability_asks);
  }
}

TEST(Notify, ACallTooLargeForOneMessageIsAFailedNotificationAndTheRunGoesOn) {
  Session s;
  s.start({"--listen", "--notify", "-n", "&"});
  tell(*s.peer, "capabilities\tbody-markup");
  // Each name is 1 000 '&', which markup writes as "&amp;": a reply that the bus passes (about
  // 29 MB) gives a body of about 145 MB, more than any D-Bus message may hold.
  tell(*s.peer, "many\t29000\t" + std::string(1000, '&'));
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(2, budget(60s))) << s.client->err();
  const std::string& err = s.client->err();
  EXPECT_TRUE(
      err.starts_with("Failed to send notification : failed to call Notify: the call "
                      "would take "))
      << err;
  EXPECT_TRUE(err.ends_with(" bytes, more than the 134217728 that a D-Bus message may hold\n"))
      << err;
  EXPECT_EQ(count_lines(s.peer->out(), "Notify\t"), 0u);
  // The connection stays: the next update is notified and printed.
  tell(*s.peer, "counts\tA&B\t7");
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(3, budget(60s))) << s.client->err();
  EXPECT_TRUE(s.client->out().ends_with("\nA&B : 7\n"));
  ASSERT_TRUE(wait_count(*s.peer, "Notify\t", 1));
  EXPECT_EQ(s.notifications(), std::vector<std::string>{notify_line("A&amp;B : 7")});
  EXPECT_EQ(count_lines(s.client->err(), "Failed"), 1u);
}

TEST(Notify, CapabilitiesAndNotifyShareOneCallTimeout) {
  Session s;
  s.start({"--listen", "--notify", "-n", "gamma"}, true, {"SYSTEMD_BUS_TIMEOUT=4s"}, true);
  // Each reply comes within the timeout, but not both. Each side has half a second or more to
  // spare, past the 250 ms by which sd-event may let a timer fire late.
  tell(*s.peer, "capabilities-delay\t2600");
  tell(*s.peer, "notify-delay\t2300");
  tell(*s.peer, "emit\t1");
  const std::string first =
      "Gamma Delta : 10\n"
      "Failed to send notification : failed to call Notify: org.freedesktop.DBus.Error.NoReply: "
      "Method call timed out\n"
      "Gamma Delta : 10\n";
  ASSERT_TRUE(s.client->wait_lines(3)) << s.client->out();
  EXPECT_EQ(s.client->out(), first);
  // With the capabilities known, Notify has the whole timeout to itself.
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(4)) << s.client->out();
  EXPECT_EQ(s.client->out(), first + "Gamma Delta : 10\n");
}

TEST(Notify, AnInfiniteCallTimeoutIsNoTimeLimit) {
  Session s;
  // sd-bus reads "infinity" as the largest time: a deadline made from it must not wrap around.
  s.start({"--listen", "--notify", "-n", "gamma"}, true, {"SYSTEMD_BUS_TIMEOUT=infinity"}, true);
  tell(*s.peer, "emit\t1");
  ASSERT_TRUE(s.client->wait_lines(2)) << s.client->out();
  EXPECT_EQ(s.client->out(), "Gamma Delta : 10\nGamma Delta : 10\n");
  ASSERT_TRUE(wait_count(*s.peer, "Notify\t", 1));
  EXPECT_EQ(s.notifications(), std::vector<std::string>{notify_line("Gamma Delta : 10")});
}

TEST(NotifyWithoutListen, SendsNothing) {
  PrivateBus bus;
  auto peer = bus.start_peer({"--gauger", "--notifications"});
  tell(*peer, "counts\tAlpha Beta\t30");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--notify"}, {"--notify", "--list", "--listen"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Finished done = bus.run_client(args);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
  }
  ASSERT_TRUE(wait_count(*peer, "GetCounts\t", 2));
  EXPECT_EQ(count_lines(peer->out(), "Notify\t"), 0u);
}

TEST(Notify, AFailedFetchSendsNoNotification) {
  Session s;
  s.start({"--listen", "--notify"});
  tell(*s.peer, "error\torg.example.Error.Gone\tno counts");
  tell(*s.peer, "emit\t1");
  EXPECT_EQ(s.client->wait(), 1);
  EXPECT_EQ(s.client->err(),
            "Error: failed to call GetCounts: org.example.Error.Gone: no counts\n");
  EXPECT_EQ(count_lines(s.peer->out(), "Notify\t"), 0u);
}

}  // namespace
}  // namespace quill_gauge::testing
