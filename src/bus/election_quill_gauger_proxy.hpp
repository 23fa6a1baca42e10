#pragma once

#include "bus/connection.hpp"
#include "counts.hpp"

namespace quill_gauge {

/// The counts map of a `GetCounts` reply; throws the general error when its body is not a{su}.
Counts decode_counts_reply(sd_bus_message* reply);

/// The `CountsUpdated` signals of the service, counted as they arrive, until
/// `ElectionQuillGaugerProxy::get_counts_after` takes one.
struct CountsUpdatedStream {
  Subscription subscription;
};

/// The signature-count service `org.brenlow.ElectionQuillGauger`; making it sends nothing.
class ElectionQuillGaugerProxy {
 public:
  explicit ElectionQuillGaugerProxy(Connection& connection) : connection_(connection) {}

  /// Calls `GetCounts` and returns its a{su} reply as the counts map.
  Counts get_counts();
  /// Waits for the next signal of `updates`, then calls `GetCounts`, in one trip to the worker:
  /// the call goes out the moment the signal arrives. Throws the general error when the
  /// connection is lost.
  Counts get_counts_after(const CountsUpdatedStream& updates);
  /// Subscribes to `CountsUpdated` from the service and returns the stream once the bus has
  /// accepted the match.
  CountsUpdatedStream receive_counts_updated();

 private:
  Connection& connection_;
};

}  // namespace quill_gauge
