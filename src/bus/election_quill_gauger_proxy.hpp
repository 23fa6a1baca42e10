#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bus/runtime.hpp"
#include "report.hpp"

namespace quill_gauge {

/// Whether a `CountsUpdated` signal is an update of the service. The bus checks the sender of a
/// broadcast against the service's name; a signal sent straight to us (`unicast`) counts only when
/// its `sender` is `owner`, the unique name that owns the service's name as the bus said (empty
/// while unknown).
bool is_service_update(bool unicast, const char* sender, std::string_view owner);

/// The counts map of a `GetCounts` reply; throws the general error when its body is not a{su}.
Counts decode_counts_reply(sd_bus_message* reply);

struct ServiceState;
struct StreamState;

/// The stream of `CountsUpdated` signals: each arrival is counted, and
/// `ElectionQuillGaugerProxy::get_counts_after` takes one.
class CountsUpdatedStream {
 public:
  ~CountsUpdatedStream();
  CountsUpdatedStream(CountsUpdatedStream&&) = default;
  CountsUpdatedStream& operator=(CountsUpdatedStream&&) = delete;

 private:
  friend class ElectionQuillGaugerProxy;
  CountsUpdatedStream(Connection& connection, std::unique_ptr<StreamState> state);

  Connection& connection_;
  std::unique_ptr<StreamState> state_;
};

/// The signature-count service `org.brenlow.ElectionQuillGauger`; making it sends nothing.
class ElectionQuillGaugerProxy {
 public:
  explicit ElectionQuillGaugerProxy(Connection& connection);
  ~ElectionQuillGaugerProxy();
  ElectionQuillGaugerProxy(const ElectionQuillGaugerProxy&) = delete;
  ElectionQuillGaugerProxy& operator=(const ElectionQuillGaugerProxy&) = delete;

  /// Calls `GetCounts` and returns its a{su} reply as the counts map.
  Counts get_counts();
  /// Waits for the next signal of `updates`, then calls `GetCounts`, in one trip to the worker:
  /// the call goes out the moment the signal arrives. Throws the general error when the
  /// connection is lost.
  Counts get_counts_after(CountsUpdatedStream& updates);
  /// Subscribes to `CountsUpdated` from the service and returns the stream once the bus has
  /// accepted the match. The stream must not outlive the proxy.
  CountsUpdatedStream receive_counts_updated();

 private:
  Connection& connection_;
  // Used on the worker: who answered the latest GetCounts, for the signals' sender check.
  std::unique_ptr<ServiceState> state_;
};

}  // namespace quill_gauge
