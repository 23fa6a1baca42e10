#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/election_quill_gauger_proxy.hpp"
#include "bus/handles.hpp"
#include "error.hpp"

namespace quill_gauge {
namespace {

// Two ends of a peer-to-peer connection in this process: replies that a bus would refuse to pass
// on still reach the decoder this way, as they left the sender.
class PeerPair {
 public:
  PeerPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE();
    client_ = start(fds[0], false);
    server_ = start(fds[1], true);
    while (sd_bus_is_ready(client_.get()) <= 0 || sd_bus_is_ready(server_.get()) <= 0) pump();
  }

  sd_bus* server() const { return server_.get(); }

  // The next message that reaches the client.
  MessagePtr receive() {
    for (;;) {
      sd_bus_message* message = nullptr;
      if (sd_bus_process(client_.get(), &message) < 0) return nullptr;
      if (message != nullptr) return MessagePtr(message);
      pump();
    }
  }

 private:
  static BusPtr start(int fd, bool server) {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    BusPtr owned(bus);
    EXPECT_GE(sd_bus_set_fd(bus, fd, fd), 0);
    if (server) {
      sd_id128_t id;
      EXPECT_GE(sd_id128_randomize(&id), 0);
      EXPECT_GE(sd_bus_set_server(bus, 1, id), 0);
    }
    EXPECT_GE(sd_bus_start(bus), 0);
    return owned;
  }

  void pump() {
    for (sd_bus* bus : {client_.get(), server_.get()})
      while (sd_bus_process(bus, nullptr) > 0) {
      }
    (void)sd_bus_wait(client_.get(), 10'000);
  }

  BusPtr client_;
  BusPtr server_;
};

// A counts reply whose names are written as they are, unchecked by the sender.
MessagePtr counts_message(sd_bus* bus, const std::vector<std::string>& names) {
  sd_bus_message* raw = nullptr;
  EXPECT_GE(sd_bus_message_new_signal(bus, &raw, "/test", "test.Counts", "Counts"), 0);
  MessagePtr message(raw);
  EXPECT_GE(sd_bus_message_open_container(raw, 'a', "{su}"), 0);
  for (const std::string& name : names) {
    EXPECT_GE(sd_bus_message_open_container(raw, 'e', "su"), 0);
    char* space = nullptr;
    EXPECT_GE(sd_bus_message_append_string_space(raw, name.size(), &space), 0);
    std::memcpy(space, name.data(), name.size());
    const std::uint32_t count = 7;
    EXPECT_GE(sd_bus_message_append_basic(raw, 'u', &count), 0);
    EXPECT_GE(sd_bus_message_close_container(raw), 0);
  }
  EXPECT_GE(sd_bus_message_close_container(raw), 0);
  return message;
}

TEST(CountsReply, AFailureNamesTheEntryAndWhatWasWrongWithIt) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string error;
  };
  const Case cases[] = {
      {"a name that is not UTF-8",
       {"Alpha Beta", "TOLEM \xff Vix"},
       "failed to read the GetCounts reply: the name of entry 2 is not a valid string: "
       "Bad message"},
      {"a name with a NUL inside",
       {std::string("Alpha\0Beta", 10)},
       "failed to read the GetCounts reply: the name of entry 1 is not a valid string: "
       "Bad message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerPair peers;
    const MessagePtr sent = counts_message(peers.server(), c.names);
    ASSERT_GE(sd_bus_send(peers.server(), sent.get(), nullptr), 0);
    const MessagePtr received = peers.receive();
    ASSERT_NE(received, nullptr);
    try {
      (void)decode_counts_reply(received.get());
      ADD_FAILURE() << "decoded";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
}

TEST(CountsReply, AValidReplyIsTheMapInItsOrder) {
  PeerPair peers;
  const MessagePtr sent = counts_message(peers.server(), {"Alpha Beta", "BÉRLUZAUX Quo"});
  ASSERT_GE(sd_bus_send(peers.server(), sent.get(), nullptr), 0);
  const MessagePtr received = peers.receive();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(decode_counts_reply(received.get()), (Counts{{"Alpha Beta", 7}, {"BÉRLUZAUX Quo", 7}}));
}

}  // namespace
}  // namespace quill_gauge
