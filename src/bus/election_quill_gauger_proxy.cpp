#include "bus/election_quill_gauger_proxy.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "bus/gauger_names.hpp"
#include "error.hpp"

namespace quill_gauge {

namespace {

// The failure of reading the reply with `-code`: of the map when `part` is empty, else of `part`,
// the entry's number (counted from 1) and `rest`.
[[noreturn]] void reply_failure(int code, const char* part, size_t entry, const char* rest) {
  const std::string cause =
      *part == '\0' ? "the map of counts" : part + std::to_string(entry) + rest;
  throw system_error(code, "failed to read the GetCounts reply: " + cause);
}

// Reads an a{su} body straight into the counts map, in one pass over the reply.
Counts decode_counts(sd_bus_message* reply) {
  Counts counts;
  const auto check = [&](int r, const char* part, const char* rest = "") {
    if (r < 0) reply_failure(-r, part, counts.size() + 1, rest);
    return r;
  };
  check(sd_bus_message_enter_container(reply, 'a', "{su}"), "");
  while (check(sd_bus_message_enter_container(reply, 'e', "su"), "entry ") > 0) {
    const char* name = nullptr;
    std::uint32_t count = 0;
    check(sd_bus_message_read_basic(reply, 's', &name), "the name of entry ",
          " is not a valid string");
    check(sd_bus_message_read_basic(reply, 'u', &count), "the count of entry ");
    check(sd_bus_message_exit_container(reply), "entry ");
    counts.add(name, count);
  }
  check(sd_bus_message_exit_container(reply), "");
  return counts;
}

}  // namespace

Counts decode_counts_reply(sd_bus_message* reply) {
  expect_signature(reply, "GetCounts", "a{su}");
  return decode_counts(reply);
}

namespace {

// GetCounts, sent to the owner of the service's name, so that only its reply is taken.
class GetCounts final : public Call {
 public:
  GetCounts()
      : Call(gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::GET_COUNTS,
             "failed to call GetCounts") {
    to_owner = true;
  }

  void take(sd_bus_message* reply) override { counts = decode_counts_reply(reply); }

  Counts counts;
};

}  // namespace

Counts ElectionQuillGaugerProxy::get_counts() {
  GetCounts call;
  connection_.call(call);
  return std::move(call.counts);
}

Counts ElectionQuillGaugerProxy::get_counts_after(const CountsUpdatedStream& updates) {
  GetCounts call;
  connection_.call_after(updates.subscription, call);
  return std::move(call.counts);
}

CountsUpdatedStream ElectionQuillGaugerProxy::receive_counts_updated() {
  const char* failure = "failed to subscribe to CountsUpdated";
  const Subscription subscription = connection_.subscribe(
      {gauger::NAME, gauger::PATH, gauger::INTERFACE, gauger::COUNTS_UPDATED}, failure);
  connection_.end_when_reader_goes();
  // After the subscription: from here on a change of owner is seen, and a signal sent to us
  // alone is checked against the owner.
  connection_.watch_owner(gauger::NAME, failure);
  return {subscription};
}

}  // namespace quill_gauge
