#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quill_gauge::testing {

using namespace std::chrono_literals;

#ifndef QUILL_GAUGE_TEST_TIME_FACTOR
#define QUILL_GAUGE_TEST_TIME_FACTOR 1
#endif

/// A time budget, the longest a step may take before the test gives up: `base` stretched for
/// builds that run slower (sanitizers). A budget never decides what a test asserts.
constexpr std::chrono::milliseconds budget(std::chrono::milliseconds base) {
  return base * QUILL_GAUGE_TEST_TIME_FACTOR;
}

/// How to start a child process.
struct Launch {
  // The program file to execute.
  std::string program;
  // The argument vector, argv[0] included (it may differ from the program path, or be empty).
  std::vector<std::string> argv;
  // The whole environment of the child, as NAME=value words.
  std::vector<std::string> env;
  // File to open as the child's standard output instead of a pipe (e.g. /dev/full).
  std::optional<std::string> stdout_path;
  // Send the child's standard error into its standard output, to see the order of the two.
  bool merge_stderr = false;
  // Give the child a standard output whose reader has already gone.
  bool stdout_reader_gone = false;
  // Run in the child before exec (resource limits, credentials).
  std::function<void()> in_child;
};

/// A child process with pipes on its standard streams; killed and reaped when destroyed.
class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Reads the child's output until `done(stdout so far)` holds; false when the deadline passes or
  /// the child's stdout closes first.
  bool wait_stdout(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout = budget(10s));
  /// Waits until standard output holds `lines` newline characters.
  bool wait_lines(size_t lines, std::chrono::milliseconds timeout = budget(10s));
  /// Waits until standard error holds `lines` newline characters.
  bool wait_stderr_lines(size_t lines, std::chrono::milliseconds timeout = budget(10s));

  /// Closes our end of the child's standard output, as a reader that goes away does.
  void close_stdout();
  /// How many bytes the child has written to its standard output that we have not read yet.
  size_t unread_stdout() const;
  pid_t pid() const { return pid_; }

  /// Writes to the child's standard input.
  void send(const std::string& text);
  /// Sends `signal` to the child.
  void kill(int signal);
  /// Waits for the child to end, reading its output; returns the exit status, or 128 + the signal,
  /// or -1 when the deadline passes.
  int wait(std::chrono::milliseconds timeout = budget(10s));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits up to `timeout` for output and reads what came; false when nothing came.
  bool pump(std::chrono::milliseconds timeout);
  // Reads the child's output until `done(text)` holds, `text` being the output read from `fd`
  // (closed, and set to -1, at its end).
  bool wait_stream(const std::string& text, const int& fd,
                   const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  // Readable once the child has ended.
  int pidfd_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

/// Runs the launch to its end with no input; returns status, stdout and stderr.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run(const Launch& launch, std::chrono::milliseconds timeout = budget(10s));

/// This process's environment without the variables that locate a bus or change what the client
/// prints (NO_COLOR, QUILL_GAUGE_FORMAT), plus `extra`, whose variables replace ours.
std::vector<std::string> clean_env(const std::vector<std::string>& extra = {});

}  // namespace quill_gauge::testing
