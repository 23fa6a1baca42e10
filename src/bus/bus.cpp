// The worker: its thread and the hand-off of steps; the connection, which sd-bus drives from the
// worker's event loop; the filter that takes our replies, and the call timer; the matches and the
// watch of a name's owner; the watch of standard output.

#include "bus/bus.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bus/handles.hpp"
#include "error.hpp"

namespace quill_gauge {
namespace {

constexpr const char* DRIVER = "org.freedesktop.DBus";
constexpr const char* LOCAL = "org.freedesktop.DBus.Local";

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && !strcmp(a, b); }

Error lost_connection() { return Error("lost the connection to the session bus"); }

Error remote_error(const std::string& what, const sd_bus_error* e) {
  const std::string name = e->name != nullptr ? e->name : "";
  const bool said = e->message != nullptr && *e->message != '\0';
  return Error(what + ": " + name + (said ? ": " + std::string(e->message) : ""), name);
}

std::string signal_rule(const SignalRule& r) {
  return std::string("type='signal',sender='") + r.sender + "',path='" + r.path + "',interface='" +
         r.interface + "',member='" + r.member + "'";
}

// A descriptor of ours in the place of a closed standard stream would receive what is meant for
// that stream: it is moved to 3 or above.
Fd above_stdio(int fd) {
  Fd owned(fd);
  return fd < 0 || fd > STDERR_FILENO ? std::move(owned) : Fd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// A hand-off between the threads failed, or the loop stopped, which nothing else would ever end:
// the run ends here, with the one error line that main would write.
[[noreturn]] void end_run(int code, const char* what) noexcept {
  const std::string line = std::string("Error: ") + what + ": " + strerror(code) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

// Adds one to the eventfd `fd`, or ends the run saying `what` failed.
void signal_fd(const Fd& fd, const char* what) noexcept {
  const uint64_t one = 1;
  while (::write(fd.get(), &one, sizeof one) < 0)
    if (errno != EINTR) end_run(errno, what);
}

}  // namespace

// sd-bus refuses new messages on a connection that has gone (ENOTCONN), and a send that finds it
// gone says ECONNRESET: which of the two a call meets depends on when the hang-up was read.
Error bus_failure(int code, const std::string& what) {
  return code == ENOTCONN || code == ECONNRESET ? lost_connection() : system_error(code, what);
}

bool is_reply_from_callee(const char* destination, const char* sender, bool error,
                          const char* owner, const char* owner_then) {
  const bool from_bus = same(sender, DRIVER);
  if (same(destination, DRIVER) || (error && from_bus)) return from_bus;
  return owner == nullptr || same(sender, owner) || same(sender, owner_then);
}

uint64_t monotonic_now() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // CLOCK_MONOTONIC is always there.
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

void expect_signature(sd_bus_message* reply, const char* member, const char* expected) {
  if (sd_bus_message_has_signature(reply, expected) > 0) return;
  const char* got = sd_bus_message_get_signature(reply, 1);
  throw Error(std::string("failed to call ") + member + ": the reply has signature '" +
              (got != nullptr ? got : "") + "', not '" + expected + "'");
}

bool is_signal_from_owner(bool unicast, const char* sender, const char* owner) {
  return !unicast || (*owner != '\0' && same(sender, owner));
}

// What the main thread hands over: what the worker does, and with what. The worker writes only
// `outcome`, and the call's results.
struct Bus::Step {
  void (Worker::*start)(Step&);
  Call* call = nullptr;
  const SessionBusAddress* where = nullptr;
  const char* name = nullptr;
  const char* failure = nullptr;
  const SignalRule* updates = nullptr;
  std::exception_ptr outcome = nullptr;
};

class Bus::Worker {
 public:
  Worker() {
    wake_fd_ = above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    handed_back_fd_ = above_stdio(eventfd(0, EFD_CLOEXEC));
    if (!wake_fd_ || !handed_back_fd_) throw system_error(errno, "Failed building the Runtime");
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error& e) {
      throw system_error(e.code().value(), "Failed building the Runtime");
    }
    // The worker hands back once its loop is made, or says why it could not be.
    wait();
    if (made_ >= 0) return;
    thread_.join();
    throw system_error(-made_, "Failed building the Runtime");
  }

  ~Worker() {
    Step stop{.start = &Worker::stop};
    handed_.store(&stop, std::memory_order_release);
    signal_fd(wake_fd_, "failed to wake the bus worker");
    thread_.join();
  }

  // On the main thread: hands `step` over and waits until the worker has ended it.
  void run(Step& step) {
    handed_.store(&step, std::memory_order_release);
    signal_fd(wake_fd_, "failed to wake the bus worker");
    wait();
    if (step.outcome) std::rethrow_exception(step.outcome);
  }

  // The main thread's, at any time: `name` and `known` change only in a watch step.
  std::optional<uint64_t> owner_changes(const char* name) const {
    for (const Watched& w : watched_)
      if (same(w.name, name) && w.known) return w.changes.load(std::memory_order_relaxed);
    return std::nullopt;
  }

  // The steps, on the worker.
  void connect(Step& step) {
    const auto check = [&](int r) {
      if (r < 0) throw system_error(-r, step.where->connect_failure);
    };
    sd_bus* bus = nullptr;
    check(sd_bus_new(&bus));
    h_->bus = bus;
    check(sd_bus_set_address(bus, step.where->address.c_str()));
    check(sd_bus_set_bus_client(bus, 1));
    // A local Connected signal says that authentication and Hello are done.
    check(sd_bus_set_connected_signal(bus, 1));
    check(sd_bus_add_filter(bus, &h_->filter, handler<&Worker::take>, this));
    check(sd_bus_get_method_call_timeout(bus, &method_timeout));
    check(sd_bus_attach_event(bus, h_->event, 0));
    // Once the reader of standard output (a pipe or socket) has gone, whatever a step waits for,
    // nothing more of the run is wanted. No events asked: epoll reports an error or hang-up
    // itself, and a writable pipe must not wake us.
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode)))
      if (const int r = sd_event_add_io(h_->event, &h_->reader, STDOUT_FILENO, 0, on_output, this);
          r < 0)
        throw system_error(-r, "failed to watch standard output");
    check(sd_bus_start(bus));
    // The limit of a method call, not sd-bus's 90 s for authentication: a bus that accepts and
    // never answers is a failure to connect.
    connecting_ = true;
    arm(deadline_ = deadline_after(monotonic_now(), method_timeout));
  }

  void call(Step& step) { send(*step.call); }

  // Match, then query: the matches, then GetNameOwner, whose reply ends the step. The bus answers
  // in order, so a refused match fails the step before that reply comes.
  void watch(Step& step) {
    Watched* w = watched(step.name);
    for (Watched& free : watched_)
      if (w == nullptr && free.name == nullptr) (w = &free)->name = step.name;
    if (step.updates != nullptr) add_match(signal_rule(*step.updates), handler<&Worker::update>);
    if (step.updates != nullptr) updates_from_ = w;
    add_match(signal_rule({DRIVER, "/org/freedesktop/DBus", DRIVER, "NameOwnerChanged"}) +
                  ",arg0='" + step.name + "'",
              handler<&Worker::take_owner_change>);
    owner_query_.target = w;
    send(owner_query_);
  }

  void call_after_update(Step& step) {
    call_ = step.call;
    if (pending_ > 0) return --pending_, send(*call_);
    waiting_ = true;
    // Waiting wakes nothing.
    if (timer_at_ != UINT64_MAX && sd_event_source_set_enabled(h_->timer, SD_EVENT_OFF) >= 0)
      timer_at_ = UINT64_MAX;
  }

  void stop(Step&) {
    step_ = nullptr;
    // Closed first: at the loop's exit sd-bus would flush, and wait for a bus that may never
    // answer; and freeing the matches then sends nothing more.
    if (h_->bus != nullptr) sd_bus_close(h_->bus);
    (void)sd_event_exit(h_->event, 0);
  }

  uint64_t method_timeout = 0;

 private:
  // A well-known name whose owner is followed.
  struct Watched {
    const char* name = nullptr;
    // Its unique name as the bus last said, empty for none. Once the bus has said (`known`), only
    // that connection's replies are taken.
    std::string owner;
    bool known = false;
    std::atomic<uint64_t> changes{0};
  };
  struct OwnerQuery final : Call {
    OwnerQuery() : Call(DRIVER, "/org/freedesktop/DBus", DRIVER, "GetNameOwner") {}
    void append(sd_bus_message* m) const override {
      if (const int r = sd_bus_message_append(m, "s", target->name); r < 0)
        throw system_error(-r, "failed to call GetNameOwner");
    }
    void take(sd_bus_message* reply) override {
      const char* unique = nullptr;
      expect_signature(reply, "GetNameOwner", "s");
      if (const int r = sd_bus_message_read_basic(reply, 's', &unique); r < 0)
        throw system_error(-r, "failed to read the GetNameOwner reply");
      target->owner = unique;
      target->known = true;
    }
    Watched* target = nullptr;
  };
  // What the worker makes, in its own frame, and frees itself once its loop has ended.
  struct Handles {
    Handles() = default;
    Handles(const Handles&) = delete;
    ~Handles() {
      for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
      sd_bus_slot_unref(filter);
      for (sd_event_source* source : {wake, timer, reader}) sd_event_source_disable_unref(source);
      sd_bus_unref(bus);
      sd_event_unref(event);
    }
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* filter = nullptr;
    std::vector<sd_bus_slot*> slots;
    sd_event_source *wake = nullptr, *timer = nullptr, *reader = nullptr;
  };

  // What a callback throws (no memory for a message, say) ends the connection with that failure,
  // rather than unwinding through the C frames of sd-bus and sd-event.
  template <typename F>
  static int guarded(void* userdata, F&& body) noexcept {
    auto& worker = *static_cast<Worker*>(userdata);
    try {
      body(worker);
    } catch (...) {
      worker.break_down(std::current_exception());
    }
    return 0;
  }
  template <void (Worker::*take)(sd_bus_message*)>
  static int handler(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    return guarded(userdata, [&](Worker& worker) { (worker.*take)(m); });
  }
  static int on_output(sd_event_source*, int, uint32_t events, void* userdata) noexcept {
    if ((events & (EPOLLERR | EPOLLHUP)) == 0) return 0;
    return guarded(userdata, [](Worker& w) {
      (void)sd_event_source_set_enabled(w.h_->reader, SD_EVENT_OFF);
      w.break_down(std::make_exception_ptr(Error::reader_gone()));
    });
  }
  static int on_timer(sd_event_source*, uint64_t, void* userdata) noexcept {
    return guarded(userdata, [](Worker& w) { w.time_out(); });
  }
  static int on_wake(sd_event_source*, int fd, uint32_t, void* userdata) noexcept {
    return guarded(userdata, [fd](Worker& w) {
      uint64_t wakes = 0;
      (void)!::read(fd, &wakes, sizeof wakes);
      if ((w.step_ = w.handed_.exchange(nullptr, std::memory_order_acquire)) == nullptr) return;
      try {
        if (w.broken_ && w.step_->start != &Worker::stop) std::rethrow_exception(w.broken_);
        (w.*w.step_->start)(*w.step_);
      } catch (...) {
        w.finish(std::current_exception());
      }
    });
  }

  void work() noexcept {
    Handles handles;
    h_ = &handles;
    made_ = sd_event_new(&handles.event);
    if (made_ >= 0)
      made_ = sd_event_add_io(handles.event, &handles.wake, wake_fd_.get(), EPOLLIN, on_wake, this);
    if (made_ >= 0)
      made_ =
          sd_event_add_time(handles.event, &handles.timer, CLOCK_MONOTONIC, 0, 0, on_timer, this);
    if (made_ >= 0) made_ = sd_event_source_set_enabled(handles.timer, SD_EVENT_OFF);
    hand_back();
    if (made_ < 0) return;
    if (const int r = sd_event_loop(handles.event); r < 0) end_run(-r, "the bus worker stopped");
  }

  void wait() {
    uint64_t count = 0;
    // A step that was not seen to end could not be told from the next one, whose frame the
    // worker would then write into.
    while (::read(handed_back_fd_.get(), &count, sizeof count) < 0)
      if (errno != EINTR) end_run(errno, "failed to wait for the bus worker");
    (void)handed_back_.exchange(false, std::memory_order_acquire);
  }

  void hand_back() noexcept {
    handed_back_.store(true, std::memory_order_release);
    signal_fd(handed_back_fd_, "failed to hand a step back from the bus worker");
  }

  // The step's one exit: what it waited for is let go, and nothing of it is touched after.
  void finish(std::exception_ptr failure = nullptr) noexcept {
    Step* step = std::exchange(step_, nullptr);
    if (step == nullptr) return;
    serial_ = 0;
    connecting_ = waiting_ = false;
    step->outcome = std::move(failure);
    hand_back();
  }

  void break_down(std::exception_ptr failure) noexcept {
    if (!broken_) broken_ = std::move(failure);
    finish(broken_);
  }

  void add_match(const std::string& rule, sd_bus_message_handler_t callback) {
    const int r = sd_bus_add_match_async(h_->bus, &h_->slots.emplace_back(), rule.c_str(), callback,
                                         handler<&Worker::take_installed>, this);
    if (r < 0) throw bus_failure(-r, step_->failure);
  }

  Watched* watched(const char* name) {
    for (Watched& w : watched_)
      if (same(w.name, name)) return &w;
    return nullptr;
  }

  std::string failure_of(const Call& call) const {
    return &call == &owner_query_ ? step_->failure : std::string("failed to call ") + call.member;
  }

  void send(Call& call) {
    const uint64_t now = monotonic_now();
    deadline_ = call.deadline != 0 ? call.deadline : deadline_after(now, method_timeout);
    // A call with no time left is not sent: its reply could not be awaited.
    if (now >= deadline_) throw system_error(ETIMEDOUT, failure_of(call));
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(h_->bus, &raw, call.destination, call.path,
                                           call.interface, call.member);
    const MessagePtr message(raw);
    if (r >= 0) call.append(raw);
    if (r >= 0) r = sd_bus_send(h_->bus, raw, &serial_);
    if (r < 0) throw bus_failure(-r, failure_of(call));
    call_ = &call;
    callee_ = watched(call.destination);
    sent_to_ = callee_ != nullptr ? callee_->owner : "";
    arm(deadline_);
  }

  // Makes the timer fire at `at` at the latest; moved only to an earlier time, so that a pass
  // does not set it again.
  void arm(uint64_t at) {
    if (at == UINT64_MAX || timer_at_ <= at) return;
    int r = sd_event_source_set_time(h_->timer, at);
    if (r >= 0) r = sd_event_source_set_enabled(h_->timer, SD_EVENT_ONESHOT);
    if (r < 0) throw system_error(-r, "failed to wait for the session bus");
    timer_at_ = at;
  }

  void time_out() {
    timer_at_ = UINT64_MAX;
    if (!connecting_ && serial_ == 0) return;
    if (monotonic_now() < deadline_) return arm(deadline_);
    if (connecting_) throw system_error(ETIMEDOUT, step_->where->connect_failure);
    const std::string name = "org.freedesktop.DBus.Error.NoReply";
    finish(std::make_exception_ptr(
        Error(failure_of(*call_) + ": " + name + ": Method call timed out", name)));
  }

  // Every message passes here first: the reply to the call on the wire, and sd-bus's own news.
  void take(sd_bus_message* m) {
    uint8_t type = 0;
    uint64_t serial = 0;
    if (sd_bus_message_is_signal(m, LOCAL, "Connected") > 0 && connecting_) return finish();
    if (sd_bus_message_is_signal(m, LOCAL, "Disconnected") > 0)
      return break_down(std::make_exception_ptr(lost_connection()));
    if (sd_bus_message_get_type(m, &type) < 0 || type == SD_BUS_MESSAGE_SIGNAL || serial_ == 0 ||
        sd_bus_message_get_reply_cookie(m, &serial) < 0 || serial != serial_ ||
        !is_reply_from_callee(
            call_->destination, sd_bus_message_get_sender(m), type == SD_BUS_MESSAGE_METHOD_ERROR,
            callee_ != nullptr && callee_->known ? callee_->owner.c_str() : nullptr,
            sent_to_.c_str()))
      return;
    try {
      serial_ = 0;
      const sd_bus_error* error = sd_bus_message_get_error(m);
      if (error == nullptr) {
        call_->take(m);
      } else if (call_ != &owner_query_ ||
                 !same(error->name, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        throw remote_error(failure_of(*call_), error);
      } else {
        // Nothing owns the name now: an absence known, which its next owner's change ends.
        owner_query_.target->owner.clear();
        owner_query_.target->known = true;
      }
      finish();
    } catch (...) {
      finish(std::current_exception());
    }
  }

  void take_installed(sd_bus_message* m) {
    if (sd_bus_message_is_method_error(m, nullptr) && step_ != nullptr && call_ == &owner_query_)
      finish(std::make_exception_ptr(remote_error(step_->failure, sd_bus_message_get_error(m))));
  }

  // The bus checks the sender of a broadcast against the match; a signal sent to us alone counts
  // only from the owner of the name.
  void update(sd_bus_message* m) {
    if (!is_signal_from_owner(sd_bus_message_get_destination(m) != nullptr,
                              sd_bus_message_get_sender(m), updates_from_->owner.c_str()))
      return;
    if (!std::exchange(waiting_, false)) return (void)++pending_;
    try {
      send(*call_);
    } catch (...) {
      finish(std::current_exception());
    }
  }

  void take_owner_change(sd_bus_message* m) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // Only the bus's own signal counts.
    if (!same(sd_bus_message_get_sender(m), DRIVER) ||
        sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
      return;
    if (Watched* w = watched(name)) {
      w->owner = new_owner;
      w->changes.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The hand-off: the step handed over and not taken yet, and the eventfds that wake the worker
  // and hand the step back.
  std::atomic<Step*> handed_{nullptr};
  Fd wake_fd_, handed_back_fd_;
  // There only for the memory order: the eventfds order no memory; this flag's release and
  // acquire make what the worker wrote (the outcome, the call's results) visible to the main
  // thread.
  std::atomic<bool> handed_back_{false};
  // How the making of the loop went; written before the first hand-back.
  int made_ = 0;
  // The worker's alone from here on.
  Handles* h_ = nullptr;
  Step* step_ = nullptr;
  bool connecting_ = false, waiting_ = false;
  std::exception_ptr broken_;
  std::array<Watched, 2> watched_;
  const Watched* updates_from_ = nullptr;
  OwnerQuery owner_query_;
  // The call on the wire: its serial, who may answer it, and until when.
  Call* call_ = nullptr;
  uint64_t serial_ = 0;
  const Watched* callee_ = nullptr;
  std::string sent_to_;
  uint64_t deadline_ = UINT64_MAX, timer_at_ = UINT64_MAX;
  // Updates that came while no step waited for one.
  uint64_t pending_ = 0;
  std::thread thread_;
};

Bus::Bus() : worker_(std::make_unique<Worker>()) {}
Bus::~Bus() = default;

void Bus::run(Step&& step) { worker_->run(step); }

void Bus::connect(const SessionBusAddress& where) {
  run({.start = &Worker::connect, .where = &where});
  method_timeout_ = worker_->method_timeout;
}

void Bus::call(Call& call) { run({.start = &Worker::call, .call = &call}); }

void Bus::watch(const char* name, const char* failure, const SignalRule* updates) {
  run({.start = &Worker::watch, .name = name, .failure = failure, .updates = updates});
}

void Bus::call_after_update(Call& call) {
  run({.start = &Worker::call_after_update, .call = &call});
}

std::optional<uint64_t> Bus::owner_changes(const char* name) const {
  return worker_->owner_changes(name);
}

}  // namespace quill_gauge
