#include "bus/election_quill_gauger_proxy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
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

bool is_service_update(bool unicast, const char* sender, std::string_view owner) {
  if (!unicast) return true;
  return sender != nullptr && !owner.empty() && owner == sender;
}

struct ServiceState final : WorkerOwned {
  // The unique name that owns the service's name, as the bus said; empty while unknown.
  std::string owner;
  // Whether `owner` is still the owner: the bus said so, and the owner watch has seen no change
  // since.
  bool known = false;
};

// From the subscription until the stream is dropped.
struct StreamState final : WorkerOwned {
  Connection* connection = nullptr;
  // The proxy's, which is released after the stream.
  ServiceState* service = nullptr;
  SignalQueue updates;
  // The match on CountsUpdated.
  SlotPtr match;
  // The owner watch: the match on NameOwnerChanged for the service's name.
  SlotPtr owner_watch;
  // Sees the reader of standard output go while the stream waits, when stdout is a pipe or socket.
  EventSourcePtr reader_watch;
};

namespace {

constexpr const char* DRIVER = "org.freedesktop.DBus";
constexpr const char* DRIVER_PATH = "/org/freedesktop/DBus";
constexpr const char* NO_OWNER = "org.freedesktop.DBus.Error.NameHasNoOwner";

// Asks the bus who owns the service's name; a name without an owner is started (activated) once.
class GetNameOwner final : public MethodCall {
 public:
  explicit GetNameOwner(ServiceState& service)
      : MethodCall(DRIVER, DRIVER_PATH, DRIVER, "GetNameOwner"), service_(service) {}

  void append(sd_bus_message* call) const override {
    if (const int r = sd_bus_message_append(call, "s", gauger::NAME); r < 0)
      throw system_error(-r, "failed to build the GetNameOwner call");
  }
  void read_reply(sd_bus_message* reply) override {
    expect_signature(reply, "GetNameOwner", "s");
    const char* owner = nullptr;
    if (const int r = sd_bus_message_read_basic(reply, 's', &owner); r < 0)
      throw system_error(-r, "failed to read the GetNameOwner reply");
    service_.owner = owner;
    service_.known = true;
  }
  // Nothing owns the name: it is started once, then asked again.
  bool take_error(const sd_bus_error* error) override {
    if (started || error == nullptr || error->name == nullptr ||
        std::string_view(error->name) != NO_OWNER)
      return false;
    start_due = true;
    return true;
  }

  // Whether the name is to be started, and was.
  bool start_due = false;
  bool started = false;

 private:
  ServiceState& service_;
};

class StartServiceByName final : public MethodCall {
 public:
  explicit StartServiceByName(GetNameOwner& owner)
      : MethodCall(DRIVER, DRIVER_PATH, DRIVER, "StartServiceByName"), owner_(owner) {}

  void append(sd_bus_message* call) const override {
    if (const int r = sd_bus_message_append(call, "su", gauger::NAME, 0u); r < 0)
      throw system_error(-r, "failed to build the StartServiceByName call");
  }
  void read_reply(sd_bus_message*) override {
    owner_.start_due = false;
    owner_.started = true;
  }

 private:
  GetNameOwner& owner_;
};

// GetCounts, sent to the owner of the service's name, so that only its reply is taken: who owns
// the name is asked first when it is not known.
class GetCounts final : public MethodCall {
 public:
  explicit GetCounts(ServiceState& service)
      : MethodCall(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS),
        service_(service),
        get_owner_(service),
        start_(get_owner_) {}

  MethodCall* before() override {
    if (get_owner_.start_due) return &start_;
    if (!service_.known) return &get_owner_;
    owner_ = service_.owner;
    destination = owner_.c_str();
    return nullptr;
  }
  void read_reply(sd_bus_message* reply) override { counts = decode_counts_reply(reply); }

  Counts counts;

 private:
  ServiceState& service_;
  GetNameOwner get_owner_;
  StartServiceByName start_;
  // The callee, whatever the owner watch sees meanwhile.
  std::string owner_;
};

// Follows the owner of the service's name; only the bus's own signal counts.
int on_owner_changed(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto& service = *static_cast<StreamState*>(userdata)->service;
  const char* sender = sd_bus_message_get_sender(signal);
  if (sender == nullptr || std::string_view(sender) != DRIVER) return 0;
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0) {
    // Not a change that can be read: the owner is asked again.
    service.known = false;
    return 0;
  }
  if (std::string_view(name) != gauger::NAME) return 0;
  try {
    service.owner = new_owner;
    service.known = !service.owner.empty();
  } catch (...) {
    service.owner.clear();
    service.known = false;
  }
  return 0;
}

int on_counts_updated(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto& stream = *static_cast<StreamState*>(userdata);
  return stream.connection->guarded([&] {
    if (is_service_update(sd_bus_message_get_destination(signal) != nullptr,
                          sd_bus_message_get_sender(signal), stream.service->owner))
      stream.connection->push(stream.updates);
  });
}

// The bus's answer to a match: the step that installed it ends.
void match_installed(StreamState& stream, sd_bus_message* reply) {
  if (sd_bus_message_is_method_error(reply, nullptr) &&
      sd_bus_is_open(stream.connection->bus()) <= 0) {
    // sd-bus ends the calls in flight with an error of its own when the connection goes: that is
    // the loss, not the bus's answer.
    stream.connection->runtime().finish(std::make_exception_ptr(lost_connection()));
  } else if (sd_bus_message_is_method_error(reply, nullptr)) {
    stream.connection->runtime().finish(std::make_exception_ptr(
        remote_error("failed to subscribe to CountsUpdated", sd_bus_message_get_error(reply))));
  } else {
    stream.connection->runtime().finish();
  }
}

int on_match_installed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& stream = *static_cast<StreamState*>(userdata);
  return stream.connection->guarded([&] { match_installed(stream, reply); });
}

// Ends the stream once nobody reads our output: waiting on would leave a listener behind that
// only the next update would end.
int on_stdout_event(sd_event_source* source, int, uint32_t events, void* userdata) {
  if ((events & (EPOLLERR | EPOLLHUP)) == 0) return 0;
  auto& stream = *static_cast<StreamState*>(userdata);
  return stream.connection->guarded([&] {
    (void)sd_event_source_set_enabled(source, SD_EVENT_OFF);
    stream.connection->close(stream.updates, std::make_exception_ptr(Error::reader_gone()));
  });
}

void watch_reader(sd_event* event, StreamState& stream) {
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) return;
  sd_event_source* source = nullptr;
  // No events asked for: epoll reports an error or hang-up on its own, and a writable pipe must
  // not wake us.
  // Not watched, a listener whose reader went would be seen only at its next line.
  if (const int r = sd_event_add_io(event, &source, STDOUT_FILENO, 0, on_stdout_event, &stream);
      r < 0)
    throw system_error(-r, "failed to watch standard output");
  stream.reader_watch.reset(source);
}

}  // namespace

CountsUpdatedStream::CountsUpdatedStream(Connection& connection, std::unique_ptr<StreamState> state)
    : connection_(connection), state_(std::move(state)) {}

CountsUpdatedStream::~CountsUpdatedStream() { connection_.runtime().release(std::move(state_)); }

ElectionQuillGaugerProxy::ElectionQuillGaugerProxy(Connection& connection)
    : connection_(connection), state_(std::make_unique<ServiceState>()) {}

ElectionQuillGaugerProxy::~ElectionQuillGaugerProxy() {
  connection_.runtime().release(std::move(state_));
}

Counts ElectionQuillGaugerProxy::get_counts() {
  GetCounts call(*state_);
  connection_.call(call);
  return std::move(call.counts);
}

Counts ElectionQuillGaugerProxy::get_counts_after(CountsUpdatedStream& updates) {
  GetCounts call(*state_);
  connection_.call_after(updates.state_->updates, call);
  return std::move(call.counts);
}

CountsUpdatedStream ElectionQuillGaugerProxy::receive_counts_updated() {
  auto state = std::make_unique<StreamState>();
  state->connection = &connection_;
  state->service = state_.get();
  StreamState& stream = *state;
  // Made first, so that a failed subscription is still taken down on the worker.
  CountsUpdatedStream updates(connection_, std::move(state));
  connection_.run([&] {
    sd_bus_slot* slot = nullptr;
    // The step ends when the bus has answered the match.
    if (const int r = sd_bus_match_signal_async(
            connection_.bus(), &slot, gauger::NAME, gauger::PATH, gauger::INTERFACE,
            gauger::COUNTS_UPDATED, on_counts_updated, on_match_installed, &stream);
        r < 0)
      throw bus_failure(-r, "failed to subscribe to CountsUpdated");
    stream.match.reset(slot);
    watch_reader(connection_.runtime().event(), stream);
  });
  // The owner watch, in a step of its own, after the subscription: from here on a change of owner
  // is seen.
  connection_.run([&] {
    const std::string rule = std::string("type='signal',sender='") + DRIVER + "',path='" +
                             DRIVER_PATH + "',interface='" + DRIVER +
                             "',member='NameOwnerChanged',arg0='" + gauger::NAME + "'";
    sd_bus_slot* slot = nullptr;
    if (const int r = sd_bus_add_match_async(connection_.bus(), &slot, rule.c_str(),
                                             on_owner_changed, on_match_installed, &stream);
        r < 0)
      throw bus_failure(-r, "failed to subscribe to CountsUpdated");
    stream.owner_watch.reset(slot);
    // It may have changed before the watch: asked again at the next call.
    stream.service->known = false;
  });
  return updates;
}

}  // namespace quill_gauge
