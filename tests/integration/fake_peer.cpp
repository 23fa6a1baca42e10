// A scriptable peer on the test bus: a signature-count service and/or a notification service whose
// replies the test sets line by line on standard input, and which reports on standard output what
// it was asked. With --monitor it also reports every AddMatch sent on the bus; with
// --monitor-calls, every method call on the bus, the answers to them and the changes of names'
// owners, in the order the bus routes them.
//
// Plain object handlers, not vtables, serve the methods: sd-bus would refuse to send the replies of
// the wrong type that some tests need.
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus/gauger_names.hpp"
#include "bus/handles.hpp"

namespace {

using quill_gauge::BusPtr;
using quill_gauge::EventPtr;
using quill_gauge::MessagePtr;
namespace gauger = quill_gauge::gauger;

constexpr const char* NOTIFICATIONS = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

struct Peer {
  EventPtr event;
  BusPtr bus;
  BusPtr stranger;
  BusPtr monitor;
  std::vector<std::pair<std::string, uint32_t>> counts;
  std::string error_name, error_message;
  std::string counts_signature = "a{su}";
  uint64_t counts_delay_ms = 0;
  // What GetCapabilities answers: these capabilities, or the error of that name.
  std::vector<std::string> capabilities = {"body"};
  std::string capabilities_error;
  uint64_t capabilities_delay_ms = 0;
  std::string notify_signature = "u";
  uint64_t notify_delay_ms = 0;
  unsigned get_counts_calls = 0;
  unsigned notify_calls = 0;
  std::string input;
};

void say(const std::string& line) {
  std::string out = line + "\n";
  (void)!write(STDOUT_FILENO, out.data(), out.size());
}

[[noreturn]] void die(const char* what, int r) {
  std::fprintf(stderr, "fake_peer: %s: %s\n", what, std::strerror(-r));
  std::exit(1);
}

std::string escape(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\t') {
      out += "\\t";
    } else {
      out += *c;
    }
  }
  return out;
}

// The script is line-based: "\\n" and "\\e" stand for a line feed and an escape character.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'e')) {
      out += text[++i] == 'n' ? '\n' : '\x1b';
    } else {
      out += text[i];
    }
  }
  return out;
}

void send_counts_reply(Peer& peer, sd_bus_message* call) {
  // Said before the reply leaves, so that a test can tell what the client did after it.
  say("replied\tGetCounts");
  if (!peer.error_name.empty()) {
    (void)sd_bus_reply_method_errorf(call, peer.error_name.c_str(), "%s",
                                     peer.error_message.c_str());
    return;
  }
  sd_bus_message* raw = nullptr;
  if (const int r = sd_bus_message_new_method_return(call, &raw); r < 0) die("reply", r);
  MessagePtr reply(raw);
  if (peer.counts_signature == "s") {
    sd_bus_message_append(raw, "s", "not counts");
  } else {
    sd_bus_message_open_container(raw, 'a', "{su}");
    for (const auto& [name, count] : peer.counts)
      sd_bus_message_append(raw, "{su}", name.c_str(), count);
    sd_bus_message_close_container(raw);
    if (peer.counts_signature == "a{su}s") sd_bus_message_append(raw, "s", "extra");
  }
  if (const int r = sd_bus_send(nullptr, raw, nullptr); r < 0) die("send reply", r);
}

void send_notify_reply(Peer& peer, sd_bus_message* call) {
  // Said before the reply leaves, so that a test can tell what the client did after it.
  say("replied\tNotify");
  if (peer.notify_signature == "s") {
    (void)sd_bus_reply_method_return(call, "s", "not an id");
  } else {
    (void)sd_bus_reply_method_return(call, "u", peer.notify_calls);
  }
}

// Replies later, for the slow-service cases.
struct Delayed {
  Peer* peer;
  MessagePtr call;
  void (*reply)(Peer&, sd_bus_message*);
};

int on_delay(sd_event_source* source, uint64_t, void* userdata) {
  std::unique_ptr<Delayed> delayed(static_cast<Delayed*>(userdata));
  delayed->reply(*delayed->peer, delayed->call.get());
  // The source is floating: the loop owns it.
  (void)source;
  return 0;
}

void reply(Peer& peer, sd_bus_message* call, uint64_t delay_ms,
           void (*send)(Peer&, sd_bus_message*)) {
  if (delay_ms == 0) return send(peer, call);
  auto* delayed = new Delayed{&peer, MessagePtr(sd_bus_message_ref(call)), send};
  uint64_t now = 0;
  if (const int r = sd_event_now(peer.event.get(), CLOCK_MONOTONIC, &now); r < 0) die("clock", r);
  if (const int r = sd_event_add_time(peer.event.get(), nullptr, CLOCK_MONOTONIC,
                                      now + delay_ms * 1000, 0, on_delay, delayed);
      r < 0)
    die("timer", r);
}

int on_get_counts(sd_bus_message* call, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_method_call(call, gauger::INTERFACE, gauger::GET_COUNTS) <= 0) return 0;
  auto& peer = *static_cast<Peer*>(userdata);
  ++peer.get_counts_calls;
  say("GetCounts\t" + std::to_string(peer.get_counts_calls) + "\t" +
      sd_bus_message_get_sender(call));
  reply(peer, call, peer.counts_delay_ms, send_counts_reply);
  return 1;
}

void send_capabilities_reply(Peer& peer, sd_bus_message* call) {
  if (!peer.capabilities_error.empty()) {
    (void)sd_bus_reply_method_errorf(call, peer.capabilities_error.c_str(), "not here");
    return;
  }
  sd_bus_message* raw = nullptr;
  if (const int r = sd_bus_message_new_method_return(call, &raw); r < 0) die("reply", r);
  MessagePtr reply(raw);
  sd_bus_message_open_container(raw, 'a', "s");
  for (const std::string& capability : peer.capabilities)
    sd_bus_message_append(raw, "s", capability.c_str());
  sd_bus_message_close_container(raw);
  if (const int r = sd_bus_send(nullptr, raw, nullptr); r < 0) die("send reply", r);
}

int on_get_capabilities(Peer& peer, sd_bus_message* call) {
  say("GetCapabilities");
  reply(peer, call, peer.capabilities_delay_ms, send_capabilities_reply);
  return 1;
}

int on_notify(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto& peer = *static_cast<Peer*>(userdata);
  if (sd_bus_message_is_method_call(call, NOTIFICATIONS, "GetCapabilities") > 0)
    return on_get_capabilities(peer, call);
  if (sd_bus_message_is_method_call(call, NOTIFICATIONS, "Notify") <= 0) return 0;
  ++peer.notify_calls;
  const char *app, *icon, *summary, *body;
  uint32_t replaces;
  int32_t timeout;
  char** actions = nullptr;
  sd_bus_message_read(call, "susss", &app, &replaces, &icon, &summary, &body);
  sd_bus_message_read_strv(call, &actions);
  size_t action_count = 0;
  for (char** a = actions; a != nullptr && *a != nullptr; ++a, ++action_count) free(*a);
  free(actions);
  size_t hints = 0;
  sd_bus_message_enter_container(call, 'a', "{sv}");
  while (sd_bus_message_enter_container(call, 'e', "sv") > 0) {
    sd_bus_message_skip(call, "sv");
    sd_bus_message_exit_container(call);
    ++hints;
  }
  sd_bus_message_exit_container(call);
  sd_bus_message_read(call, "i", &timeout);
  say("Notify\t" + std::string(sd_bus_message_get_signature(call, 1)) + "\t" + app + "\t" +
      std::to_string(replaces) + "\t" + icon + "\t" + summary + "\t" + escape(body) + "\t" +
      std::to_string(action_count) + "\t" + std::to_string(hints) + "\t" + std::to_string(timeout));
  reply(peer, call, peer.notify_delay_ms, send_notify_reply);
  return 1;
}

int on_eavesdropped(sd_bus_message* call, void*, sd_bus_error*) {
  // Reported as --monitor does, which sees no more once a peer eavesdrops.
  if (sd_bus_message_is_method_call(call, "org.freedesktop.DBus", "AddMatch") > 0) {
    const char* rule = "";
    (void)sd_bus_message_read(call, "s", &rule);
    say(std::string("AddMatch\t") + sd_bus_message_get_sender(call) + "\t" + rule);
    return 1;
  }
  if (sd_bus_message_is_method_call(call, gauger::INTERFACE, gauger::GET_COUNTS) <= 0) return 0;
  // A reply made from the call's copy: our serial and destination, the stranger's sender.
  sd_bus_message* raw = nullptr;
  if (const int r = sd_bus_message_new_method_return(call, &raw); r < 0) die("forge", r);
  MessagePtr reply(raw);
  sd_bus_message_append(raw, "a{su}", 1, "Forged", 99u);
  if (const int r = sd_bus_send(nullptr, raw, nullptr); r < 0) die("send forged reply", r);
  say("forged\t" + std::string(sd_bus_message_get_sender(call)));
  // Not ours to answer otherwise.
  return 1;
}

BusPtr open_bus() {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) die("connect", r);
  return BusPtr(raw);
}

void emit(sd_bus* bus, const char* destination, bool with_arguments) {
  sd_bus_message* raw = nullptr;
  if (const int r = sd_bus_message_new_signal(bus, &raw, gauger::PATH, gauger::INTERFACE,
                                              gauger::COUNTS_UPDATED);
      r < 0)
    die("signal", r);
  MessagePtr signal(raw);
  if (destination != nullptr) sd_bus_message_set_destination(raw, destination);
  if (with_arguments) sd_bus_message_append(raw, "sua{su}", "changed", 7u, 1, "Alpha Beta", 13u);
  if (const int r = sd_bus_send(bus, raw, nullptr); r < 0) die("emit", r);
}

void ping(sd_bus* bus, const char* destination, const char* path) {
  if (const int r = sd_bus_call_method(bus, destination, path, "org.freedesktop.DBus.Peer", "Ping",
                                       nullptr, nullptr, "");
      r < 0)
    die("ping", r);
}

// The bus answers our Ping after every message queued for us before it: the calls that reached
// the bus before this are handled by the time it returns.
void take_calls_sent_so_far(Peer& peer) {
  ping(peer.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
  while (sd_bus_process(peer.bus.get(), nullptr) > 0) {
  }
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

void command(Peer& peer, const std::string& line) {
  const std::vector<std::string> f = split(line);
  const std::string& verb = f[0];
  if (verb == "counts") {
    peer.counts.clear();
    for (size_t i = 1; i + 1 < f.size(); i += 2)
      peer.counts.emplace_back(f[i], static_cast<uint32_t>(std::stoul(f[i + 1])));
  } else if (verb == "many") {
    // N synthetic candidates, for replies too large to script.
    const size_t n = std::stoul(f.at(1));
    peer.counts.clear();
    // Named "Candidate <i>", or "<prefix> <i>" with a prefix given.
    const std::string prefix = f.size() > 2 ? f[2] : "Candidate";
    for (size_t i = 0; i < n; ++i)
      peer.counts.emplace_back(prefix + " " + std::to_string(i),
                               static_cast<uint32_t>((i * 2654435761u) % 100000));
  } else if (verb == "error") {
    peer.error_name = f.at(1);
    peer.error_message = f.size() > 2 ? unescape(f[2]) : "";
  } else if (verb == "signature") {
    peer.counts_signature = f.at(1);
  } else if (verb == "delay") {
    peer.counts_delay_ms = std::stoul(f.at(1));
  } else if (verb == "capabilities") {
    peer.capabilities.assign(f.begin() + 1, f.end());
    peer.capabilities_error.clear();
  } else if (verb == "capabilities-error") {
    peer.capabilities_error = f.at(1);
  } else if (verb == "capabilities-delay") {
    peer.capabilities_delay_ms = std::stoul(f.at(1));
  } else if (verb == "notify-signature") {
    peer.notify_signature = f.at(1);
  } else if (verb == "notify-delay") {
    peer.notify_delay_ms = std::stoul(f.at(1));
  } else if (verb == "emit" || verb == "emit-args") {
    const unsigned n = std::stoul(f.at(1));
    for (unsigned i = 0; i < n; ++i) emit(peer.bus.get(), nullptr, verb == "emit-args");
  } else if (verb == "unicast") {
    emit(peer.bus.get(), f.at(1).c_str(), false);
  } else if (verb == "stranger") {
    // Another peer's unicast CountsUpdated to the client f[1]. Done only once every call that the
    // client made for it has reached us and been answered: the client answers a Ping after it has
    // handled the signal, the calls it sent before that answer reach our main connection before
    // the bus's answer to a Ping of ours, and those calls are then handled here.
    if (!peer.stranger) peer.stranger = open_bus();
    emit(peer.stranger.get(), f.at(1).c_str(), false);
    ping(peer.stranger.get(), f.at(1).c_str(), "/");
    take_calls_sent_so_far(peer);
  } else if (verb == "ping") {
    // A Ping of the client f[1]: done once the client has handled everything we sent before.
    ping(peer.bus.get(), f.at(1).c_str(), "/");
  } else if (verb == "take-calls") {
    // Done once every call sent to us before this command has been handled.
    take_calls_sent_so_far(peer);
  } else if (verb == "forge") {
    // Another peer answers each GetCounts of a client at once, with the call's serial and the
    // counts "Forged 99", before the service can: it sees the calls by eavesdropping.
    if (!peer.stranger) peer.stranger = open_bus();
    sd_bus* stranger = peer.stranger.get();
    for (const char* rule : {"eavesdrop='true',type='method_call',member='GetCounts'",
                             "eavesdrop='true',type='method_call',member='AddMatch'"})
      if (const int r =
              sd_bus_call_method(stranger, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "AddMatch", nullptr, nullptr, "s", rule);
          r < 0)
        die("eavesdrop", r);
    sd_bus_add_filter(stranger, nullptr, on_eavesdropped, nullptr);
    sd_bus_attach_event(stranger, peer.event.get(), 0);
  } else if (verb == "release") {
    // The service's name, or the one given.
    const std::string name = f.size() > 1 ? f[1] : gauger::NAME;
    if (const int r = sd_bus_release_name(peer.bus.get(), name.c_str()); r < 0) die("release", r);
  } else {
    say("unknown command " + verb);
    return;
  }
  (void)sd_bus_flush(peer.bus.get());
  say("done\t" + verb);
}

int on_input(sd_event_source* source, int fd, uint32_t, void* userdata) {
  auto& peer = *static_cast<Peer*>(userdata);
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    // The test has closed our input: the end of the script.
    sd_event_source_set_enabled(source, SD_EVENT_OFF);
    return sd_event_exit(peer.event.get(), 0);
  }
  peer.input.append(buffer, static_cast<size_t>(n));
  size_t newline;
  while ((newline = peer.input.find('\n')) != std::string::npos) {
    const std::string line = peer.input.substr(0, newline);
    peer.input.erase(0, newline + 1);
    command(peer, line);
  }
  return 0;
}

int on_monitored(sd_bus_message* message, void*, sd_bus_error*) {
  if (sd_bus_message_is_method_call(message, "org.freedesktop.DBus", "AddMatch") > 0) {
    const char* rule = "";
    (void)sd_bus_message_read(message, "s", &rule);
    say(std::string("AddMatch\t") + sd_bus_message_get_sender(message) + "\t" + rule);
  }
  return 0;
}

// The member of each call seen and not yet answered, by its sender and serial: an answer names
// only the serial of its call.
using Unanswered = std::map<std::pair<std::string, uint64_t>, std::string>;

std::string or_empty(const char* text) { return text != nullptr ? escape(text) : ""; }

// One line per message, fields split by tabs:
//   call     SENDER DESTINATION MEMBER ARGUMENT   (ARGUMENT: the first, for the bus's own methods)
//   return   SENDER DESTINATION MEMBER            (MEMBER: that of the call it answers)
//   error    SENDER DESTINATION MEMBER ERROR
//   owner    NAME OLD-OWNER NEW-OWNER             (the bus's NameOwnerChanged)
int on_call_monitored(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& unanswered = *static_cast<Unanswered*>(userdata);
  const std::string sender = or_empty(sd_bus_message_get_sender(message));
  const std::string destination = or_empty(sd_bus_message_get_destination(message));
  uint8_t type = 0;
  (void)sd_bus_message_get_type(message, &type);
  if (type == SD_BUS_MESSAGE_METHOD_CALL) {
    const std::string member = or_empty(sd_bus_message_get_member(message));
    std::string argument;
    char first = 0;
    const char* text = nullptr;
    if (destination == "org.freedesktop.DBus" &&
        sd_bus_message_peek_type(message, &first, nullptr) > 0 && first == 's' &&
        sd_bus_message_read_basic(message, 's', &text) > 0)
      argument = escape(text);
    uint64_t cookie = 0;
    if (sd_bus_message_get_cookie(message, &cookie) >= 0) unanswered[{sender, cookie}] = member;
    say("call\t" + sender + "\t" + destination + "\t" + member + "\t" + argument);
  } else if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) {
    uint64_t cookie = 0;
    (void)sd_bus_message_get_reply_cookie(message, &cookie);
    std::string member;
    if (const auto call = unanswered.find({destination, cookie}); call != unanswered.end()) {
      member = call->second;
      unanswered.erase(call);
    }
    std::string line = (type == SD_BUS_MESSAGE_METHOD_RETURN ? "return\t" : "error\t") + sender +
                       "\t" + destination + "\t" + member;
    if (type == SD_BUS_MESSAGE_METHOD_ERROR)
      line += "\t" + or_empty(sd_bus_message_get_error(message)->name);
    say(line);
  } else if (sd_bus_message_is_signal(message, "org.freedesktop.DBus", "NameOwnerChanged") > 0 &&
             sender == "org.freedesktop.DBus") {
    const char *name = "", *old_owner = "", *new_owner = "";
    (void)sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner);
    say("owner\t" + escape(name) + "\t" + escape(old_owner) + "\t" + escape(new_owner));
  }
  // Taken here: sd-bus would otherwise answer the calls that it sees, and a monitor that sends
  // anything is cut off by the bus.
  return 1;
}

// A second connection that only watches: the messages matching `rules` (all, when empty), each
// given to `filter`.
void become_monitor(Peer& peer, const std::vector<const char*>& rules,
                    sd_bus_message_handler_t filter, void* userdata) {
  sd_bus* raw = nullptr;
  sd_bus_new(&raw);
  peer.monitor.reset(raw);
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  sd_bus_set_address(raw, address);
  sd_bus_set_monitor(raw, 1);
  sd_bus_set_bus_client(raw, 1);
  if (const int r = sd_bus_start(raw); r < 0) die("monitor connect", r);
  sd_bus_message* call = nullptr;
  if (const int r = sd_bus_message_new_method_call(
          raw, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
      r < 0)
    die("BecomeMonitor", r);
  MessagePtr become(call);
  sd_bus_message_open_container(call, 'a', "s");
  for (const char* rule : rules) sd_bus_message_append(call, "s", rule);
  sd_bus_message_close_container(call);
  sd_bus_message_append(call, "u", 0u);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
  if (const int r = sd_bus_call(raw, call, 0, &error, nullptr); r < 0)
    die(error.message != nullptr ? error.message : "BecomeMonitor", r);
  sd_bus_add_filter(raw, nullptr, filter, userdata);
  sd_bus_attach_event(raw, peer.event.get(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  Peer peer;
  Unanswered unanswered;
  sd_event* event = nullptr;
  sd_event_new(&event);
  peer.event.reset(event);
  peer.bus = open_bus();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--gauger") {
      sd_bus_add_object(peer.bus.get(), nullptr, gauger::PATH, on_get_counts, &peer);
      if (const int r = sd_bus_request_name(peer.bus.get(), gauger::NAME, 0); r < 0) die("own", r);
    } else if (option == "--notifications") {
      sd_bus_add_object(peer.bus.get(), nullptr, NOTIFICATIONS_PATH, on_notify, &peer);
      if (const int r = sd_bus_request_name(peer.bus.get(), NOTIFICATIONS, 0); r < 0) die("own", r);
    } else if (option == "--monitor") {
      become_monitor(peer, {"type='method_call',member='AddMatch'"}, on_monitored, nullptr);
    } else if (option == "--monitor-calls") {
      become_monitor(peer, {}, on_call_monitored, &unanswered);
    }
  }
  sd_bus_attach_event(peer.bus.get(), event, 0);
  sd_event_add_io(event, nullptr, STDIN_FILENO, EPOLLIN, on_input, &peer);
  say("ready");
  return sd_event_loop(event) < 0 ? 1 : 0;
}
