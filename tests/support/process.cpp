/*
 * Starts a child program with pipes on its standard streams and collects what it prints until it
 * ends. The constructor forks, redirects and executes, and learns through a fourth pipe whether
 * the start failed. After that, pump() does the reading: the wait functions call it in a loop, and
 * it appends to the stored text and sets a descriptor to -1 when its stream ends. The stored exit
 * status also records that the child has been reaped.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace quill_gauge::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the strings' own buffers, so the words must outlive the result and stay
// unchanged. The closing null is what execve needs to find the end.
std::vector<char*> c_words(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (std::string& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 marks the stream as ended for the wait loops and makes a second close do nothing.
  fd = -1;
}

// Whether a text holds `lines` newline characters.
std::function<bool(const std::string&)> holds_lines(size_t lines) {
  return [lines](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  };
}

}  // namespace

namespace {

// Both ends of a pipe, each closed unless it is taken.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (pipe2(ends, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("failed to make a pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_fd(ends[0]);
    close_fd(ends[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Leaves -1 behind, so the destructor skips the end that now belongs to the caller.
  int take(int end) { return std::exchange(ends[end], -1); }
};

// What a child that could not start the program writes into its report pipe, before it ends.
// A successful exec closes the pipe with nothing written.
struct StartFailure {
  enum Step { kRedirect, kOpenStdout, kInChild, kExec };
  Step step;
  int error;
};

std::string describe(const StartFailure& failure, const Launch& launch) {
  // Error 0 is what the child reports when in_child throws, since there is no errno to pass on.
  const std::string cause = failure.error != 0 ? std::strerror(failure.error) : "an exception";
  switch (failure.step) {
    case StartFailure::kRedirect:
      return "failed to redirect the child's standard streams: " + cause;
    case StartFailure::kOpenStdout:
      return "failed to open " + launch.stdout_path.value_or("") +
             " as the child's standard output: " + cause;
    case StartFailure::kInChild:
      return "failed to prepare the child: " + cause;
    case StartFailure::kExec:
      break;
  }
  return "failed to execute " + launch.program + ": " + cause;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Process::Process(const Launch& launch) {
  Pipe in, out, err, report;
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = launch.env;
  std::vector<char*> c_argv = c_words(argv);
  std::vector<char*> c_env = c_words(env);
  if (argv.empty()) c_argv = {nullptr};

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("failed to fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Nothing of the runner's own is written to: a step that fails reports why and ends the child.
    const auto fail = [&](StartFailure::Step step, int error) {
      const StartFailure failure{step, error};
      // The report is all the child can do; a failed write leaves only its status 127.
      (void)!::write(report.ends[1], &failure, sizeof failure);
      // Ends the child at once, without running the exit handlers and destructors it copied from
      // the parent.
      _exit(127);
    };
    // The pipe ends are close-on-exec, but the copy dup2 makes is not, so the program keeps its
    // standard streams and nothing else of these pipes.
    if (dup2(in.ends[0], 0) < 0) fail(StartFailure::kRedirect, errno);
    if (launch.stdout_reader_gone) {
      int gone[2];
      if (pipe(gone) != 0) fail(StartFailure::kRedirect, errno);
      ::close(gone[0]);
      if (dup2(gone[1], 1) < 0) fail(StartFailure::kRedirect, errno);
    } else if (launch.stdout_path) {
      const int fd = open(launch.stdout_path->c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) fail(StartFailure::kOpenStdout, errno);
      if (dup2(fd, 1) < 0) fail(StartFailure::kRedirect, errno);
    } else if (dup2(out.ends[1], 1) < 0) {
      fail(StartFailure::kRedirect, errno);
    }
    // Must follow the set-up of descriptor 1, because merging copies whatever that is by now.
    if (dup2(launch.merge_stderr ? 1 : err.ends[1], 2) < 0) fail(StartFailure::kRedirect, errno);
    // An ignored signal stays ignored across exec, so the program would otherwise inherit that
    // from the test runner.
    signal(SIGPIPE, SIG_DFL);
    if (launch.in_child) {
      try {
        launch.in_child();
      } catch (...) {
        fail(StartFailure::kInChild, 0);
      }
    }
    execve(launch.program.c_str(), c_argv.data(), c_env.data());
    fail(StartFailure::kExec, errno);
  }

  // From here on, the child is reaped before anything is thrown.
  const auto abandon = [&](const std::string& message) {
    ::kill(pid_, SIGKILL);
    // A constructor that throws gets no destructor call, so the child has to be reaped here.
    reap(pid_);
    throw std::runtime_error(message);
  };
  // While the parent held this end open, the read below would never see the end of the pipe after
  // a successful exec.
  close_fd(report.ends[1]);
  StartFailure failure{};
  ssize_t n;
  do {
    // Blocks until exec closes the child's end, giving 0, or a report arrives. The constructor
    // therefore returns only once the program has been executed.
    n = read(report.ends[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n < 0) abandon(std::string("failed to read the child's start: ") + std::strerror(errno));
  if (n > 0) abandon(describe(failure, launch));
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) abandon(std::string("failed to open the child's pidfd: ") + std::strerror(errno));
  // The ends not taken close when the constructor returns; if the parent kept the child's write
  // ends, its output would never reach an end.
  in_ = in.take(1);
  out_fd_ = out.take(0);
  err_fd_ = err.take(0);
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it is signalled only while no status is
  // stored.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pidfd_);
}

bool Process::pump(std::chrono::milliseconds timeout) {
  // poll ignores a negative descriptor, so one closed stream does not disturb the other.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
  if (ready <= 0) return false;
  char buffer[65536];
  const auto drain = [&](pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    // One read per call, of at most 65536 bytes; the callers loop for the rest. After a hang-up,
    // reads still return what is left in the pipe and then 0, which closes the stream.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
    } else {
      close_fd(fd);
    }
  };
  drain(fds[0], out_fd_, out_);
  drain(fds[1], err_fd_, err_);
  return true;
}

bool Process::wait_stream(const std::string& text, const int& fd,
                          const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // text and fd refer to members that pump() changes, so each round sees fresh values. The text is
  // tested before the descriptor, so output that arrived just before the end still counts.
  while (!done(text)) {
    if (fd < 0) return false;
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 0ms);
    // With no time left, what is already in the pipe is still read.
    if (!pump(left) && left == 0ms) return done(text);
  }
  return true;
}

bool Process::wait_stdout(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  return wait_stream(out_, out_fd_, done, timeout);
}

bool Process::wait_lines(size_t lines, std::chrono::milliseconds timeout) {
  return wait_stream(out_, out_fd_, holds_lines(lines), timeout);
}

bool Process::wait_stderr_lines(size_t lines, std::chrono::milliseconds timeout) {
  return wait_stream(err_, err_fd_, holds_lines(lines), timeout);
}

void Process::close_stdout() { close_fd(out_fd_); }

size_t Process::unread_stdout() const {
  int unread = 0;
  if (out_fd_ < 0 || ioctl(out_fd_, FIONREAD, &unread) != 0) return 0;
  return static_cast<size_t>(unread);
}

void Process::send(const std::string& text) {
  // A partial write counts as a failure too.
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("failed to write to the child");
}

void Process::kill(int signal) { ::kill(pid_, signal); }

int Process::wait(std::chrono::milliseconds timeout) {
  // Gives the child the end of its input, so one that reads to the end can finish. Any send() has
  // to come before this.
  close_fd(in_);
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int raw;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3, while death by SIGKILL, signal 9, gives 128 + 9 = 137. Once set, a
      // later wait() returns it without calling waitpid again.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    // Reading keeps a chatty child from blocking on a full pipe; once both pipes are closed, the
    // child is only waited for.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      // The 20 ms cap brings the loop back to waitpid even if the pipes stay silent but open after
      // the child has ended.
      pump(std::min(left, std::chrono::milliseconds(20)));
    } else {
      pollfd ended = {pidfd_, POLLIN, 0};
      poll(&ended, 1, static_cast<int>(left.count()));
    }
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(100ms);
  return *status_;
}

Finished run(const Launch& launch, std::chrono::milliseconds timeout) {
  Process process(launch);
  // Waits before the texts are copied, since waiting is what fills them. After a timeout the
  // status is -1 and the destructor kills the child.
  const int status = process.wait(timeout);
  return {status, process.out(), process.err()};
}

std::vector<std::string> clean_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // A variable in `extra` replaces ours.
  const auto replaced = [&](std::string_view word) {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
      const size_t eq = e.find('=');
      // The comparison includes the equals sign, so "PATH=/x" replaces PATH but not a longer name
      // such as PATH_EXTRA. A word without one replaces nothing.
      return eq != std::string::npos && word.starts_with(std::string_view(e).substr(0, eq + 1));
    });
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view word = *entry;
    if (word.starts_with("DBUS_SESSION_BUS_ADDRESS=") || word.starts_with("XDG_RUNTIME_DIR=") ||
        word.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") || word.starts_with("NO_COLOR=") ||
        word.starts_with("QUILL_GAUGE_FORMAT=") || replaced(word))
      continue;
    env.emplace_back(word);
  }
  // Added after the filter, so a variable dropped above can still be set by the caller.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace quill_gauge::testing
