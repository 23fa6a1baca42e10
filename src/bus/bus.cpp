// The worker: its thread and the hand-off of steps; the connection, which sd-bus drives from the
// worker's loop; the filter that takes our replies, the call timer, the matches and the watch of a
// name's owner; the watch of standard output.

#include "bus/bus.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "bus/handles.hpp"
#include "fd.hpp"

namespace quill_gauge {
namespace {

constexpr const char* DRIVER = "org.freedesktop.DBus";
constexpr const char* LOCAL = "org.freedesktop.DBus.Local";
constexpr const char* RUNTIME = "Failed building the Runtime";

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && !strcmp(a, b); }

std::string rule_of(const SignalRule& r) {
  return std::string("type='signal',sender='") + r.sender + "',path='" + r.path + "',interface='" +
         r.interface + "',member='" + r.member + "'";
}

// A hand-off between the threads failed, or the loop stopped, which nothing else would ever end:
// the run ends here, with the one error line that main would write.
[[noreturn]] void end_run(int code, const char* what) noexcept {
  const std::string line = std::string("Error: ") + what + ": " + strerror(code) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

void signal_fd(const Fd& fd, const char* what) noexcept {
  const uint64_t one = 1;
  while (::write(fd.get(), &one, sizeof one) < 0)
    if (errno != EINTR) end_run(errno, what);
}

// An eventfd of ours in the place of a closed standard stream would receive what is meant for it.
Fd event_fd(int flags) {
  Fd fd(eventfd(0, EFD_CLOEXEC | flags));
  return !fd || fd.get() > STDERR_FILENO ? std::move(fd) : Fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace

bool is_reply_from_callee(const char* destination, const char* sender, bool error,
                          const char* owner, const char* owner_then) {
  const bool from_bus = same(sender, DRIVER);
  if (same(destination, DRIVER) || (error && from_bus)) return from_bus;
  return owner == nullptr || same(sender, owner) || same(sender, owner_then);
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
  const char *name = nullptr, *failure = nullptr;
  const SignalRule* updates = nullptr;
  std::exception_ptr outcome = nullptr;
};

class Bus::Worker {
 public:
  Worker() {
    if (!wake_fd_ || !handed_back_fd_) throw system_error(errno, RUNTIME);
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error& e) {
      throw system_error(e.code().value(), RUNTIME);
    }
    wait();  // Until the loop is made, or could not be.
    if (made_ >= 0) return;
    thread_.join();
    throw system_error(-made_, RUNTIME);
  }
  ~Worker() {
    Step stop{&Worker::stop};
    hand_over(stop);
    thread_.join();
  }

  // On the main thread: hands `step` over and waits until the worker has ended it.
  void run(Step& step) {
    hand_over(step);
    wait();
    if (step.outcome) std::rethrow_exception(step.outcome);
  }
  // A watched name and whether its owner is known change only in a watch step.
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
    bus_->reset(bus);
    check(sd_bus_set_address(bus, step.where->address.c_str()));
    check(sd_bus_set_bus_client(bus, 1));
    // A local Connected signal says that authentication and Hello are done.
    check(sd_bus_set_connected_signal(bus, 1));
    check(sd_bus_add_filter(bus, nullptr, callback<&Worker::take>, this));
    check(sd_bus_get_method_call_timeout(bus, &method_timeout));
    check(sd_bus_attach_event(bus, event_, 0));
    // Nothing more of a run is wanted once the reader of standard output has gone, whatever it
    // waits for. No events asked: epoll reports a hang-up itself.
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
      if (const int r = sd_event_add_io(event_, nullptr, STDOUT_FILENO, 0, on_output, this); r < 0)
        throw system_error(-r, "failed to watch standard output");
    check(sd_bus_start(bus));
    // The limit of a method call, not sd-bus's 90 s for authentication: a bus that accepts and
    // never answers is a failure to connect.
    connecting_ = true;
    arm(deadline_after(monotonic_now(), method_timeout));
  }
  void call(Step& step) { send(*step.call); }
  // Match, then query: the matches, then GetNameOwner, whose reply ends the step. The bus answers
  // in order, so a refused match fails the step before that reply comes.
  void watch(Step& step) {
    Watched* w = watched(step.name);
    for (Watched& free : watched_)
      if (w == nullptr && free.name == nullptr) (w = &free)->name = step.name;
    if (step.updates != nullptr) add_match(rule_of(*step.updates), callback<&Worker::update>);
    if (step.updates != nullptr) updates_from_ = w;
    add_match(rule_of({DRIVER, "/org/freedesktop/DBus", DRIVER, "NameOwnerChanged"}) + ",arg0='" +
                  step.name + "'",
              callback<&Worker::take_owner_change>);
    owner_query_.target = w;
    send(owner_query_);
  }
  void call_after_update(Step& step) {
    call_ = step.call;
    if ((waiting_ = pending_ == 0)) return;
    --pending_;
    send(*call_);
  }
  void stop(Step&) {
    step_ = nullptr;
    // Closed first: at the loop's exit sd-bus would flush towards a bus that may never answer,
    // and freeing the matches would send their removal.
    if (*bus_) sd_bus_close(bus_->get());
    (void)sd_event_exit(event_, 0);
  }

  uint64_t method_timeout = 0;

 private:
  // A well-known name whose owner is followed: its unique name as the bus last said, empty for
  // none. Once the bus has said (`known`), only that connection's replies are taken.
  struct Watched {
    const char* name = nullptr;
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

  // What a callback throws (no memory for a message, say) ends the connection with it, rather
  // than unwinding through the C frames of sd-bus and sd-event.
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
  static int callback(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    return guarded(userdata, [&](Worker& w) { (w.*take)(m); });
  }
  static int on_output(sd_event_source* source, int, uint32_t events, void* userdata) noexcept {
    if ((events & (EPOLLERR | EPOLLHUP)) == 0) return 0;
    (void)sd_event_source_set_enabled(source, SD_EVENT_OFF);
    return guarded(userdata, [](Worker&) { throw Error::reader_gone(); });
  }
  static int on_timer(sd_event_source*, uint64_t, void* userdata) noexcept {
    return guarded(userdata, [](Worker& w) { w.time_out(); });
  }
  static int on_wake(sd_event_source*, int, uint32_t, void* userdata) noexcept {
    return guarded(userdata, [](Worker& w) { w.take_step(); });
  }

  // The worker makes sd-event and sd-bus in its own frame, and frees them after its loop.
  void work() noexcept {
    EventPtr event;
    BusPtr bus;
    EventSourcePtr timer;
    sd_event_source* source = nullptr;
    made_ = sd_event_new(&event_);
    event.reset(event_);
    if (made_ >= 0)
      made_ = sd_event_add_io(event_, nullptr, wake_fd_.get(), EPOLLIN, on_wake, this);
    if (made_ >= 0)
      made_ = sd_event_add_time(event_, &source, CLOCK_MONOTONIC, 0, 0, on_timer, this);
    timer.reset(timer_ = source);
    if (made_ >= 0) made_ = sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
    bus_ = &bus;
    hand_back();
    // A step that ended is handed back once the callback it ended in has returned: the failure it
    // carries then belongs to the step alone, and no handler of the worker still holds it.
    while (made_ >= 0 && sd_event_get_state(event_) != SD_EVENT_FINISHED) {
      if (const int r = sd_event_run(event_, UINT64_MAX); r < 0)
        end_run(-r, "the bus worker stopped");
      if (std::exchange(ended_, false)) hand_back();
    }
  }
  // The eventfds order no memory: the flags' release and acquire make what one thread wrote
  // before the hand-off visible to the other.
  void hand_over(Step& step) noexcept {
    handed_.store(&step, std::memory_order_release);
    signal_fd(wake_fd_, "failed to wake the bus worker");
  }
  void wait() {
    uint64_t count = 0;
    // A step not seen to end could not be told from the next, whose frame the worker would write.
    while (::read(handed_back_fd_.get(), &count, sizeof count) < 0)
      if (errno != EINTR) end_run(errno, "failed to wait for the bus worker");
    (void)handed_back_.exchange(false, std::memory_order_acquire);
  }
  void hand_back() noexcept {
    handed_back_.store(true, std::memory_order_release);
    signal_fd(handed_back_fd_, "failed to hand a step back from the bus worker");
  }
  void take_step() {
    uint64_t wakes = 0;
    (void)!::read(wake_fd_.get(), &wakes, sizeof wakes);
    if ((step_ = handed_.exchange(nullptr, std::memory_order_acquire)) == nullptr) return;
    try {
      if (broken_ && step_->start != &Worker::stop) std::rethrow_exception(broken_);
      (this->*step_->start)(*step_);
    } catch (...) {
      finish(std::current_exception());
    }
  }
  // The step's one exit: what it waited for is let go, and nothing of it is touched after but its
  // hand-back.
  void finish(std::exception_ptr failure = nullptr) noexcept {
    Step* step = std::exchange(step_, nullptr);
    if (step == nullptr) return;
    serial_ = 0;
    call_ = nullptr;
    connecting_ = waiting_ = false;
    // Waiting wakes nothing.
    (void)sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
    step->outcome = std::move(failure);
    ended_ = true;
  }
  void break_down(std::exception_ptr failure) noexcept {
    if (!broken_) broken_ = std::move(failure);
    finish(broken_);
  }

  void add_match(const std::string& rule, sd_bus_message_handler_t take) {
    const int r = sd_bus_add_match_async(bus_->get(), nullptr, rule.c_str(), take,
                                         callback<&Worker::installed>, this);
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
    const uint64_t deadline = call.deadline ? call.deadline : deadline_after(now, method_timeout);
    // A call with no time left is not sent: its reply could not be awaited.
    if (now >= deadline) throw system_error(ETIMEDOUT, failure_of(call));
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_->get(), &raw, call.destination, call.path,
                                           call.interface, call.member);
    const MessagePtr m(raw);
    if (r >= 0) call.append(raw);
    if (r >= 0) r = sd_bus_send(bus_->get(), raw, &serial_);
    if (r < 0) throw bus_failure(-r, failure_of(call));
    call_ = &call;
    callee_ = watched(call.destination);
    sent_to_ = callee_ != nullptr ? callee_->owner : "";
    arm(deadline);
  }
  void arm(uint64_t deadline) {
    if (deadline == UINT64_MAX) return;
    int r = sd_event_source_set_time(timer_, deadline);
    if (r >= 0) r = sd_event_source_set_enabled(timer_, SD_EVENT_ONESHOT);
    if (r < 0) throw system_error(-r, "failed to wait for the session bus");
  }
  void time_out() {
    if (connecting_) throw system_error(ETIMEDOUT, step_->where->connect_failure);
    const std::string name = "org.freedesktop.DBus.Error.NoReply";
    if (serial_ != 0)
      finish(std::make_exception_ptr(
          Error(failure_of(*call_) + ": " + name + ": Method call timed out", name)));
  }

  // Every message passes here first: the reply to the call on the wire, and sd-bus's own news.
  void take(sd_bus_message* m) {
    uint8_t type = 0;
    uint64_t serial = 0;
    if (sd_bus_message_is_signal(m, LOCAL, "Connected") > 0 && connecting_) return finish();
    if (sd_bus_message_is_signal(m, LOCAL, "Disconnected") > 0) throw bus_failure(ENOTCONN, "");
    if (serial_ == 0 || sd_bus_message_get_type(m, &type) < 0 || type == SD_BUS_MESSAGE_SIGNAL ||
        sd_bus_message_get_reply_cookie(m, &serial) < 0 || serial != serial_ ||
        !is_reply_from_callee(
            call_->destination, sd_bus_message_get_sender(m), type == SD_BUS_MESSAGE_METHOD_ERROR,
            callee_ != nullptr && callee_->known ? callee_->owner.c_str() : nullptr,
            sent_to_.c_str()))
      return;
    try {
      const sd_bus_error* error = sd_bus_message_get_error(m);
      serial_ = 0;
      if (error == nullptr) {
        call_->take(m);
      } else if (call_ != &owner_query_ ||
                 !same(error->name, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        throw remote_error(failure_of(*call_), error);
      } else {  // Nothing owns the name: an absence known, which its next owner's change ends.
        owner_query_.target->owner.clear();
        owner_query_.target->known = true;
      }
      finish();
    } catch (...) {
      finish(std::current_exception());
    }
  }
  void installed(sd_bus_message* m) {
    // A connection that closes fails its pending matches first; its Disconnected follows.
    if (sd_bus_is_open(bus_->get()) <= 0) return;
    if (sd_bus_message_is_method_error(m, nullptr) && step_ != nullptr && call_ == &owner_query_)
      finish(std::make_exception_ptr(remote_error(step_->failure, sd_bus_message_get_error(m))));
  }
  void update(sd_bus_message* m) {
    // The bus checks the sender of a broadcast against the match, not of a signal to us alone.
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
    Watched* w = nullptr;
    // Only the bus's own signal counts.
    if (same(sd_bus_message_get_sender(m), DRIVER) &&
        sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 &&
        (w = watched(name)) != nullptr) {
      w->owner = new_owner;
      w->changes.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // The hand-off: the step handed over and not taken yet, the eventfds that wake the worker and
  // hand the step back, and the flag that orders the memory of the hand-back.
  std::atomic<Step*> handed_{nullptr};
  Fd wake_fd_ = event_fd(EFD_NONBLOCK), handed_back_fd_ = event_fd(0);
  std::atomic<bool> handed_back_{false};
  int made_ = 0;
  // The worker's alone from here on. The floating sources and slots go with the loop and the bus.
  sd_event* event_ = nullptr;
  BusPtr* bus_ = nullptr;
  sd_event_source* timer_ = nullptr;
  Step* step_ = nullptr;
  bool connecting_ = false, waiting_ = false, ended_ = false;
  std::exception_ptr broken_;
  std::array<Watched, 2> watched_;
  const Watched* updates_from_ = nullptr;
  OwnerQuery owner_query_;
  // The call on the wire: its serial, and who may answer it.
  Call* call_ = nullptr;
  uint64_t serial_ = 0;
  const Watched* callee_ = nullptr;
  std::string sent_to_;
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
