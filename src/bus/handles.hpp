#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

namespace quill_gauge {

/// Frees a handle with the library's own function.
template <auto free>
struct Unref {
  template <typename T>
  void operator()(T* handle) const {
    (void)free(handle);
  }
};

// A bus is closed without a flush: every message of ours was awaited, and flushing towards a bus
// that has stopped answering would block.
using BusPtr = std::unique_ptr<sd_bus, Unref<sd_bus_close_unref>>;
using EventPtr = std::unique_ptr<sd_event, Unref<sd_event_unref>>;
using EventSourcePtr = std::unique_ptr<sd_event_source, Unref<sd_event_source_disable_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, Unref<sd_bus_slot_unref>>;
using MessagePtr = std::unique_ptr<sd_bus_message, Unref<sd_bus_message_unref>>;

}  // namespace quill_gauge
