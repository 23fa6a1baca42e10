// quill_gauged: a small signature-count service for demos and trying quill_gauge. It serves the
// counts of a TSV file on the session bus and announces each change of the file's content.
#include <sys/inotify.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "bus/handles.hpp"
#include "counts_file.hpp"
#include "standard_streams.hpp"

namespace quill_gauge {
namespace {

constexpr const char* NAME = "org.brenlow.ElectionQuillGauger";
constexpr const char* PATH = "/org/brenlow/ElectionQuillGauger";
constexpr const char* INTERFACE = "org.brenlow.ElectionQuillGauger";

constexpr const char* HELP =
    "quill_gauged: serves signature counts on the D-Bus session bus\n"
    "\n"
    "USAGE:\n"
    "    quill_gauged [FILE]\n"
    "\n"
    "Owns org.brenlow.ElectionQuillGauger and serves GetCounts (a{su}) from FILE, a UTF-8 text\n"
    "of lines 'name<TAB>count' (count from 0 to 4294967295; blank lines are skipped). Without\n"
    "FILE it serves $XDG_DATA_HOME/quill_gauged/counts.tsv (~/.local/share/... by default), as\n"
    "D-Bus activation starts it; a missing file serves no candidates until it appears.\n"
    "\n"
    "FILE is watched: when its content changes, it is read again and the signal CountsUpdated\n"
    "is emitted. One CountsUpdated also follows taking the name, so that listening clients\n"
    "refresh after a restart. A malformed file is reported as FILE:LINE: reason, and the\n"
    "previous counts stay served. Losing the bus ends it with an Error: line and status 1.\n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help    Print this help\n";

struct Service {
  std::filesystem::path file;
  Counts counts;
  sd_bus* bus = nullptr;
};

// Reads the counts file; a problem is reported on stderr and gives nothing. A missing file
// serves no candidates.
std::optional<Counts> load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Counts{};
    std::cerr << file.string() << ": " << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_counts_file(text.str());
  if (const auto* problem = std::get_if<FileProblem>(&parsed)) {
    std::cerr << file.string() << ":" << problem->line << ": " << problem->reason << "\n";
    return std::nullopt;
  }
  return std::get<Counts>(std::move(parsed));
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

const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCounts", "", "a{su}", get_counts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("CountsUpdated", "", 0),
    SD_BUS_VTABLE_END,
};

void announce(sd_bus* bus) {
  const int r = sd_bus_emit_signal(bus, PATH, INTERFACE, "CountsUpdated", "");
  if (r < 0)
    std::cerr << "quill_gauged: failed to emit CountsUpdated: " << std::strerror(-r) << "\n";
}

int on_file_event(sd_event_source*, const struct inotify_event* event, void* userdata) {
  auto& service = *static_cast<Service*>(userdata);
  if (event->len == 0 || service.file.filename() != event->name) return 0;
  std::optional<Counts> fresh = load(service.file);
  // A malformed file keeps the previous counts; an unchanged one announces nothing.
  if (!fresh || *fresh == service.counts) return 0;
  service.counts = *std::move(fresh);
  announce(service.bus);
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

// $XDG_DATA_HOME/quill_gauged/counts.tsv, by default under ~/.local/share.
std::optional<std::filesystem::path> default_file() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data_home != nullptr && *data_home == '/') {
    base = data_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "quill_gauged" / "counts.tsv";
}

int serve(const std::filesystem::path& file) {
  Service service;
  service.file = std::filesystem::absolute(file);
  std::optional<Counts> counts = load(service.file);
  if (!counts) return 1;
  service.counts = *std::move(counts);

  sd_event* raw_event = nullptr;
  if (const int r = sd_event_default(&raw_event); r < 0)
    return fail("failed to make the event loop", r);
  EventPtr event(raw_event);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  (void)sd_event_add_signal(event.get(), nullptr, SIGTERM, nullptr, nullptr);
  (void)sd_event_add_signal(event.get(), nullptr, SIGINT, nullptr, nullptr);

  sd_bus* raw_bus = nullptr;
  if (const int r = sd_bus_open_user(&raw_bus); r < 0)
    return fail("failed to connect to the session bus", r);
  BusPtr bus(raw_bus);
  service.bus = bus.get();
  if (const int r = sd_bus_add_object_vtable(bus.get(), nullptr, PATH, INTERFACE, VTABLE, &service);
      r < 0)
    return fail("failed to serve the object", r);
  if (const int r = sd_bus_request_name(bus.get(), NAME, 0); r < 0)
    return fail(std::string("failed to own ") + NAME, r);
  if (const int r = sd_bus_attach_event(bus.get(), event.get(), 0); r < 0)
    return fail("failed to attach the bus", r);
  if (const int r = sd_bus_add_filter(bus.get(), nullptr, on_message, event.get()); r < 0)
    return fail("failed to watch the bus", r);

  // The directory is watched, so that editors that replace the file are seen too, and made when
  // missing, so that the file can appear in it.
  std::error_code ignored;
  std::filesystem::create_directories(service.file.parent_path(), ignored);
  sd_event_source* watch = nullptr;
  if (const int r = sd_event_add_inotify(event.get(), &watch, service.file.parent_path().c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO, on_file_event, &service);
      r < 0)
    return fail("failed to watch " + service.file.parent_path().string(), r);
  EventSourcePtr watch_source(watch);

  std::cerr << "quill_gauged: serving " << service.counts.size() << " candidates from "
            << service.file.string() << "\n";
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
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "-h" || first == "--help") {
    std::cout << quill_gauge::HELP;
    return 0;
  }
  if (argc > 2 || first.starts_with("-")) {
    std::cerr << "usage: quill_gauged [FILE] (see quill_gauged --help)\n";
    return 2;
  }
  if (argc == 2) return quill_gauge::serve(argv[1]);
  const auto file = quill_gauge::default_file();
  if (!file) {
    std::cerr << "Error: no FILE given, and neither XDG_DATA_HOME nor HOME is set\n";
    return 1;
  }
  return quill_gauge::serve(*file);
}
