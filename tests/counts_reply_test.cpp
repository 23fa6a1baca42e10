#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bus/calls.hpp"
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

// A message marshalled by hand in big-endian byte order, which sd-bus never sends itself.
class BigEndian {
 public:
  void byte(char b) { out_ += b; }
  void u32(std::uint32_t v) {
    align(4);
    for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<char>(v >> shift));
  }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_ += s;
    byte('\0');
  }
  void signature(const std::string& s) {
    byte(static_cast<char>(s.size()));
    out_ += s;
    byte('\0');
  }
  void align(size_t n) {
    while (out_.size() % n != 0) byte('\0');
  }
  // Patches the u32 at `at` to the length of what follows `from`.
  void length_at(size_t at, size_t from) {
    const auto n = static_cast<std::uint32_t>(out_.size() - from);
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(n >> (24 - 8 * i));
  }
  size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// A Counts signal holding `entries` as a{su}, in big-endian byte order.
std::string big_endian_counts(const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  BigEndian m;
  for (const char b : {'B', '\4', '\0', '\1'}) m.byte(b);
  m.u32(0);  // The body's length, patched below.
  m.u32(1);  // The serial.
  m.u32(0);  // The header fields' length, patched below.
  const size_t fields = m.size();
  const auto field = [&](char code, const char* type, const std::string& value) {
    m.align(8);
    m.byte(code);
    m.signature(type);
    if (type[0] == 'g')
      m.signature(value);
    else
      m.text(value);
  };
  field(1, "o", "/test");
  field(2, "s", "test.Counts");
  field(3, "s", "Counts");
  field(8, "g", "a{su}");
  m.length_at(fields - 4, fields);
  m.align(8);
  const size_t body = m.size();
  m.u32(0);  // The array's length, patched below.
  m.align(8);
  const size_t array = m.size();
  for (const auto& [name, count] : entries) {
    m.align(8);
    m.text(name);
    m.u32(count);
  }
  m.length_at(body, array);
  m.length_at(4, body);
  return m.bytes();
}

// The map of `reply`, decoded with 256 MiB of address space left; throws std::bad_alloc when that
// is not enough.
Counts decoded_in_spare_room(sd_bus_message* reply) {
  rlimit limit{};
  (void)getrlimit(RLIMIT_AS, &limit);
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t{256} << 20);
  (void)setrlimit(RLIMIT_AS, &limit);
  return decode_counts_reply(reply);
}

TEST(CountsReply, OfTheOtherByteOrderIsReadWithinTheRoomItNeeds) {
  // An empty first name: a size read from the bytes around it would come out byte-swapped.
  const std::vector<std::pair<std::string, std::uint32_t>> entries = {{"", 1}, {"b", 2}, {"c", 3}};
  PeerPair peers;
  const std::string bytes = big_endian_counts(entries);
  ASSERT_EQ(::write(sd_bus_get_fd(peers.server()), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  const MessagePtr received = peers.receive();
  ASSERT_NE(received, nullptr);
  // In a child with 256 MiB of address space to spare, far more than three entries take.
  EXPECT_EXIT(
      std::_Exit(decoded_in_spare_room(received.get()) == Counts{{"", 1}, {"b", 2}, {"c", 3}} ? 0
                                                                                              : 1),
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quill_gauge
