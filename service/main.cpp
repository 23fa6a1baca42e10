// quill_gauged: a small signature-count service for demos and trying quill_gauge. It serves the
// counts of a TSV file on the session bus and announces each change of the file's content.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/address.hpp"
#include "bus/gauger_names.hpp"
#include "bus/handles.hpp"
#include "counts_file.hpp"
#include "fd.hpp"
#include "path_watch.hpp"
#include "standard_streams.hpp"
#include "utf8.hpp"

namespace quill_gauge {
namespace {

constexpr const char* HELP =
    "quill_gauged: serves signature counts on the D-Bus session bus\n"
    "\n"
    "USAGE:\n"
    "    quill_gauged [FILE]\n"
    "\n"
    "Owns org.brenlow.ElectionQuillGauger and serves GetCounts (a{su}) from FILE, a UTF-8 text\n"
    "of lines 'name<TAB>count' (count from 0 to 4294967295; blank lines and a leading byte order\n"
    "mark are skipped). Without FILE, as D-Bus activation starts it, it serves the first\n"
    "quill_gauged/counts.tsv found in $XDG_DATA_HOME (~/.local/share by default), then in each\n"
    "folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share by default); with none of them, the\n"
    "sample counts that an install puts in quill-gauged/sample-counts.tsv of those folders. An\n"
    "install never writes a counts.tsv. Your own counts go in the first:\n"
    "    mkdir -p ~/.local/share/quill_gauged\n"
    "    cp /usr/share/quill-gauged/sample-counts.tsv ~/.local/share/quill_gauged/counts.tsv\n"
    "A missing file (or a folder in its place) serves no candidates until it appears.\n"
    "\n"
    "The file is watched (its target too, when it is a symbolic link): once a save is done (its\n"
    "folder quiet for 100 ms; up to 1 s while a write is open or the file was renamed away), it\n"
    "is read again and, when its counts changed, the signal CountsUpdated is emitted. One\n"
    "CountsUpdated also follows taking the name, so that listening clients refresh after a\n"
    "restart. A malformed file, one that D-Bus cannot carry (noncharacters, a reply past\n"
    "D-Bus's size limit), or one past 256 MiB is reported as FILE:LINE: reason or FILE: reason,\n"
    "and the previous counts stay served. Losing the bus ends it with an Error: line and\n"
    "status 1.\n"
    "\n"
    "Errors go to standard error: under D-Bus activation, that is the journal with a systemd\n"
    "user session (journalctl --user -u quill_gauged), the terminal of dbus-run-session, and\n"
    "nowhere under a bus that dbus-launch forked; run quill_gauged in a terminal to see them.\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help    Print this help\n";

namespace fs = std::filesystem;

// How long the file's folders must stay quiet before the file is read: long enough for the steps
// of one save to come together, short enough that a bar shows the save at once. The steps of a
// save by vim, cp, sed or a shell redirection came within 28 ms of each other on a loaded machine.
constexpr uint64_t SETTLE_USEC = 100'000;
// The longest that a read waits for a file still being written, or for a served file gone from
// its place (an editor renames it aside, then writes the new one), to come back.
constexpr uint64_t LONGEST_HOLD_USEC = 1'000'000;

struct Service {
  // The files looked up in turn, the first one there served: FILE alone, or the data folders'.
  std::vector<fs::path> candidates;
  // The index in `candidates` of the file whose counts are served; candidates.size() for none.
  size_t served = 0;
  Counts counts;
  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  // The folders of the candidates' lookup, read without blocking, so that the events that came
  // during a read can be taken at its end; and their source in the event loop.
  PathWatch paths;
  EventSourcePtr paths_source;
  // Fires once the folders have been quiet for SETTLE_USEC.
  EventSourcePtr settle;
  // When the first event since the last read came (CLOCK_MONOTONIC); 0 while none has.
  uint64_t first_event = 0;
};

// Writes `line` to standard error as one line: bytes from a file or a path (NUL, ESC) are
// escaped, as the client escapes what the bus sends it.
void say(const std::string& line) { std::cerr << one_line(line) << "\n"; }

// What a candidate's path holds now.
struct Read {
  enum Kind { TEXT, ABSENT, FOLDER, FAILED } kind;
  // The content, or why it could not be read.
  std::string text;
};

// The most that a counts file may hold. A GetCounts reply carries at most 64 MiB of names and
// counts, so a larger file serves nobody; reading one (a sparse file, say) whole could exhaust
// the memory.
constexpr size_t MOST_FILE_BYTES = size_t{256} << 20;

Read too_large(size_t size) {
  return {Read::FAILED, "too large to read: " + std::to_string(size) + " bytes, more than the " +
                            std::to_string(MOST_FILE_BYTES) + " that a counts file may hold"};
}

// Reads the file at `file` (following links) without blocking on a FIFO or a device.
Read read_file(const fs::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return {Read::ABSENT, {}};
    return {Read::FAILED, std::strerror(errno)};
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) < 0) return {Read::FAILED, std::strerror(errno)};
  if (S_ISDIR(status.st_mode)) return {Read::FOLDER, {}};
  if (!S_ISREG(status.st_mode)) return {Read::FAILED, "not a regular file"};
  const auto size = static_cast<size_t>(status.st_size);
  if (size > MOST_FILE_BYTES) return too_large(size);
  // Read straight into the text (no buffer on the stack, which may be small): room for the size
  // and a byte more, to see the end, and more room while the file grows.
  std::string text(size + 1, '\0');
  size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Read::FAILED, std::strerror(errno)};
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (filled > MOST_FILE_BYTES) return too_large(filled);
    if (filled == text.size())
      text.resize(std::min(filled + (size_t{1} << 16), MOST_FILE_BYTES + 1));
  }
  text.resize(filled);
  return {Read::TEXT, std::move(text)};
}

// What the lookup of the candidates found.
struct Choice {
  enum Kind { COUNTS, PROBLEM } kind;
  // The candidate found: its index, or candidates.size() when none is there.
  size_t index;
  // COUNTS: what it holds.
  Counts counts;
  // PROBLEM: "FILE:LINE: reason" or "FILE: reason".
  std::string problem;
};

// The first candidate that holds a file, read and parsed; a folder in a file's place counts as
// gone.
Choice choose(const Service& service) {
  for (size_t i = 0; i < service.candidates.size(); ++i) {
    const std::string candidate = service.candidates[i].string();
    Read read = read_file(candidate);
    if (read.kind == Read::ABSENT || read.kind == Read::FOLDER) continue;
    if (read.kind == Read::FAILED) return {Choice::PROBLEM, i, {}, candidate + ": " + read.text};
    auto parsed = parse_counts_file(read.text);
    if (const auto* problem = std::get_if<FileProblem>(&parsed)) {
      const std::string line = problem->line != 0 ? ":" + std::to_string(problem->line) : "";
      return {Choice::PROBLEM, i, {}, candidate + line + ": " + problem->reason};
    }
    return {Choice::COUNTS, i, std::get<Counts>(std::move(parsed)), {}};
  }
  return {Choice::COUNTS, service.candidates.size(), {}, {}};
}

int get_counts(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const auto& service = *static_cast<Service*>(userdata);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  MessagePtr reply(raw);
  if ((r = sd_bus_message_open_container(raw, 'a', "{su}")) < 0) return r;
  for (const CountEntry entry : service.counts)
    if ((r = sd_bus_message_append(raw, "{su}", entry.name.data(), entry.count)) < 0) return r;
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

// elogind 246's SD_BUS_VTABLE_END initializes only the first field of its union's first member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(gauger::GET_COUNTS, "", "a{su}", get_counts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL(gauger::COUNTS_UPDATED, "", 0),
    SD_BUS_VTABLE_END,
};
#pragma GCC diagnostic pop

void announce(sd_bus* bus) {
  const int r =
      sd_bus_emit_signal(bus, gauger::PATH, gauger::INTERFACE, gauger::COUNTS_UPDATED, "");
  if (r < 0)
    std::cerr << "quill_gauged: failed to emit CountsUpdated: " << std::strerror(-r) << "\n";
}

void tell_served(const Service& service) {
  if (service.served == service.candidates.size())
    say("quill_gauged: no counts file: serving 0 candidates");
  else
    say("quill_gauged: serving " + std::to_string(service.counts.size()) + " candidates from " +
        service.candidates[service.served].string());
}

// Reads again at `when`, unless an event comes first.
void settle_at(Service& service, uint64_t when) {
  int r = sd_event_source_set_time(service.settle.get(), when);
  if (r >= 0) r = sd_event_source_set_enabled(service.settle.get(), SD_EVENT_ONESHOT);
  if (r < 0)
    say(std::string("quill_gauged: failed to set the timer of the next read: ") +
        std::strerror(-r));
}

// Reads again once the folders have been quiet for SETTLE_USEC.
void settle_later(Service& service) {
  uint64_t now = 0;
  if (const int r = sd_event_now(service.event, CLOCK_MONOTONIC, &now); r < 0) {
    say(std::string("quill_gauged: failed to read the clock: ") + std::strerror(-r));
    return;
  }
  if (service.first_event == 0) service.first_event = now;
  settle_at(service, now + SETTLE_USEC);
}

// Serves what the lookup found, and announces another file served or other counts; a problem is
// reported and keeps the previous counts.
void take(Service& service, Choice choice) {
  if (choice.kind == Choice::PROBLEM) {
    say(choice.problem);
    return;
  }
  const bool moved = choice.index != service.served;
  const bool changed = choice.counts != service.counts;
  service.served = choice.index;
  service.counts = std::move(choice.counts);
  if (moved) tell_served(service);
  // Another file served is announced even with the same counts: listeners learn of the switch.
  if (changed || moved) announce(service.bus);
}

// Takes the file events queued so far; when one of them matters, the file is read once they
// settle. Returns whether one mattered.
bool take_events(Service& service) {
  const bool mattered = service.paths.take_events();
  if (mattered) settle_later(service);
  return mattered;
}

int on_file_events(sd_event_source*, int, uint32_t, void* userdata) {
  (void)take_events(*static_cast<Service*>(userdata));  // a timer is set when one matters
  return 0;
}

// The folders have been quiet: the watches follow what the lookup needs now, and the file is
// read, unless a save is still in progress.
int on_settled(sd_event_source*, uint64_t now, void* userdata) {
  Service& service = *static_cast<Service*>(userdata);
  // A folder that cannot be watched only misses updates.
  (void)service.paths.follow(service.candidates);
  const bool may_hold = now < service.first_event + LONGEST_HOLD_USEC;
  if (may_hold && service.paths.writing()) {
    settle_at(service, service.first_event + LONGEST_HOLD_USEC);
    return 0;
  }
  Choice choice = choose(service);
  // A write while the file was read may have torn what was read: it is read again once that
  // write settles too.
  if (take_events(service)) return 0;
  // Empty while a write is still open, past the longest hold: truncated, and not written again
  // yet.
  if (service.paths.writing() && choice.kind == Choice::COUNTS &&
      choice.index < service.candidates.size() && choice.counts.size() == 0) {
    settle_at(service, now + SETTLE_USEC);
    return 0;
  }
  // The served file gone, with no new one in its place yet: an editor may be between renaming
  // it aside and writing the new one.
  if (may_hold && choice.index > service.served) {
    settle_at(service, service.first_event + LONGEST_HOLD_USEC);
    return 0;
  }
  service.first_event = 0;
  take(service, std::move(choice));
  return 0;
}

int fail(const std::string& what, int r) {
  say("Error: " + what + ": " + std::strerror(-r));
  return 1;
}

// Ends the service once its bus has gone: serving nobody would only hold the name's place.
int on_message(sd_bus_message* message, void* event, sd_bus_error*) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") <= 0)
    return 0;
  std::cerr << "Error: lost the connection to the session bus\n";
  return sd_event_exit(static_cast<sd_event*>(event), 1);
}

// The user's own data folder: $XDG_DATA_HOME, by default ~/.local/share. A relative path is
// ignored, as the XDG Base Directory rules ask.
std::optional<fs::path> data_home() {
  if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && *home == '/')
    return fs::path(home);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home) / ".local" / "share";
  return std::nullopt;
}

// The system's data folders, $XDG_DATA_DIRS, by default /usr/local/share:/usr/share.
std::vector<fs::path> data_dirs() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::vector<fs::path> out;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    if (dir.starts_with('/')) out.emplace_back(dir);
  }
  return out;
}

constexpr const char* COUNTS_FILE = "quill_gauged/counts.tsv";
// Installed apart from every counts.tsv, so that an install into ~/.local never replaces the
// user's own file.
constexpr const char* SAMPLE_FILE = "quill-gauged/sample-counts.tsv";

int serve(std::vector<fs::path> candidates, bool explicit_file) {
  Service service;
  service.candidates = std::move(candidates);
  if (explicit_file) {
    const fs::path& file = service.candidates.front();
    std::error_code error;
    // A mistyped path makes no folders.
    if (!fs::is_directory(file.parent_path(), error)) {
      say("Error: failed to watch " + file.string() + ": there is no folder " +
          file.parent_path().string());
      return 1;
    }
    if (fs::is_directory(file, error)) {
      say("Error: failed to read " + file.string() + ": it is a folder");
      return 1;
    }
  } else {
    // The user's own folder is made, so that the file can appear in it and be seen.
    std::error_code ignored;
    fs::create_directories(service.candidates.front().parent_path(), ignored);
  }

  sd_event* raw_event = nullptr;
  if (const int r = sd_event_default(&raw_event); r < 0)
    return fail("failed to make the event loop", r);
  EventPtr event(raw_event);
  service.event = event.get();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  for (const int signal : {SIGTERM, SIGINT})
    if (const int r = sd_event_add_signal(event.get(), nullptr, signal, nullptr, nullptr); r < 0)
      return fail("failed to handle the signals that stop it", r);

  sd_event_source* settle = nullptr;
  if (const int r =
          sd_event_add_time(event.get(), &settle, CLOCK_MONOTONIC, 0, 1000, on_settled, &service);
      r < 0)
    return fail("failed to make the timer of the reads", r);
  service.settle.reset(settle);
  // Below the file events: those already queued are taken before the read.
  if (const int r = sd_event_source_set_priority(settle, SD_EVENT_PRIORITY_IDLE); r < 0)
    return fail("failed to make the timer of the reads", r);
  if (const int r = sd_event_source_set_enabled(settle, SD_EVENT_OFF); r < 0)
    return fail("failed to make the timer of the reads", r);

  if (const int r = service.paths.open(); r < 0) return fail("failed to watch files", r);
  sd_event_source* paths_source = nullptr;
  if (const int r = sd_event_add_io(event.get(), &paths_source, service.paths.fd(), EPOLLIN,
                                    on_file_events, &service);
      r < 0)
    return fail("failed to watch files", r);
  service.paths_source.reset(paths_source);

  // Watched before the first read, so that no change in between is missed.
  if (const int r = service.paths.follow(service.candidates); r < 0)
    return fail("failed to watch the folder of " + service.candidates.front().string(), r);
  Choice first = choose(service);
  if (first.kind == Choice::PROBLEM) {
    say(first.problem);
    return 1;
  }
  service.served = first.index;
  service.counts = std::move(first.counts);
  // Written meanwhile: read again once that settles.
  (void)take_events(service);

  // The client's address rule and wording, rather than sd_bus_open_user's, which names no address.
  const SessionBusAddress where = session_bus_address();
  sd_bus* raw_bus = nullptr;
  if (const int r = sd_bus_new(&raw_bus); r < 0) return fail(where.connect_failure, r);
  BusPtr bus(raw_bus);
  if (const int r = sd_bus_set_address(raw_bus, where.address.c_str()); r < 0)
    return fail(where.connect_failure, r);
  if (const int r = sd_bus_set_bus_client(raw_bus, 1); r < 0) return fail(where.connect_failure, r);
  if (const int r = sd_bus_start(raw_bus); r < 0) return fail(where.connect_failure, r);
  service.bus = bus.get();
  if (const int r = sd_bus_add_object_vtable(bus.get(), nullptr, gauger::PATH, gauger::INTERFACE,
                                             VTABLE, &service);
      r < 0)
    return fail("failed to serve the object", r);
  if (const int r = sd_bus_request_name(bus.get(), gauger::NAME, 0); r == -EEXIST) {
    std::cerr << "Error: " << gauger::NAME
              << " is already owned by another program on this bus (an installed quill_gauged "
                 "may have been started by D-Bus activation)\n";
    return 1;
  } else if (r < 0) {
    return fail(std::string("failed to own ") + gauger::NAME, r);
  }
  if (const int r = sd_bus_attach_event(bus.get(), event.get(), 0); r < 0)
    return fail("failed to attach the bus", r);
  if (const int r = sd_bus_add_filter(bus.get(), nullptr, on_message, event.get()); r < 0)
    return fail("failed to watch the bus", r);

  tell_served(service);
  // Clients listening from before a restart refresh now, whatever changed while it was down.
  announce(bus.get());
  const int r = sd_event_loop(event.get());
  if (r < 0) return fail("event loop failed", r);
  return r;
}

}  // namespace
}  // namespace quill_gauge

int main(int argc, char** argv) {
  quill_gauge::hold_closed_standard_streams();
  namespace fs = std::filesystem;
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::cout << quill_gauge::HELP;
    return 0;
  }
  if (argc > 2 || first.starts_with("-")) {
    std::cerr << "usage: quill_gauged [FILE] (see quill_gauged --help)\n";
    return 2;
  }
  if (argc == 2) {
    if (first.empty()) {
      std::cerr << "Error: FILE is empty: give the path of a counts file\n";
      return 1;
    }
    // Made absolute once, here: a relative path has nothing to stand on once the folder that the
    // service started in is gone.
    std::error_code error;
    fs::path file = fs::absolute(argv[1], error);
    if (error) {
      std::cerr << "Error: failed to find " << argv[1] << ": " << error.message() << "\n";
      return 1;
    }
    return quill_gauge::serve({std::move(file)}, true);
  }
  const auto home = quill_gauge::data_home();
  if (!home) {
    std::cerr << "Error: no FILE given, and neither XDG_DATA_HOME nor HOME is set\n";
    return 1;
  }
  // Counts of the user's, then of the system's, then the sample, which is found in the user's
  // folder too after an install into ~/.local.
  const std::vector<fs::path> dirs = quill_gauge::data_dirs();
  std::vector<fs::path> candidates = {*home / quill_gauge::COUNTS_FILE};
  for (const fs::path& dir : dirs) candidates.push_back(dir / quill_gauge::COUNTS_FILE);
  candidates.push_back(*home / quill_gauge::SAMPLE_FILE);
  for (const fs::path& dir : dirs) candidates.push_back(dir / quill_gauge::SAMPLE_FILE);
  return quill_gauge::serve(std::move(candidates), false);
}
