#pragma once

#include <memory>
#include <string>

#include "bus/connection.hpp"
#include "report.hpp"

namespace quill_gauge {

struct ServiceState;
struct StreamState;

/// The stream of `CountsUpdated` signals: each arrival is counted, and `next` takes one.
class CountsUpdatedStream {
 public:
  ~CountsUpdatedStream();
  CountsUpdatedStream(CountsUpdatedStream&&) = default;
  CountsUpdatedStream& operator=(CountsUpdatedStream&&) = delete;

  /// Waits for the next signal; throws the general error when the connection is lost.
  void next();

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
  /// Subscribes to `CountsUpdated` from the service and returns the stream once the bus has
  /// accepted the match. The stream must not outlive the proxy.
  CountsUpdatedStream receive_counts_updated();

 private:
  Connection& connection_;
  // Used on the worker: who answered the latest GetCounts, for the signals' sender check.
  std::unique_ptr<ServiceState> state_;
};

}  // namespace quill_gauge
