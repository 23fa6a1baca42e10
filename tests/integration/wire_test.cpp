// The method calls that quill_gauge sends in each mode, as a monitor of the bus sees them from the
// client's own name: their members, destinations and order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bus/gauger_names.hpp"
#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

constexpr const char* BUS = "org.freedesktop.DBus";
constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";

// A call that the client sent, or the service's answer to its GetCounts reaching it: that answer
// is what the client's next calls must wait for.
struct Wire {
  bool call = true;
  std::string member;
  std::string destination;
  // For the bus's own methods: the name asked about, or the match rule.
  std::string argument;
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// A match rule's terms (key='value'), sorted; commas within quotes belong to the value.
std::string sorted_terms(const std::string& rule) {
  std::vector<std::string> terms(1);
  bool quoted = false;
  for (const char c : rule) {
    if (c == '\'') quoted = !quoted;
    if (c == ',' && !quoted) {
      terms.emplace_back();
    } else {
      terms.back() += c;
    }
  }
  std::sort(terms.begin(), terms.end());
  std::string out;
  for (const std::string& term : terms) out += (out.empty() ? "" : ",") + term;
  return out;
}

// A rule's terms may come in any order.
bool operator==(const Wire& a, const Wire& b) {
  const bool rules = a.member == "AddMatch" && b.member == "AddMatch";
  return a.call == b.call && a.member == b.member && a.destination == b.destination &&
         (rules ? sorted_terms(a.argument) == sorted_terms(b.argument) : a.argument == b.argument);
}

Wire call(std::string member, std::string destination, std::string argument = "") {
  return {.member = std::move(member),
          .destination = std::move(destination),
          .argument = std::move(argument)};
}
Wire watch(const std::string& rule) { return call("AddMatch", BUS, rule); }
Wire watch_owner(const std::string& name) {
  return watch(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org."
      "freedesktop.DBus',member='NameOwnerChanged',arg0='" +
      name + "'");
}
Wire ask_owner(const std::string& name) { return call("GetNameOwner", BUS, name); }

const Wire HELLO = call("Hello", BUS);
const Wire GET_COUNTS = call("GetCounts", gauger::NAME);
// The service's counts reaching the client.
const Wire COUNTS = {.call = false, .member = "GetCounts"};
const Wire WATCH_UPDATES = watch(
    "type='signal',sender='org.brenlow.ElectionQuillGauger',path='/org/brenlow/"
    "ElectionQuillGauger',interface='org.brenlow.ElectionQuillGauger',member='CountsUpdated'");
const Wire GET_CAPABILITIES = call("GetCapabilities", NOTIFICATIONS);
const Wire NOTIFY = call("Notify", NOTIFICATIONS);

std::string show(const Wire& wire) {
  if (!wire.call) return "<- the answer to " + wire.member;
  std::string line = wire.member + " -> " + wire.destination;
  if (!wire.argument.empty()) line += " (" + wire.argument + ")";
  return line;
}

// One entry of a protocol: a call that must come there; or, with `before`, one that may come at
// most once, from there until the first later required entry equal to `before`.
struct Step {
  // Implicit: the table lists the required entries bare.
  Step(Wire wire) : wire(std::move(wire)) {}
  Step(Wire wire, Wire before) : wire(std::move(wire)), before(std::move(before)) {}
  Wire wire;
  std::optional<Wire> before;
};
Step may_before(const Wire& before, Wire wire) { return Step(std::move(wire), before); }

// Where `sent` first leaves `protocol`, in words; empty when it follows it to its end.
std::string divergence(const std::vector<Wire>& sent, const std::vector<Step>& protocol) {
  struct Window {
    Wire wire;
    // The required entries matched already when it may come: from `from` up to `to`.
    size_t from, to;
    bool used = false;
  };
  std::vector<Wire> required;
  std::vector<Window> allowed;
  for (size_t i = 0; i < protocol.size(); ++i) {
    if (!protocol[i].before) {
      required.push_back(protocol[i].wire);
      continue;
    }
    size_t to = required.size();
    for (size_t j = i + 1; j < protocol.size(); ++j) {
      if (protocol[j].before) continue;
      if (protocol[j].wire == *protocol[i].before) break;
      ++to;
    }
    allowed.push_back({protocol[i].wire, required.size(), to});
  }
  size_t next = 0;
  for (size_t k = 0; k < sent.size(); ++k) {
    if (next < required.size() && sent[k] == required[next]) {
      ++next;
      continue;
    }
    const auto window = std::find_if(allowed.begin(), allowed.end(), [&](const Window& w) {
      return !w.used && w.wire == sent[k] && w.from <= next && next <= w.to;
    });
    if (window != allowed.end()) {
      window->used = true;
      continue;
    }
    return "entry " + std::to_string(k + 1) + " is " + show(sent[k]) + ", where the protocol has " +
           (next < required.size() ? show(required[next]) : "nothing more");
  }
  if (next < required.size()) return "the client never sent " + show(required[next]);
  return "";
}

// The client's calls and the answers to its GetCounts, in the order the monitor logged them.
std::vector<Wire> wire_of(const std::string& log, const std::string& client) {
  std::vector<Wire> wire;
  for (const std::string& line : split(log, '\n')) {
    const std::vector<std::string> f = split(line, '\t');
    if (f[0] == "call" && f.size() == 5 && f[1] == client) wire.push_back(call(f[3], f[2], f[4]));
    if (f[0] == "return" && f.size() == 4 && f[2] == client && f[3] == "GetCounts")
      wire.push_back({.call = false, .member = f[3]});
  }
  return wire;
}

std::string listing(const std::vector<Wire>& sent, const std::vector<Step>& protocol) {
  std::string text = "The client sent, in the bus's order:\n";
  for (size_t k = 0; k < sent.size(); ++k)
    text += "  " + std::to_string(k + 1) + ". " + show(sent[k]) + "\n";
  text += "The protocol:\n";
  for (const Step& step : protocol)
    text += "  " + show(step.wire) +
            (step.before ? "   [may, before " + show(*step.before) + "]" : "") + "\n";
  return text;
}

struct Mode {
  const char* what;
  std::vector<std::string> args;
  // CountsUpdated signals sent while it listens; none: it runs once.
  size_t updates;
  std::vector<Step> protocol;
};

TEST(Wire, EachModeCallsOnlyWellKnownNamesInTheOrderOfItsProtocol) {
  // Listening, the client subscribes only once it has the first answer. Following the service's
  // owner, and the notification server's, is allowed before the first update and the first
  // notification, each once.
  const std::vector<Mode> modes = {
      {"once", {}, 0, {HELLO, GET_COUNTS, COUNTS}},
      {"--list", {"--list"}, 0, {HELLO, GET_COUNTS, COUNTS}},
      {"--notify without --listen", {"--notify"}, 0, {HELLO, GET_COUNTS, COUNTS}},
      {"--list, which ignores --listen and --notify",
       {"--list", "--listen", "--notify"},
       0,
       {HELLO, GET_COUNTS, COUNTS}},
      {"--listen",
       {"--listen"},
       2,
       {
           HELLO,
           GET_COUNTS,
           COUNTS,
           may_before(GET_COUNTS, watch_owner(gauger::NAME)),
           may_before(GET_COUNTS, ask_owner(gauger::NAME)),
           WATCH_UPDATES,
           // An update each.
           GET_COUNTS,
           COUNTS,
           GET_COUNTS,
           COUNTS,
       }},
      {"--listen --notify",
       {"--listen", "--notify"},
       2,
       {
           HELLO,
           GET_COUNTS,
           COUNTS,
           may_before(GET_COUNTS, watch_owner(gauger::NAME)),
           may_before(GET_COUNTS, ask_owner(gauger::NAME)),
           may_before(NOTIFY, watch_owner(NOTIFICATIONS)),
           may_before(NOTIFY, ask_owner(NOTIFICATIONS)),
           may_before(NOTIFY, GET_CAPABILITIES),
           WATCH_UPDATES,
           // An update each.
           GET_COUNTS,
           COUNTS,
           NOTIFY,
           GET_COUNTS,
           COUNTS,
           NOTIFY,
       }},
  };

  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.what);
    // A bus of the mode's own, so that the logs hold its client alone.
    PrivateBus bus;
    // On the bus before the service and the client: it sees all they send.
    const auto monitor = bus.start_peer({"--monitor-calls"});
    const auto service = bus.start_peer({"--gauger", "--notifications"});
    tell(*service, "counts\tTOLEM Vix\t9");
    const auto client = bus.start_client(mode.args);
    // Its name, as the service saw it in its first call ("GetCounts", the count, the sender).
    ASSERT_TRUE(wait_count(*service, "GetCounts\t1\t", 1)) << client->err();
    const size_t at = service->out().find("GetCounts\t1\t") + 12;
    const std::string me = service->out().substr(at, service->out().find('\n', at) - at);

    if (mode.updates == 0) {
      EXPECT_EQ(client->wait(), 0) << client->err();
    } else {
      ASSERT_TRUE(client->wait_lines(1)) << client->err();
      // Its rule is the only one on this bus that names the signal.
      wait_subscribed(*monitor);
      const bool notifying =
          std::find(mode.args.begin(), mode.args.end(), "--notify") != mode.args.end();
      for (size_t update = 1; update <= mode.updates; ++update) {
        tell(*service, "emit\t1");
        ASSERT_TRUE(client->wait_lines(1 + update)) << client->err();
        // The line comes after the answers, which the service logs before it sends them.
        ASSERT_TRUE(wait_count(*service, "replied\tGetCounts", 1 + update, 0ms));
        if (notifying) {
          ASSERT_TRUE(wait_count(*service, "replied\tNotify", update, 0ms));
        }
      }
      // Whatever it sent before this reaches the bus before its hang-up.
      client->kill(SIGTERM);
      EXPECT_NE(client->wait(), -1);
    }
    // The bus gives the client's name up only after all that it read from the client: once the
    // monitor has logged that, it has logged every call the client sent.
    ASSERT_TRUE(wait_count(*monitor, "owner\t" + me + "\t" + me + "\t", 1))
        << "the bus did not see " << me << " go";

    const std::vector<Wire> sent = wire_of(monitor->out(), me);
    std::vector<std::string> to_unique_names;
    for (const Wire& wire : sent)
      if (wire.call && wire.destination.starts_with(':')) to_unique_names.push_back(show(wire));
    EXPECT_EQ(to_unique_names, std::vector<std::string>{})
        << "calls to a unique name, not the well-known one";
    EXPECT_EQ(divergence(sent, mode.protocol), "") << listing(sent, mode.protocol);
  }
}

}  // namespace
}  // namespace quill_gauge::testing
