#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace quill_gauge::testing {

/// A dbus-daemon of the test's own (own config, empty service directory), killed at the end.
class PrivateBus {
 public:
  /// Starts the daemon listening on the socket "bus" in a new directory named `dir_name` under
  /// the temporary directory; `extra_config` is added to its configuration.
  explicit PrivateBus(const std::string& dir_name = "quill_gauge-bus",
                      const std::string& extra_config = "");
  ~PrivateBus();

  /// The address the daemon printed.
  const std::string& address() const { return address_; }
  /// The directory that holds the socket "bus".
  const std::filesystem::path& dir() const { return dir_; }
  /// An environment that reaches this bus and no other.
  std::vector<std::string> env() const;
  /// Kills the daemon, cutting every connection.
  void kill();
  /// Freezes the daemon (SIGSTOP): connections stay open and nothing is answered.
  void freeze();

  /// Starts the fake peer with `options` and waits until it is ready.
  std::unique_ptr<Process> start_peer(const std::vector<std::string>& options) const;
  /// Starts quill_gauge with `args`, on this bus.
  std::unique_ptr<Process> start_client(const std::vector<std::string>& args) const;
  /// Runs quill_gauge with `args` to its end.
  Finished run_client(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

/// quill_gauge's launch with `args` and `env`.
Launch client_launch(const std::vector<std::string>& args, std::vector<std::string> env);

/// Sends one script line to the peer and waits for its acknowledgement.
void tell(Process& peer, const std::string& line);

/// Waits until the peer (started with --monitor) has seen a client subscribe to CountsUpdated;
/// throws when it does not come.
void wait_subscribed(Process& peer);

/// How many lines of `text` begin with `prefix`.
size_t count_lines(const std::string& text, const std::string& prefix);

/// Waits until the peer's output has `n` lines beginning with `prefix`.
bool wait_count(Process& peer, const std::string& prefix, size_t n,
                std::chrono::milliseconds timeout = 10s);

}  // namespace quill_gauge::testing
