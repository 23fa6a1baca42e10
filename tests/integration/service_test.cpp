// quill_gauged, the stand-in service, run unattended: a missing file, the announcement after it
// takes the name, and its end when the bus goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

class Service : public ::testing::Test {
 protected:
  // Starts quill_gauged on the bus, serving `file` (or, when empty, its default file under
  // XDG_DATA_HOME), and returns once it has answered a client.
  std::unique_ptr<Process> start_service(const std::string& file = "") {
    std::vector<std::string> argv = {"quill_gauged"};
    if (!file.empty()) argv.push_back(file);
    std::vector<std::string> env = bus_.env();
    env.push_back("XDG_DATA_HOME=" + (bus_.dir() / "data").string());
    auto service =
        std::make_unique<Process>(Launch{.program = QUILL_GAUGED_BIN, .argv = argv, .env = env});
    // Its first line on stderr says it serves: the name is taken by then.
    if (!service->wait_stderr_lines(1)) throw std::runtime_error("quill_gauged did not start");
    return service;
  }

  // Starts a client listening on the bus and returns once it has subscribed to CountsUpdated, as
  // a monitor of the bus sees.
  std::unique_ptr<Process> listening_client() {
    auto monitor = bus_.start_peer({"--monitor"});
    auto client = bus_.start_client({"--listen"});
    if (!client->wait_lines(1)) throw std::runtime_error("no first line: " + client->err());
    wait_subscribed(*monitor);
    return client;
  }

  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  PrivateBus bus_;
};

TEST_F(Service, AMissingDefaultFileServesNoCandidatesUntilItAppears) {
  auto service = start_service();
  auto client = listening_client();
  EXPECT_EQ(client->out(), "\n");
  write(bus_.dir() / "data" / "quill_gauged" / "counts.tsv", "TOLEM Vix\t9\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "\nTOLEM Vix : 9\n");
}

TEST_F(Service, ARestartedServiceAnnouncesItselfSoThatListenersRefresh) {
  const std::filesystem::path file = bus_.dir() / "counts.tsv";
  write(file, "TOLEM Vix\t9\n");
  auto first = start_service(file.string());
  auto client = listening_client();
  first->kill(SIGTERM);
  ASSERT_EQ(first->wait(), 0);
  // Changed while no service ran: only the new instance's announcement tells the client.
  write(file, "TOLEM Vix\t10\n");
  auto second = start_service(file.string());
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\n");
}

TEST_F(Service, EndsWithAnErrorWhenItsBusGoes) {
  auto service = start_service((bus_.dir() / "counts.tsv").string());
  bus_.kill();
  EXPECT_EQ(service->wait(), 1);
  EXPECT_TRUE(service->err().ends_with("Error: lost the connection to the session bus\n"))
      << service->err();
}

}  // namespace
}  // namespace quill_gauge::testing
