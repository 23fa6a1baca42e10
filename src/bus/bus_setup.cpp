// What a connection does once, or when it fails: connecting, the matches, the watch of standard
// output, what each wait of the loop asks of the bus, and how the failures are told.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "bus/bus.hpp"

namespace quill_gauge {
namespace {

std::string signal_rule(const char* sender, const char* path, const char* interface,
                        const char* member) {
  return std::string("type='signal',sender='") + sender + "',path='" + path + "',interface='" +
         interface + "',member='" + member + "'";
}

// The bus's AddMatch, with its rule; for an owner watch, the watch begins with the bus's answer.
class AddMatch final : public Call {
 public:
  AddMatch(std::string rule, const char* failure)
      : Call(DRIVER, DRIVER_PATH, DRIVER, "AddMatch", failure), rule_(std::move(rule)) {}

  void append(sd_bus_message* call) const override {
    if (const int r = sd_bus_message_append(call, "s", rule_.c_str()); r < 0)
      throw system_error(-r, failure);
  }
  void take(sd_bus_message*) override {
    if (watched == nullptr) return;
    watched->watched = true;
    // It may have changed before the watch: asked again at the next call.
    watched->known = false;
  }

  Owner* watched = nullptr;

 private:
  std::string rule_;
};

}  // namespace

Error remote_error(const std::string& what, const sd_bus_error* error) {
  const std::string name = error != nullptr && error->name != nullptr ? error->name : "";
  const std::string message = error != nullptr && error->message != nullptr ? error->message : "";
  std::string diagnostic = what + ": " + name;
  if (!message.empty()) diagnostic += ": " + message;
  return Error(diagnostic, name);
}

Error lost_connection() { return Error("lost the connection to the session bus"); }

Error bus_failure(int code, const std::string& what) {
  // sd-bus refuses every new message on a connection that has gone, and a send that finds it
  // gone says ECONNRESET: which of the two a call meets depends on whether the hang-up was read
  // before it.
  if (code == ENOTCONN || code == ECONNRESET) return lost_connection();
  return system_error(code, what);
}

std::exception_ptr Bus::closed_failure() const {
  return std::make_exception_ptr(connected_ ? lost_connection()
                                            : Error(connect_failure_ + ": the bus closed the "
                                                                       "connection"));
}

Subscription Bus::add_subscription(const SignalRule& rule) {
  worker_.expect_worker();
  subscriptions_.push_back({.rule = rule, .sender = &owner(rule.sender)});
  return {subscriptions_.size() - 1};
}

void Bus::connect(const SessionBusAddress& where, Step& step) {
  worker_.expect_worker();
  connect_failure_ = where.connect_failure;
  await(step, Awaiting::connected);
  const auto check = [&](int r) {
    if (r < 0) throw system_error(-r, connect_failure_);
  };
  sd_event* event = worker_.event();
  sd_bus* raw = nullptr;
  check(sd_bus_new(&raw));
  bus_.reset(raw);
  check(sd_bus_set_address(raw, where.address.c_str()));
  check(sd_bus_set_bus_client(raw, 1));
  // sd-bus announces with a local Connected signal that authentication and Hello are done.
  check(sd_bus_set_connected_signal(raw, 1));
  sd_bus_slot* slot = nullptr;
  check(sd_bus_add_filter(raw, &slot, on_message, this));
  filter_.reset(slot);
  // The limit of a method call (25 s, or SYSTEMD_BUS_TIMEOUT), not sd-bus's 90 s for
  // authentication: a bus that accepts and never answers is a failure to connect.
  check(sd_bus_get_method_call_timeout(raw, &method_timeout));
  // sd_event_add_time_relative() came after elogind 246, which some desktops without systemd have.
  uint64_t now = 0;
  check(sd_event_now(event, CLOCK_MONOTONIC, &now));
  sd_event_source* source = nullptr;
  // An infinite method call timeout ("infinity") leaves the connection no time limit either.
  if (const uint64_t deadline = deadline_after(now, method_timeout); deadline != UINT64_MAX) {
    check(
        sd_event_add_time(event, &source, CLOCK_MONOTONIC, deadline, 0, on_connect_timeout, this));
    connect_timer_.reset(source);
  }
  check(sd_bus_start(raw));
  const int fd = sd_bus_get_fd(raw);
  check(fd);
  check(sd_event_add_io(event, &source, fd, 0, on_io, this));
  io_.reset(source);
  // The io source is always on, so its prepare callback runs before every wait.
  check(sd_event_source_set_prepare(source, on_prepare));
  for (auto [owned, callback] : {std::pair{&timer_, &on_time}, {&call_timer_, &on_call_timer}}) {
    check(sd_event_add_time(event, &source, CLOCK_MONOTONIC, 0, 0, callback, this));
    owned->reset(source);
    check(sd_event_source_set_enabled(source, SD_EVENT_OFF));
  }
}

void Bus::close_on(int code, const char* what) {
  (void)sd_event_source_set_enabled(io_.get(), SD_EVENT_OFF);
  (void)sd_event_source_set_enabled(timer_.get(), SD_EVENT_OFF);
  sd_bus_close(bus_.get());
  break_down(std::make_exception_ptr(system_error(code, what)));
}

// Before each wait: what sd-bus waits for, and until when.
void Bus::prepare() {
  const int events = sd_bus_get_events(bus_.get());
  if (events < 0) {
    // Closed: nothing more to wait for, and nothing more to be had of the bus.
    (void)sd_event_source_set_enabled(io_.get(), SD_EVENT_OFF);
    (void)sd_event_source_set_enabled(timer_.get(), SD_EVENT_OFF);
    return break_down(closed_failure());
  }
  uint64_t until = 0;
  int r = sd_event_source_set_io_events(io_.get(), static_cast<uint32_t>(events));
  // sd-bus gives the time (or 0 for at once) when it has one, and UINT64_MAX for none.
  const int timed = r < 0 ? 0 : sd_bus_get_timeout(bus_.get(), &until);
  if (timed < 0) r = timed;
  const bool timer_on = timed > 0 && until != UINT64_MAX;
  if (r >= 0 && timer_on) r = sd_event_source_set_time(timer_.get(), until);
  if (r >= 0)
    r = sd_event_source_set_enabled(timer_.get(), timer_on ? SD_EVENT_ONESHOT : SD_EVENT_OFF);
  if (r < 0) close_on(-r, "failed to wait for the session bus");
}

int Bus::on_prepare(sd_event_source*, void* userdata) noexcept {
  return guarded(userdata, [](Bus& bus) { bus.prepare(); });
}

int Bus::on_connect_timeout(sd_event_source*, uint64_t, void* userdata) noexcept {
  return guarded(userdata, [](Bus& bus) {
    bus.break_down(std::make_exception_ptr(system_error(ETIMEDOUT, bus.connect_failure_)));
  });
}

void Bus::watch_reader() {
  worker_.expect_worker();
  struct stat out;
  if (fstat(STDOUT_FILENO, &out) != 0 || !(S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode))) return;
  sd_event_source* source = nullptr;
  // No events asked for: epoll reports an error or hang-up on its own, and a writable pipe must
  // not wake us.
  if (const int r = sd_event_add_io(worker_.event(), &source, STDOUT_FILENO, 0, on_output, this);
      r < 0)
    throw system_error(-r, "failed to watch standard output");
  reader_watch_.reset(source);
}

int Bus::on_output(sd_event_source* source, int, uint32_t events, void* userdata) noexcept {
  if ((events & (EPOLLERR | EPOLLHUP)) == 0) return 0;
  return guarded(userdata, [&](Bus& bus) {
    (void)sd_event_source_set_enabled(source, SD_EVENT_OFF);
    // Whatever the step waits for (a signal, a reply), nothing more of the run is wanted.
    bus.break_down(std::make_exception_ptr(Error::reader_gone()));
  });
}

Connection::Connection(Worker& worker, const SessionBusAddress& where)
    : worker_(worker), bus_(std::make_unique<Bus>(worker)) {
  try {
    run([&](Bus& bus, Step& step) { bus.connect(where, step); });
  } catch (...) {
    // Freed where it lives, before the next step; until then its callbacks end no step.
    worker_.release(std::move(bus_));
    throw;
  }
  method_timeout_ = bus_->method_timeout;
}

Connection::~Connection() { worker_.release(std::move(bus_)); }

Subscription Connection::subscribe(const SignalRule& rule, const char* failure) {
  AddMatch match(signal_rule(rule.sender, rule.path, rule.interface, rule.member), failure);
  Subscription subscription{};
  run([&](Bus& bus, Step& step) {
    subscription = bus.add_subscription(rule);
    bus.begin(match, step);
  });
  return subscription;
}

void Connection::watch_owner(const char* name, const char* failure) {
  AddMatch match(
      signal_rule(DRIVER, DRIVER_PATH, DRIVER, "NameOwnerChanged") + ",arg0='" + name + "'",
      failure);
  run([&](Bus& bus, Step& step) {
    match.watched = &bus.owner(name);
    bus.begin(match, step);
  });
}

std::optional<uint64_t> Connection::owner_changes(const char* name) {
  std::optional<uint64_t> changes;
  run([&](Bus& bus, Step& step) {
    const Owner& owner = bus.owner(name);
    if (owner.watched) changes = owner.changes;
    step.end();
  });
  return changes;
}

void Connection::end_when_reader_goes() {
  run([](Bus& bus, Step& step) {
    bus.watch_reader();
    step.end();
  });
}

}  // namespace quill_gauge
