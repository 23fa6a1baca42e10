#pragma once

// The connection's state on the worker, shared by what one call or signal goes through
// (connection.cpp) and what is done once or on a failure (bus_setup.cpp).

#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "bus/connection.hpp"
#include "bus/handles.hpp"

namespace quill_gauge {

inline constexpr const char* DRIVER = "org.freedesktop.DBus";
inline constexpr const char* DRIVER_PATH = "/org/freedesktop/DBus";

// Who owns a well-known name, as the bus said.
struct Owner {
  explicit Owner(const char* name) : name(name) {}

  std::string name;
  // The unique name that owns it, as the bus last said; empty for none.
  std::string unique;
  // Whether `unique` is surely still the owner, or is to be asked at the next call.
  bool known = false;
  // Whether its changes are seen, and how many were.
  bool watched = false;
  uint64_t changes = 0;
};

// The connection on the worker: the bus, the sources that drive it from the event loop, as
// sd_bus_attach_event() would, and what the step in progress waits for. Driving the bus ourselves
// shows why processing fails: sd-bus handles a lost connection itself, but it closes on any other
// failure (no memory for a message, a message it cannot read) without saying which. Every message
// goes through one filter, which takes replies by their serial and their sender: sd-bus would
// take any connection's reply with the serial.
class Bus final : public WorkerOwned, public StepHolder {
 public:
  explicit Bus(Worker& worker) : worker_(worker) {}

  // On the worker only, as every callback of the bus is.
  void connect(const SessionBusAddress& where, Step& step);
  void begin(Call& call, Step& step);
  void begin_after(Subscription subscription, Call& call, Step& step);
  Subscription add_subscription(const SignalRule& rule);
  Owner& owner(const char* name);
  void watch_reader();
  // The connection cannot be used any more: the step in progress fails with `failure`, and so
  // does every later one.
  void break_down(std::exception_ptr failure) noexcept;

  uint64_t method_timeout = 0;

 private:
  enum class Awaiting { nothing, connected, signal, owner, start, reply };
  struct Subscribed {
    SignalRule rule;
    const Owner* sender = nullptr;
    // Signals that arrived and were not taken yet.
    uint64_t pending = 0;
  };

  template <typename F>
  static int guarded(void* userdata, F&& body) noexcept;
  static int on_message(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept;
  static int on_io(sd_event_source*, int, uint32_t, void* userdata) noexcept;
  static int on_time(sd_event_source*, uint64_t, void* userdata) noexcept;
  static int on_prepare(sd_event_source*, void* userdata) noexcept;
  static int on_connect_timeout(sd_event_source*, uint64_t, void* userdata) noexcept;
  static int on_call_timer(sd_event_source*, uint64_t, void* userdata) noexcept;
  static int on_output(sd_event_source*, int, uint32_t events, void* userdata) noexcept;

  void let_go() noexcept override;
  void await(Step& step, Awaiting what) noexcept;
  void end_step(std::exception_ptr failure) noexcept;
  void throw_if_broken() const;
  void take(sd_bus_message* message);
  void take_reply(sd_bus_message* reply, const sd_bus_error* error);
  void take_owner_change(sd_bus_message* signal);
  void push(size_t subscription);
  // Sends the step's call, or first what it needs: who owns its destination, the start of it.
  void start_call();
  void send_next();
  [[noreturn]] void call_failed(int code) const;
  void send(sd_bus_message* message, const char* callee, Awaiting what);
  void prepare();
  void process();
  // Stops reading and sending on a bus that sd-bus has not closed itself, and says why.
  void close_on(int code, const char* what);
  std::exception_ptr closed_failure() const;
  // Makes the call timer fire at `deadline` at the latest, or stops it while no call is out;
  // moved only to an earlier time, so that a pass does not set it twice.
  void arm_call_timer(uint64_t deadline);
  void rest_call_timer();

  Worker& worker_;
  // Declared first, so that it goes after what refers to it.
  BusPtr bus_;
  // Readable or writable as sd-bus asks before each wait, and sd-bus's next deadline.
  EventSourcePtr io_;
  EventSourcePtr timer_;
  SlotPtr filter_;
  bool connected_ = false;
  std::string connect_failure_;
  EventSourcePtr connect_timer_;
  EventSourcePtr call_timer_;
  uint64_t call_timer_at_ = UINT64_MAX;
  // Sees the reader of standard output go.
  EventSourcePtr reader_watch_;
  // A deque, so that an owner stays where it is as others are added.
  std::deque<Owner> owners_;
  std::vector<Subscribed> subscriptions_;
  std::exception_ptr broken_;
  // The step in progress, what it waits for, and what it left here: all of it let go of when
  // the step ends.
  Step* step_ = nullptr;
  Awaiting awaiting_ = Awaiting::nothing;
  Call* call_ = nullptr;
  // Who owns the call's destination, for a call to the owner.
  Owner* callee_owner_ = nullptr;
  size_t waiting_for_ = 0;
  // The call on the wire: its serial, and who alone may answer it.
  uint64_t cookie_ = 0;
  std::string callee_;
  uint64_t deadline_ = UINT64_MAX;
  // Whether the call's destination is to be started, and was.
  bool start_due_ = false;
  bool started_ = false;
};

template <typename F>
int Bus::guarded(void* userdata, F&& body) noexcept {
  auto& bus = *static_cast<Bus*>(userdata);
  // What a callback throws (no memory for a message, say) ends the connection with that
  // failure, rather than unwinding through the C frames of sd-bus and sd-event.
  try {
    body(bus);
  } catch (...) {
    bus.break_down(std::current_exception());
  }
  return 0;
}

// Runs `body(bus, step)` on the worker as one step.
template <typename F>
void Connection::run(F&& body) {
  worker_.run([&](Step& step) { body(*bus_, step); });
}

}  // namespace quill_gauge
