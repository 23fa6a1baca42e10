#include "bus/election_quill_gauger_proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "bus/gauger_names.hpp"
#include "error.hpp"

namespace quill_gauge {

namespace {

// What of the reply a read was about.
enum class Part { map, entry, name, count };

// The failure of reading `part` of the reply's entry `entry` (counted from 1) with `-code`.
[[noreturn]] void reply_failure(int code, Part part, size_t entry) {
  const std::string n = std::to_string(entry);
  std::string cause;
  switch (part) {
    case Part::map:
      cause = "the map of counts";
      break;
    case Part::entry:
      cause = "entry " + n;
      break;
    case Part::name:
      cause = "the name of entry " + n + " is not a valid string";
      break;
    case Part::count:
      cause = "the count of entry " + n;
      break;
  }
  throw system_error(code, "failed to read the GetCounts reply: " + cause);
}

// Reads an a{su} body straight into the counts map, in one pass over the reply.
Counts decode_counts(sd_bus_message* reply) {
  Counts counts;
  const auto check = [&](int r, Part part) {
    if (r < 0) reply_failure(-r, part, counts.size() + 1);
    return r;
  };
  check(sd_bus_message_enter_container(reply, 'a', "{su}"), Part::map);
  while (check(sd_bus_message_enter_container(reply, 'e', "su"), Part::entry) > 0) {
    const char* name = nullptr;
    std::uint32_t count = 0;
    check(sd_bus_message_read_basic(reply, 's', &name), Part::name);
    check(sd_bus_message_read_basic(reply, 'u', &count), Part::count);
    check(sd_bus_message_exit_container(reply), Part::entry);
    counts.add(name, count);
  }
  check(sd_bus_message_exit_container(reply), Part::map);
  return counts;
}

}  // namespace

Counts decode_counts_reply(sd_bus_message* reply) {
  expect_signature(reply, "GetCounts", "a{su}");
  return decode_counts(reply);
}

bool is_large(const Counts& counts) { return counts.size() >= 4096; }

bool is_service_update(bool unicast, const char* sender, std::string_view owner) {
  if (!unicast) return true;
  return sender != nullptr && !owner.empty() && owner == sender;
}

// Lives on the worker only.
struct ServiceState {
  // The unique name that sent the latest GetCounts reply.
  std::string owner;
};

// Lives on the worker only, from the subscription until the stream is dropped.
struct StreamState {
  // The proxy's, which outlives the stream.
  const ServiceState* service = nullptr;
  // Signals that arrived and were not yet taken.
  std::uint64_t pending = 0;
  // What the main thread waits for when no signal was pending: called with null when one
  // arrives, or with the failure when the connection is lost.
  std::function<void(std::exception_ptr)> waiter;
  // Why the stream can give no more signals, once the connection is lost.
  std::optional<Error> lost;
  // The match on CountsUpdated and the filter that sees the connection go.
  SlotPtr match;
  SlotPtr filter;
  // Sees the reader of standard output go while the stream waits, when stdout is a pipe or socket.
  EventSourcePtr reader_watch;
  // The subscription's wait for the bus to accept the match.
  Completion<void>* installing = nullptr;
};

namespace {

int on_counts_updated(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto* state = static_cast<StreamState*>(userdata);
  if (!is_service_update(sd_bus_message_get_destination(signal) != nullptr,
                         sd_bus_message_get_sender(signal), state->service->owner))
    return 0;
  if (state->waiter) {
    std::exchange(state->waiter, nullptr)(nullptr);
  } else {
    ++state->pending;
  }
  return 0;
}

int on_match_installed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* state = static_cast<StreamState*>(userdata);
  auto installing = std::exchange(state->installing, nullptr);
  if (!installing) return 0;
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    installing->fail(std::make_exception_ptr(
        remote_error("failed to subscribe to CountsUpdated", sd_bus_message_get_error(reply))));
  } else {
    installing->succeed();
  }
  return 0;
}

int on_any_message(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (sd_bus_message_is_signal(message, "org.freedesktop.DBus.Local", "Disconnected") <= 0)
    return 0;
  auto* state = static_cast<StreamState*>(userdata);
  state->lost = lost_connection();
  if (auto waiter = std::exchange(state->waiter, nullptr))
    waiter(std::make_exception_ptr(*state->lost));
  if (auto* installing = std::exchange(state->installing, nullptr))
    installing->fail(std::make_exception_ptr(*state->lost));
  return 0;
}

// Ends the stream once nobody reads our output: waiting on would leave a listener behind that
// only the next update would end.
int on_stdout_event(sd_event_source* source, int, uint32_t events, void* userdata) {
  if ((events & (EPOLLERR | EPOLLHUP)) == 0) return 0;
  auto* state = static_cast<StreamState*>(userdata);
  (void)sd_event_source_set_enabled(source, SD_EVENT_OFF);
  if (!state->lost) state->lost = Error::reader_gone();
  if (auto waiter = std::exchange(state->waiter, nullptr))
    waiter(std::make_exception_ptr(*state->lost));
  return 0;
}

void watch_reader(sd_event* event, StreamState* state) {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) return;
  sd_event_source* source = nullptr;
  // No events asked for: epoll reports an error or hang-up on its own, and a writable pipe must
  // not wake us.
  if (sd_event_add_io(event, &source, STDOUT_FILENO, 0, on_stdout_event, state) < 0)
    return;  // Not watched: the next line's write still finds the reader gone.
  state->reader_watch.reset(source);
}

}  // namespace

CountsUpdatedStream::CountsUpdatedStream(Connection& connection, std::unique_ptr<StreamState> state)
    : connection_(connection), state_(std::move(state)) {}

CountsUpdatedStream::~CountsUpdatedStream() {
  // Taken down on the worker, which no step waits for: a worker that has stopped would fail the
  // wait, and a throw out of a destructor ends the process.
  connection_.runtime().release(std::move(state_));
}

ElectionQuillGaugerProxy::ElectionQuillGaugerProxy(Connection& connection)
    : connection_(connection), state_(std::make_unique<ServiceState>()) {}

// Taken down on the worker after the streams, whose signal handlers read it there until then.
ElectionQuillGaugerProxy::~ElectionQuillGaugerProxy() {
  connection_.runtime().release(std::move(state_));
}

Counts ElectionQuillGaugerProxy::get_counts() {
  return connection_.runtime().await<Counts>(
      [this](Completion<Counts>* completion) { start_get_counts(completion); });
}

Counts ElectionQuillGaugerProxy::get_counts_after(CountsUpdatedStream& updates) {
  StreamState* stream = updates.state_.get();
  return connection_.runtime().await<Counts>([this, stream](Completion<Counts>* completion) {
    if (stream->lost) throw *stream->lost;
    if (stream->pending > 0) {
      --stream->pending;
      start_get_counts(completion);
      return;
    }
    stream->waiter = [this, completion](std::exception_ptr lost) {
      if (!lost) lost = exception_from([&] { start_get_counts(completion); });
      if (lost) completion->fail(std::move(lost));
    };
  });
}

void ElectionQuillGaugerProxy::start_get_counts(Completion<Counts>* completion) {
  ServiceState* state = state_.get();
  connection_.start_call<Counts>(completion, gauger::NAME, gauger::PATH, gauger::INTERFACE,
                                 gauger::GET_COUNTS, nullptr, [state](sd_bus_message* reply) {
                                   Counts counts = decode_counts_reply(reply);
                                   const char* sender = sd_bus_message_get_sender(reply);
                                   state->owner = sender != nullptr ? sender : "";
                                   return counts;
                                 });
}

CountsUpdatedStream ElectionQuillGaugerProxy::receive_counts_updated() {
  auto state = std::make_unique<StreamState>();
  state->service = state_.get();
  StreamState* raw = state.get();
  // Made first, so that a failed subscription is still taken down on the worker.
  CountsUpdatedStream stream(connection_, std::move(state));
  connection_.runtime().await<void>([this, raw](Completion<void>* completion) {
    const std::string what = "failed to subscribe to CountsUpdated";
    sd_bus* bus = connection_.bus();
    sd_bus_slot* slot = nullptr;
    if (const int r = sd_bus_add_filter(bus, &slot, on_any_message, raw); r < 0)
      throw system_error(-r, what);
    raw->filter.reset(slot);
    raw->installing = completion;
    const int r = sd_bus_match_signal_async(bus, &slot, gauger::NAME, gauger::PATH,
                                            gauger::INTERFACE, gauger::COUNTS_UPDATED,
                                            on_counts_updated, on_match_installed, raw);
    if (r < 0) {
      raw->installing = nullptr;
      throw bus_failure(-r, what);
    }
    raw->match.reset(slot);
    watch_reader(connection_.runtime().event(), raw);
  });
  return stream;
}

}  // namespace quill_gauge
