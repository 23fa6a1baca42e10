#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "bus/address.hpp"
#include "bus/bus.hpp"
#include "bus/calls.hpp"
#include "cli.hpp"
#include "error.hpp"
#include "output.hpp"
#include "report.hpp"
#include "standard_streams.hpp"

namespace quill_gauge {
namespace {

// The selection that --left puts in place of the given names, already lowercase.
constexpr std::array<std::string_view, 4> LEFT = {"trivel", "bérluzaux", "tolem", "dorvane"};

void prepare_selection(Cli& cli) {
  if (cli.names)
    for (std::string& name : *cli.names) name = lowercase(name);
  if (cli.left) cli.names.emplace(LEFT.begin(), LEFT.end());
}

// A failed notification is reported and dropped: the update's report line still follows.
void notify_update(NotificationsProxy& notifications, std::span<const ReportEntry> entries) {
  try {
    (void)notifications.notify_update(entries);
  } catch (const Error& error) {
    // The run's end, not the notification's failure.
    if (error.is_reader_gone()) throw;
    (void)write_all(STDERR_FILENO,
                    std::string("Failed to send notification : ") + error.what() + "\n");
  }
}

// Connects and prints what the options ask for: the candidate list, or the report line, then with
// --listen one more per update, each by `print`.
void list_or_report(Bus& bus, const Cli& cli, ReportPrinter print) {
  bus.connect(session_bus_address());
  ElectionQuillGaugerProxy service(bus);
  std::optional<NotificationsProxy> notifications;
  if (cli.notify) notifications.emplace(bus);
  if (cli.list) {
    candidate_list(service.get_counts(), write_stdout);
    return;
  }
  print(cli, service.get_counts());
  if (!cli.listen) return;
  CountsUpdatedStream updates = service.receive_counts_updated();
  for (;;) {
    const Counts counts = service.get_counts_after(updates);
    // The notification's entries are those of the line; the line itself is made as the first.
    if (notifications) notify_update(*notifications, report_entries(cli, counts));
    print(cli, counts);
  }
}

void report_failure(const Error& error) {
  if (error.is_reader_gone()) {
    // The reader is gone: end as a filter does, quietly, by the signal's default action.
    (void)std::signal(SIGPIPE, SIG_DFL);
    (void)std::raise(SIGPIPE);
    return;
  }
  (void)write_all(STDERR_FILENO, std::string("Error: ") + error.what() + "\n");
}

}  // namespace
}  // namespace quill_gauge

int main(int argc, char** argv) {
  using namespace quill_gauge;
  hold_closed_standard_streams();
  // A closed pipe is seen as EPIPE from write, where it can be handled, not as a fatal signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // The worker and its event loop are the runtime, made before anything else runs.
  std::optional<Bus> bus;
  try {
    bus.emplace();
  } catch (const Error& error) {
    (void)write_all(STDERR_FILENO, std::string(error.what()) + "\n");
    return 101;
  }
  std::optional<Error> failure;
  try {
    Cli cli = parse(argc, argv);
    prepare_selection(cli);
    // The output's format comes from the environment, read once here, so that the command line
    // and its help stay as they are.
    list_or_report(*bus, cli, report_printer(std::getenv("QUILL_GAUGE_FORMAT")));
  } catch (const Error& error) {
    failure = error;
  } catch (const std::exception& error) {
    // Not ours (std::bad_alloc, std::system_error): still a failed run, never an abort.
    failure.emplace(error.what());
  }
  bus.reset();
  if (!failure) return 0;
  report_failure(*failure);
  return 1;
}
