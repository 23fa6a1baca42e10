// quill_gauged: a small signature-count service for demos and trying quill_gauge. It serves the
// counts of a TSV file on the session bus and announces each change of the file's content.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bus/address.hpp"
#include "bus/gauger_names.hpp"
#include "bus/handles.hpp"
#include "counts_file.hpp"
#include "standard_streams.hpp"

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
    "folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share by default), where the package puts\n"
    "sample counts. Your own counts go in the first:\n"
    "    mkdir -p ~/.local/share/quill_gauged\n"
    "    cp /usr/share/quill_gauged/counts.tsv ~/.local/share/quill_gauged/\n"
    "A missing file (or a folder in its place) serves no candidates until it appears.\n"
    "\n"
    "The file is watched (its target too, when it is a symbolic link): when its content changes,\n"
    "it is read again and the signal CountsUpdated is emitted. One CountsUpdated also follows\n"
    "taking the name, so that listening clients refresh after a restart. A malformed file, one\n"
    "that D-Bus cannot carry (noncharacters, a reply past D-Bus's size limit), or one past\n"
    "256 MiB is reported as FILE:LINE: reason or FILE: reason, and the previous counts stay\n"
    "served. Losing the bus ends it with an Error: line and status 1.\n"
    "\n"
    "Errors go to standard error: under D-Bus activation, that is the journal with a systemd\n"
    "user session (journalctl --user -u quill_gauged), the terminal of dbus-run-session, and\n"
    "nowhere under a bus that dbus-launch forked; run quill_gauged in a terminal to see them.\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help    Print this help\n";

namespace fs = std::filesystem;

struct Service;

// One watched folder and the service that its events refresh.
struct Watch {
  Service* service;
  fs::path folder;
  EventSourcePtr source;
};

struct Service {
  // The files looked up in turn, the first one there served: FILE alone, or the data folders'.
  std::vector<fs::path> candidates;
  // The file whose counts are served; empty when no candidate is there.
  fs::path served;
  Counts counts;
  sd_event* event = nullptr;
  sd_bus* bus = nullptr;
  // Every folder that holds a candidate, or a link on the way to one, by path.
  std::map<fs::path, Watch> watches;
  // The folder and file name of each of those candidates and links: the events that matter.
  std::set<std::pair<fs::path, std::string>> watched_names;
};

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
  std::string text;
  text.reserve(size);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Read::FAILED, std::strerror(errno)};
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (text.size() > MOST_FILE_BYTES) return too_large(text.size());
  }
  return {Read::TEXT, std::move(text)};
}

// The counts to serve and their file (empty when none is there).
struct Choice {
  fs::path file;
  Counts counts;
};

// The first candidate that holds a file, read and parsed; a folder in a file's place counts as
// gone. A file that cannot be read or is malformed is reported on stderr and gives nothing.
std::optional<Choice> choose(const Service& service) {
  for (const fs::path& candidate : service.candidates) {
    Read read = read_file(candidate);
    if (read.kind == Read::ABSENT || read.kind == Read::FOLDER) continue;
    if (read.kind == Read::FAILED) {
      std::cerr << candidate.string() << ": " << read.text << "\n";
      return std::nullopt;
    }
    auto parsed = parse_counts_file(read.text);
    if (const auto* problem = std::get_if<FileProblem>(&parsed)) {
      std::cerr << candidate.string();
      if (problem->line != 0) std::cerr << ":" << problem->line;
      std::cerr << ": " << problem->reason << "\n";
      return std::nullopt;
    }
    return Choice{candidate, std::get<Counts>(std::move(parsed))};
  }
  return Choice{};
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
  if (service.served.empty())
    std::cerr << "quill_gauged: no counts file: serving 0 candidates\n";
  else
    std::cerr << "quill_gauged: serving " << service.counts.size() << " candidates from "
              << service.served.string() << "\n";
}

int on_file_event(sd_event_source*, const struct inotify_event* event, void* userdata);

constexpr uint32_t WATCHED_EVENTS =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;

// Watches `folder` unless it is watched already; returns 0, or the failure.
int watch_folder(Service& service, const fs::path& folder) {
  if (service.watches.contains(folder)) return 0;
  Watch& watch = service.watches[folder];
  watch.service = &service;
  watch.folder = folder;
  sd_event_source* source = nullptr;
  const int r = sd_event_add_inotify(service.event, &source, folder.c_str(), WATCHED_EVENTS,
                                     on_file_event, &watch);
  if (r < 0) {
    service.watches.erase(folder);
    return r;
  }
  watch.source.reset(source);
  return 0;
}

// Watches the folder of each candidate and, along each chain of symbolic links, the folder of
// each link and of its target, so that an edit of the target and a link made to point elsewhere
// are both seen. A folder that is not there is seen appearing from the nearest one above it that
// is. Returns the first failure to watch a folder that exists.
int watch_candidates(Service& service) {
  service.watched_names.clear();
  int failure = 0;
  for (fs::path path : service.candidates) {
    // As many links as the kernel follows in one path.
    for (int link = 0; link <= 40; ++link) {
      const fs::path folder = path.parent_path();
      service.watched_names.emplace(folder, path.filename().string());
      const int r = watch_folder(service, folder);
      // A data folder that does not exist holds no file; one that exists must be watched.
      if (r < 0 && r != -ENOENT && failure == 0) failure = r;
      // A folder above that cannot be watched only misses the folder's making.
      int above = r;
      for (fs::path missing = folder; above == -ENOENT && missing.has_relative_path();
           missing = missing.parent_path()) {
        service.watched_names.emplace(missing.parent_path(), missing.filename().string());
        above = watch_folder(service, missing.parent_path());
      }
      std::error_code error;
      if (!fs::is_symlink(fs::symlink_status(path, error))) break;
      const fs::path target = fs::read_symlink(path, error);
      if (error) break;
      path = (folder / target).lexically_normal();
    }
  }
  return failure;
}

// Looks the candidates up again: a changed content, or another file served, is taken and
// announced; a problem keeps the previous counts.
void refresh(Service& service) {
  (void)watch_candidates(service);  // a folder that cannot be watched only misses updates
  std::optional<Choice> choice = choose(service);
  if (!choice) return;
  const bool moved = choice->file != service.served;
  const bool changed = choice->counts != service.counts;
  service.served = std::move(choice->file);
  service.counts = std::move(choice->counts);
  if (moved) tell_served(service);
  // Another file served is announced even with the same counts: listeners learn of the switch.
  if (changed || moved) announce(service.bus);
}

int on_file_event(sd_event_source*, const struct inotify_event* event, void* userdata) {
  const auto& watch = *static_cast<Watch*>(userdata);
  Service& service = *watch.service;
  if (event->mask & IN_IGNORED) {
    // The folder is gone (its file with it): its watch is dead, and a folder made again in its
    // place is another one, to be watched afresh.
    const fs::path folder = watch.folder;
    service.watches.erase(folder);
    refresh(service);
    return 0;
  }
  // Past the kernel's queue of events, any of ours may have been lost: look again.
  if (event->mask & IN_Q_OVERFLOW) {
    refresh(service);
    return 0;
  }
  if (event->len == 0 || !service.watched_names.contains({watch.folder, event->name})) return 0;
  // A regular file is read once written and closed, not when it is made still empty; a symbolic
  // link, a folder on the way to a file, and a hard link to a whole file (ln, cp -l: it is never
  // written) count as soon as they are made.
  if ((event->mask & IN_CREATE) && !(event->mask & IN_ISDIR)) {
    struct stat made {};
    if (::lstat((watch.folder / event->name).c_str(), &made) != 0) return 0;
    if (S_ISREG(made.st_mode) && made.st_nlink < 2) return 0;
  }
  refresh(service);
  return 0;
}

int fail(const std::string& what, int r) {
  std::cerr << "Error: " << what << ": " << std::strerror(-r) << "\n";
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

int serve(std::vector<fs::path> candidates, bool explicit_file) {
  Service service;
  service.candidates = std::move(candidates);
  if (explicit_file) {
    const fs::path& file = service.candidates.front();
    std::error_code error;
    // A mistyped path makes no folders.
    if (!fs::is_directory(file.parent_path(), error)) {
      std::cerr << "Error: failed to watch " << file.string() << ": there is no folder "
                << file.parent_path().string() << "\n";
      return 1;
    }
    if (fs::is_directory(file, error)) {
      std::cerr << "Error: failed to read " << file.string() << ": it is a folder\n";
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

  // Watched before the first read, so that no change in between is missed.
  if (const int r = watch_candidates(service); r < 0)
    return fail("failed to watch the folder of " + service.candidates.front().string(), r);
  std::optional<Choice> first = choose(service);
  if (!first) return 1;
  service.served = std::move(first->file);
  service.counts = std::move(first->counts);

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
  std::vector<fs::path> candidates = {*home / quill_gauge::COUNTS_FILE};
  for (const fs::path& dir : quill_gauge::data_dirs())
    candidates.push_back(dir / quill_gauge::COUNTS_FILE);
  return quill_gauge::serve(std::move(candidates), false);
}
