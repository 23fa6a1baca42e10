/*
 * Runs a private message bus in a temporary directory and starts the scripted peer and the client
 * under test on it. The constructor returns only once the bus has printed its first line, and from
 * then on the stored address reaches each child process through its environment. Tests then drive
 * the peer with one-line commands and follow its log. The helpers at the end count log lines by
 * prefix, and waiting on those counts, rather than sleeping, is what keeps the steps in order.
 */
#include "private_bus.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "bus/address.hpp"

namespace quill_gauge::testing {

bool on_dbus_broker() {
  const char* bus = std::getenv("QUILL_GAUGE_TEST_BUS");
  return bus != nullptr && std::string_view(bus) == "dbus-broker";
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and afterwards the
  // same string holds the real name.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("failed to make a directory " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

PrivateBus::PrivateBus(const std::string& dir_name, BusLimits limits)
    : root_("quill_gauge-test-"), dir_(root_.path() / dir_name) {
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(root_.path() / "services");
  // A bus parses its listen address as the client does: the path is escaped the same way.
  const std::string socket = escape_address_value((dir_ / "bus").string());

  if (on_dbus_broker()) {
    std::vector<std::string> argv = {"broker_controller", (dir_ / "bus").string()};
    if (limits.match_rules) argv.push_back("--max-matches=" + std::to_string(*limits.match_rules));
    daemon_ = std::make_unique<Process>(
        Launch{.program = BROKER_CONTROLLER_BIN, .argv = argv, .env = clean_env()});
    if (!daemon_->wait_lines(1))
      throw std::runtime_error("dbus-broker did not start: " + daemon_->err());
    // The child here is the controller, not the bus: its first line gives the pid of the bus, and
    // stoi stops at the line feed.
    bus_pid_ = std::stoi(daemon_->out());
    address_ = "unix:path=" + socket;
    return;
  }

  std::string extra;
  if (limits.match_rules)
    extra += "<limit name=\"max_match_rules_per_connection\">" +
             std::to_string(*limits.match_rules) + "</limit>";
  // Found when the tests were configured: without it, the tests on dbus-daemon are left out.
  if (std::string_view(DBUS_DAEMON_BIN).empty())
    throw std::runtime_error("dbus-daemon was not installed when the tests were configured");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the daemon reads it.
  const auto config = root_.path() / "bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket << R"(</listen>
  <servicedir>)"
      << (root_.path() / "services").string() << R"(</servicedir>
  <auth>EXTERNAL</auth>
  <include>)"
      << BUS_POLICY << R"(</include>
)" << extra
      << R"(
</busconfig>
)";
  // With --nofork the child stays the bus itself, so its pid can be signalled directly. The
  // printed address is the line awaited below.
  daemon_ = std::make_unique<Process>(Launch{
      .program = DBUS_DAEMON_BIN,
      .argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
      .env = clean_env()});
  if (!daemon_->wait_lines(1))
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
  bus_pid_ = daemon_->pid();
  address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
}

std::vector<std::string> PrivateBus::env() const {
  return clean_env({"DBUS_SESSION_BUS_ADDRESS=" + address_});
}

void PrivateBus::kill() {
  ::kill(bus_pid_, SIGKILL);
  // Under dbus-broker this ends the controller, a separate process; under dbus-daemon it is the
  // same pid again.
  daemon_->kill(SIGKILL);
  daemon_->wait();
}

// A stopped bus keeps its sockets open but answers nothing, unlike a killed one, whose connections
// close.
void PrivateBus::freeze() { ::kill(bus_pid_, SIGSTOP); }

std::unique_ptr<Process> PrivateBus::start_peer(const std::vector<std::string>& options) const {
  std::vector<std::string> argv = {"fake_peer"};
  argv.insert(argv.end(), options.begin(), options.end());
  auto peer =
      std::make_unique<Process>(Launch{.program = FAKE_PEER_BIN, .argv = argv, .env = env()});
  if (!peer->wait_lines(1)) throw std::runtime_error("fake_peer did not start: " + peer->err());
  return peer;
}

Launch client_launch(const std::vector<std::string>& args, std::vector<std::string> env) {
  std::vector<std::string> argv = {QUILL_GAUGE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Launch{.program = QUILL_GAUGE_BIN, .argv = argv, .env = std::move(env)};
}

std::unique_ptr<Process> PrivateBus::start_client(const std::vector<std::string>& args) const {
  return std::make_unique<Process>(client_launch(args, env()));
}

Finished PrivateBus::run_client(const std::vector<std::string>& args) const {
  return run(client_launch(args, env()));
}

// Replaces what follows the error name, up to the line feed, because the wording differs between
// buses. With the name "E", "E: gone\nx" becomes "E: …\nx". The search resumes at the replacement,
// so later lines are cut too.
std::string bus_wording_cut(std::string text, const std::string& error_name) {
  const std::string marker = error_name + ": ";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    const size_t end = text.find('\n', at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, "…");
  }
  return text;
}

// A last line without a line feed counts too, and empty text gives 0. For "ab\nb\nac" and the
// prefix "a" the result is 2.
size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (text.compare(start, prefix.size(), prefix) == 0) ++n;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return n;
}

// Succeeds at n or more, so a test that needs an exact number must also compare the count
// afterwards.
bool wait_count(Process& peer, const std::string& prefix, size_t n,
                std::chrono::milliseconds timeout) {
  return peer.wait_stdout([&](const std::string& out) { return count_lines(out, prefix) >= n; },
                          timeout);
}

// A signal sent before the client's match rule exists would be lost, so tests wait until the rule
// shows in the peer's output.
void wait_subscribed(Process& peer) {
  if (!peer.wait_stdout([](const std::string& out) {
        return out.find("member='CountsUpdated'") != std::string::npos;
      }))
    throw std::runtime_error("the client did not subscribe to CountsUpdated");
}

void tell(Process& peer, const std::string& line) {
  const std::string verb = line.substr(0, line.find('\t'));
  // Counted before sending: the same verb may have been done earlier, and a quick answer counted
  // here would leave the wait expecting one line too many.
  const size_t before = count_lines(peer.out(), "done\t" + verb);
  peer.send(line + "\n");
  if (!wait_count(peer, "done\t" + verb, before + 1))
    throw std::runtime_error("fake_peer did not do: " + line);
}

}  // namespace quill_gauge::testing
