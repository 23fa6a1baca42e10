#include "private_bus.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "bus/address.hpp"

namespace quill_gauge::testing {

PrivateBus::PrivateBus(const std::string& dir_name, const std::string& extra_config) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quill_gauge-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  dir_ = root_ / dir_name;
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(root_ / "services");
  // The daemon parses its listen address as the client does: the path is escaped the same way.
  const std::string socket = escape_address_value((dir_ / "bus").string());
  const auto config = root_ / "bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket << R"(</listen>
  <servicedir>)"
      << (root_ / "services").string() << R"(</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
)" << extra_config
      << R"(
</busconfig>
)";
  daemon_ = std::make_unique<Process>(Launch{
      .program = "/usr/bin/dbus-daemon",
      .argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
      .env = clean_env()});
  if (!daemon_->wait_lines(1))
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->err());
  address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
}

PrivateBus::~PrivateBus() {
  daemon_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> PrivateBus::env() const {
  return clean_env({"DBUS_SESSION_BUS_ADDRESS=" + address_});
}

void PrivateBus::kill() {
  daemon_->kill(SIGKILL);
  daemon_->wait();
}

void PrivateBus::freeze() { daemon_->kill(SIGSTOP); }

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

bool wait_count(Process& peer, const std::string& prefix, size_t n,
                std::chrono::milliseconds timeout) {
  return peer.wait_stdout([&](const std::string& out) { return count_lines(out, prefix) >= n; },
                          timeout);
}

void wait_subscribed(Process& peer) {
  if (!peer.wait_stdout([](const std::string& out) {
        return out.find("member='CountsUpdated'") != std::string::npos;
      }))
    throw std::runtime_error("the client did not subscribe to CountsUpdated");
}

void tell(Process& peer, const std::string& line) {
  const std::string verb = line.substr(0, line.find('\t'));
  const size_t before = count_lines(peer.out(), "done\t" + verb);
  peer.send(line + "\n");
  if (!wait_count(peer, "done\t" + verb, before + 1))
    throw std::runtime_error("fake_peer did not do: " + line);
}

}  // namespace quill_gauge::testing
