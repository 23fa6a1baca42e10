// Everything that one call or one signal goes through on the worker: the call's sending and its
// timer, the filter that takes every message, and the reading of the bus.

#include <time.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "bus/bus.hpp"

namespace quill_gauge {
namespace {

// sd-bus makes the signals of this interface itself, to tell of the connection's own state; they
// do not travel over the bus.
constexpr const char* LOCAL = "org.freedesktop.DBus.Local";
constexpr const char* NO_OWNER = "org.freedesktop.DBus.Error.NameHasNoOwner";

}  // namespace

// With owner ":1.7", a unicast signal from ":1.7" counts and one from ":1.9" does not. While the
// owner is empty no unicast signal counts, but a broadcast still does.
bool is_signal_from_owner(bool unicast, const char* sender, std::string_view owner) {
  return !unicast || (sender != nullptr && !owner.empty() && owner == sender);
}

uint64_t monotonic_now() {
  timespec now{};
  // CLOCK_MONOTONIC is always there.
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  // Microseconds, the unit of deadlines here: 2 s and 5999 ns give 2000005. The cast comes before
  // the product, so that it is computed in 64 bits.
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// A reply carries the unique name of its sender, so a call to a well-known name has nothing to
// compare it with, and any sender passes. For a call to ":1.5" only ":1.5" passes, or the bus
// driver with an error, since the bus itself answers for a callee that is gone.
bool is_reply_from_callee(const char* destination, const char* sender, bool error) {
  const std::string_view callee = destination != nullptr ? destination : "";
  if (!callee.starts_with(':') && callee != DRIVER) return true;
  return sender != nullptr && (callee == sender || (error && std::string_view(sender) == DRIVER));
}

void expect_signature(sd_bus_message* reply, const char* member, const char* expected) {
  if (sd_bus_message_has_signature(reply, expected) > 0) return;
  const char* got = sd_bus_message_get_signature(reply, 1);
  throw Error(std::string("failed to call ") + member + ": the reply has signature '" +
              (got != nullptr ? got : "") + "', not '" + expected + "'");
}

// Once nothing is awaited, the filter and the timer leave the cookie and deadline of the last call
// alone. The call object belongs to the caller and may be gone after its step, so its pointer must
// not outlive it here.
void Bus::let_go() noexcept {
  step_ = nullptr;
  awaiting_ = Awaiting::nothing;
  call_ = nullptr;
  callee_owner_ = nullptr;
}

void Bus::await(Step& step, Awaiting what) noexcept {
  step.hold(*this);
  step_ = &step;
  awaiting_ = what;
}

// A null `failure` means success. With no step under way nothing happens, so a lost bus is
// reported later, through `broken_`.
void Bus::end_step(std::exception_ptr failure) noexcept {
  if (step_ != nullptr) step_->end(std::move(failure));
}

void Bus::throw_if_broken() const {
  if (broken_) std::rethrow_exception(broken_);
}

// The first failure wins and stays: the waiting step gets it now, and each later `begin` or
// `begin_after` throws it.
void Bus::break_down(std::exception_ptr failure) noexcept {
  if (!broken_) broken_ = std::move(failure);
  // A connect step that failed otherwise has no time limit left to keep.
  if (connect_timer_) (void)sd_event_source_set_enabled(connect_timer_.get(), SD_EVENT_OFF);
  end_step(broken_);
}

// Callers keep the address of the result (`callee_owner_`), so `owners_` must not move its
// elements when it grows.
Owner& Bus::owner(const char* name) {
  worker_.expect_worker();
  for (Owner& owner : owners_)
    if (owner.name == name) return owner;
  return owners_.emplace_back(name);
}

void Bus::begin(Call& call, Step& step) {
  worker_.expect_worker();
  throw_if_broken();
  call_ = &call;
  await(step, Awaiting::reply);
  start_call();
}

void Bus::begin_after(Subscription subscription, Call& call, Step& step) {
  worker_.expect_worker();
  throw_if_broken();
  // Signals that came while no step waited for them are used up one per call: with three pending,
  // three calls go out at once and the fourth waits. `at` has checked the index for the line
  // below.
  if (subscriptions_.at(subscription.index).pending > 0) {
    --subscriptions_[subscription.index].pending;
    return begin(call, step);
  }
  // Waiting wakes nothing.
  rest_call_timer();
  call_ = &call;
  waiting_for_ = subscription.index;
  await(step, Awaiting::signal);
}

void Bus::push(size_t subscription) {
  // A signal either starts the waiting call or is counted, not both; otherwise it would cause a
  // second call later.
  if (awaiting_ != Awaiting::signal || waiting_for_ != subscription) {
    ++subscriptions_[subscription].pending;
    return;
  }
  try {
    start_call();
  } catch (...) {
    end_step(std::current_exception());
  }
}

void Bus::start_call() {
  const uint64_t now = monotonic_now();
  // A deadline of 0 asks for the usual timeout, counted from the sending and not from the wait for
  // a signal.
  deadline_ = call_->deadline != 0 ? call_->deadline : deadline_after(now, method_timeout);
  // A call with no time left is not sent: its reply could not be awaited.
  if (now >= deadline_) call_failed(-ETIMEDOUT);
  // Reset for each call, so that each may start the service once.
  start_due_ = started_ = false;
  callee_owner_ = call_->to_owner ? &owner(call_->destination) : nullptr;
  send_next();
}

void Bus::call_failed(int code) const { throw bus_failure(-code, call_->failure); }

// Sends whichever message is due next, and `take_reply` comes back here after each intermediate
// answer. For a name without an owner the order is GetNameOwner, StartServiceByName, GetNameOwner,
// then the call itself.
void Bus::send_next() {
  const char* callee = call_->destination;
  if (callee_owner_ != nullptr) {
    const Owner& owner = *callee_owner_;
    if (!owner.known) {
      sd_bus_message* raw = nullptr;
      const char* member = start_due_ ? "StartServiceByName" : "GetNameOwner";
      if (const int r =
              sd_bus_message_new_method_call(bus_.get(), &raw, DRIVER, DRIVER_PATH, DRIVER, member);
          r < 0)
        call_failed(r);
      const MessagePtr message(raw);
      const int r = start_due_ ? sd_bus_message_append(raw, "su", owner.name.c_str(), 0u)
                               : sd_bus_message_append(raw, "s", owner.name.c_str());
      if (r < 0) call_failed(r);
      return send(raw, DRIVER, start_due_ ? Awaiting::start : Awaiting::owner);
    }
    // Addressing the unique name lets `is_reply_from_callee` check who answered.
    callee = owner.unique.c_str();
  }
  sd_bus_message* raw = nullptr;
  if (const int r = sd_bus_message_new_method_call(bus_.get(), &raw, callee, call_->path,
                                                   call_->interface, call_->member);
      r < 0)
    call_failed(r);
  const MessagePtr message(raw);
  call_->append(raw);
  send(raw, callee, Awaiting::reply);
}

// The cookie ties the reply to this message. `deadline_` is not renewed here, so the owner lookup,
// the start and the call share one timeout.
void Bus::send(sd_bus_message* message, const char* callee, Awaiting what) {
  if (const int r = sd_bus_send(bus_.get(), message, &cookie_); r < 0) call_failed(r);
  callee_ = callee;
  awaiting_ = what;
  arm_call_timer(deadline_);
}

void Bus::arm_call_timer(uint64_t at) {
  // A timer already set for an earlier time is left alone, which spares setting it at each
  // message. Set for 100 with a deadline of 130, it fires at 100 and `on_call_timer` sets it again
  // for 130. UINT64_MAX stands for no timer.
  if (at == UINT64_MAX || call_timer_at_ <= at) return;
  int r = sd_event_source_set_time(call_timer_.get(), at);
  if (r >= 0) r = sd_event_source_set_enabled(call_timer_.get(), SD_EVENT_ONESHOT);
  if (r < 0) throw system_error(-r, "failed to wait for the session bus");
  call_timer_at_ = at;
}

void Bus::rest_call_timer() {
  if (call_timer_at_ == UINT64_MAX) return;
  if (const int r = sd_event_source_set_enabled(call_timer_.get(), SD_EVENT_OFF); r < 0)
    throw system_error(-r, "failed to wait for the session bus");
  call_timer_at_ = UINT64_MAX;
}

int Bus::on_call_timer(sd_event_source*, uint64_t, void* userdata) noexcept {
  return guarded(userdata, [](Bus& bus) {
    bus.call_timer_at_ = UINT64_MAX;
    // Relies on the order of `Awaiting`: the states that wait for a reply are `owner` and those
    // after it.
    if (bus.awaiting_ < Awaiting::owner) return;
    if (monotonic_now() < bus.deadline_) return bus.arm_call_timer(bus.deadline_);
    const std::string name = "org.freedesktop.DBus.Error.NoReply";
    bus.end_step(std::make_exception_ptr(
        Error(std::string(bus.call_->failure) + ": " + name + ": Method call timed out", name)));
  });
}

void Bus::take_reply(sd_bus_message* reply, const sd_bus_error* error) {
  // Cleared first, so that a repeated reply is not taken; `send_next` sets it again when another
  // message goes out.
  const Awaiting answered = std::exchange(awaiting_, Awaiting::nothing);
  const bool no_owner =
      error != nullptr && error->name != nullptr && error->name == std::string_view(NO_OWNER);
  // After one start, a name still without an owner falls through to the error below instead of
  // looping.
  if (answered == Awaiting::owner && no_owner && !started_) {
    // Nothing owns the name: it is started once, then asked again.
    start_due_ = true;
    return send_next();
  }
  if (error != nullptr) throw remote_error(call_->failure, error);
  if (answered == Awaiting::start) {
    start_due_ = false;
    started_ = true;
    return send_next();
  }
  if (answered == Awaiting::owner) {
    expect_signature(reply, "GetNameOwner", "s");
    const char* unique = nullptr;
    if (const int r = sd_bus_message_read_basic(reply, 's', &unique); r < 0)
      throw system_error(-r, "failed to read the GetNameOwner reply");
    callee_owner_->unique = unique;
    callee_owner_->known = true;
    return send_next();
  }
  call_->take(reply);
  // Unwatched, the owner may change unseen: it is asked again at the next call.
  if (callee_owner_ != nullptr && !callee_owner_->watched) callee_owner_->known = false;
  end_step(nullptr);
}

void Bus::take_owner_change(sd_bus_message* signal) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  const bool read = sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) >= 0;
  for (Owner& owner : owners_) {
    // A change that cannot be read leaves the owner to be asked again.
    if (read && std::string_view(name) != owner.name) continue;
    // `NotificationsProxy` compares this count to learn whether its cached body format is still
    // the current owner's.
    ++owner.changes;
    owner.unique = read ? new_owner : "";
    // An empty new owner means that the name was given up, so the next call asks for it again.
    owner.known = !owner.unique.empty();
  }
}

// A message that the filter sees: the reply to the call on the wire, a signal of ours, or the
// bus's own news.
void Bus::take(sd_bus_message* message) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(message, &type) < 0) return;
  const char* sender = sd_bus_message_get_sender(message);
  if (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR) {
    const bool error = type == SD_BUS_MESSAGE_METHOD_ERROR;
    uint64_t cookie = 0;
    // A late reply to a call that timed out carries an older cookie and is dropped.
    if (awaiting_ >= Awaiting::owner && sd_bus_message_get_reply_cookie(message, &cookie) >= 0 &&
        cookie == cookie_ && is_reply_from_callee(callee_.c_str(), sender, error)) {
      try {
        take_reply(message, error ? sd_bus_message_get_error(message) : nullptr);
      } catch (...) {
        // Whatever reading the reply throws becomes the failure of the step that waits for it.
        end_step(std::current_exception());
      }
    }
    return;
  }
  if (type != SD_BUS_MESSAGE_SIGNAL) return;
  if (sd_bus_message_is_signal(message, LOCAL, "Connected") > 0 && !connected_) {
    connected_ = true;
    connect_timer_.reset();
    if (awaiting_ == Awaiting::connected) end_step(nullptr);
  } else if (sd_bus_message_is_signal(message, LOCAL, "Disconnected") > 0) {
    break_down(closed_failure());
  } else if (sd_bus_message_is_signal(message, DRIVER, "NameOwnerChanged") > 0) {
    // Only the bus's own signal counts.
    if (sender != nullptr && std::string_view(sender) == DRIVER) take_owner_change(message);
  } else {
    const char* path = sd_bus_message_get_path(message);
    const bool unicast = sd_bus_message_get_destination(message) != nullptr;
    // The loop goes on after a match, since two subscriptions may share a rule.
    for (size_t i = 0; i < subscriptions_.size(); ++i) {
      const SignalRule& rule = subscriptions_[i].rule;
      if (sd_bus_message_is_signal(message, rule.interface, rule.member) <= 0 || path == nullptr ||
          std::string_view(path) != rule.path)
        continue;
      // The bus checks the sender of a broadcast against the match; a signal sent to us alone
      // counts only from the owner of the name, the last one the bus named.
      if (is_signal_from_owner(unicast, sender, subscriptions_[i].sender->unique)) push(i);
    }
  }
}

int Bus::on_message(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
  return guarded(userdata, [&](Bus& bus) { bus.take(message); });
}

// Messages read here reach `take` through the filter, `on_message`.
void Bus::process() {
  if (const int r = sd_bus_process(bus_.get(), nullptr); r < 0)
    close_on(-r, "failed to read from the session bus");
}

int Bus::on_io(sd_event_source*, int, uint32_t, void* userdata) noexcept {
  return guarded(userdata, [](Bus& bus) { bus.process(); });
}

// sd-bus has timeouts of its own, which it handles only when it is asked to process.
int Bus::on_time(sd_event_source*, uint64_t, void* userdata) noexcept {
  return guarded(userdata, [](Bus& bus) { bus.process(); });
}

void Connection::call(Call& call) {
  // Capturing by reference works because `run` returns only when the step is over.
  run([&](Bus& bus, Step& step) { bus.begin(call, step); });
}

void Connection::call_after(Subscription subscription, Call& call) {
  run([&](Bus& bus, Step& step) { bus.begin_after(subscription, call, step); });
}

}  // namespace quill_gauge
