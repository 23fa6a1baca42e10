#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace quill_gauge::testing {

/// Limits of a private bus, beyond the defaults.
struct BusLimits {
  // The match rules a connection may add.
  std::optional<unsigned> match_rules;
};

/// The bus daemon that the tests run on: dbus-daemon, or dbus-broker when the environment
/// variable QUILL_GAUGE_TEST_BUS says "dbus-broker".
bool on_dbus_broker();

/// A new directory under the temporary directory, removed with all it holds when destroyed.
class TemporaryDirectory {
 public:
  /// Makes the directory `prefix` followed by six random characters.
  explicit TemporaryDirectory(const std::string& prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A bus of the test's own, killed at the end: a dbus-daemon (own config, empty service
/// directory) or a dbus-broker (with the tests as its controller).
class PrivateBus {
 public:
  /// Starts the bus listening on the socket "bus" in a new directory named `dir_name` under the
  /// temporary directory.
  explicit PrivateBus(const std::string& dir_name = "quill_gauge-bus", BusLimits limits = {});

  /// The address the daemon printed.
  const std::string& address() const { return address_; }
  /// The directory that holds the socket "bus".
  const std::filesystem::path& dir() const { return dir_; }
  /// Where dbus-daemon looks for the service files of the names it can start.
  std::filesystem::path services() const { return root_.path() / "services"; }
  /// An environment that reaches this bus and no other.
  std::vector<std::string> env() const;
  /// Kills the bus, cutting every connection.
  void kill();
  /// Freezes the bus (SIGSTOP): connections stay open and nothing is answered.
  void freeze();

  /// Starts the fake peer with `options` and waits until it is ready.
  std::unique_ptr<Process> start_peer(const std::vector<std::string>& options) const;
  /// Starts quill_gauge with `args`, on this bus.
  std::unique_ptr<Process> start_client(const std::vector<std::string>& args) const;
  /// Runs quill_gauge with `args` to its end.
  Finished run_client(const std::vector<std::string>& args) const;

 private:
  // Holds the socket's directory, the configuration and the service directory; it goes after
  // the bus, also when the bus does not start.
  TemporaryDirectory root_;
  std::filesystem::path dir_;
  // dbus-daemon, or the controller of dbus-broker.
  std::unique_ptr<Process> daemon_;
  // The process that routes the messages: the daemon's, or the broker's.
  pid_t bus_pid_ = -1;
  std::string address_;
};

/// quill_gauge's launch with `args` and `env`.
Launch client_launch(const std::vector<std::string>& args, std::vector<std::string> env);

/// Sends one script line to the peer and waits for its acknowledgement.
void tell(Process& peer, const std::string& line);

/// Waits until the peer (started with --monitor) has seen a client subscribe to CountsUpdated;
/// throws when it does not come.
void wait_subscribed(Process& peer);

/// `text` with the rest of every line after each `error_name` + ": " replaced by "…": the two
/// buses word their own errors differently, so tests compare the error names only.
std::string bus_wording_cut(std::string text, const std::string& error_name);

/// How many lines of `text` begin with `prefix`.
size_t count_lines(const std::string& text, const std::string& prefix);

/// Waits until the peer's output has `n` lines beginning with `prefix`.
bool wait_count(Process& peer, const std::string& prefix, size_t n,
                std::chrono::milliseconds timeout = budget(10s));

}  // namespace quill_gauge::testing
