// Runs dbus-broker for the tests, as its controller: dbus-broker-launch would need systemd and
// journald. Usage: broker_controller SOCKET [BROKER OPTION...]. It listens on the unix socket
// SOCKET, starts dbus-broker on it with a permissive session policy for our uid, prints the
// broker's pid, and then serves the controller interface until it is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus/handles.hpp"

namespace {

using quill_gauge::BusPtr;

[[noreturn]] void die(const std::string& what, int r) {
  std::fprintf(stderr, "broker_controller: %s: %s\n", what.c_str(), std::strerror(r < 0 ? -r : r));
  _exit(1);
}

// Non-blocking: the broker hangs in accept4 on a blocking one.
int listening_socket(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) die("socket", errno);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) die("socket path too long", ENAMETOOLONG);
  std::strcpy(address.sun_path, path);
  (void)unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind", errno);
  if (listen(fd, 256) != 0) die("listen", errno);
  return fd;
}

// Appends one policy record that allows everything: connecting, owning any name, sending and
// receiving any message. Its type is (bta(btbs)a(btssssuutt)a(btssssuutt)); each verdict is
// (allow, priority), and empty strings, type 0 and the full fd range are wildcards.
int append_permissive_record(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'r', "bta(btbs)a(btssssuutt)a(btssssuutt)");
  if (r >= 0) r = sd_bus_message_append(m, "bt", 1, UINT64_C(1));
  if (r >= 0) r = sd_bus_message_append(m, "a(btbs)", 1, 1, UINT64_C(1), 1, "");
  for (int i = 0; r >= 0 && i < 2; ++i)
    r = sd_bus_message_append(m, "a(btssssuutt)", 1, 1, UINT64_C(1), "", "", "", "", 0u, 0u,
                              UINT64_C(0), UINT64_MAX);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int append_policy(sd_bus_message* m) {
  const std::string fields =
      "a(u(bta(btbs)a(btssssuutt)a(btssssuutt)))a(buu(bta(btbs)a(btssssuutt)a(btssssuutt)))a(ss)bs";
  int r = sd_bus_message_open_container(m, 'v', ("(" + fields + ")").c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', fields.c_str());
  // Per-uid records: ours.
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(u(bta(btbs)a(btssssuutt)a(btssssuutt)))");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "u(bta(btbs)a(btssssuutt)a(btssssuutt))");
  if (r >= 0) r = sd_bus_message_append(m, "u", static_cast<uint32_t>(getuid()));
  if (r >= 0) r = append_permissive_record(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  // No per-gid records, no SELinux contexts, no AppArmor; the bus type.
  if (r >= 0) r = sd_bus_message_append(m, "a(buu(bta(btbs)a(btssssuutt)a(btssssuutt)))", 0);
  if (r >= 0) r = sd_bus_message_append(m, "a(ss)bs", 0, 0, "session");
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int on_reload_config(sd_bus_message* call, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable CONTROLLER[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReloadConfig", "", "", on_reload_config, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: broker_controller SOCKET [BROKER OPTION...]\n");
    return 2;
  }
  const int listener = listening_socket(argv[1]);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair", errno);

  const pid_t broker = fork();
  if (broker < 0) die("fork", errno);
  if (broker == 0) {
    // The broker goes with its controller.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = dup(pair[1]);
    std::vector<std::string> words = {"dbus-broker", "--controller", std::to_string(fd),
                                      "--machine-id", "0123456789abcdef0123456789abcdef"};
    for (int i = 2; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    execvp("dbus-broker", args.data());
    _exit(127);
  }
  close(pair[1]);

  sd_bus* raw = nullptr;
  if (const int r = sd_bus_new(&raw); r < 0) die("sd_bus_new", r);
  BusPtr bus(raw);
  // Peer to peer: no Hello.
  if (const int r = sd_bus_set_fd(raw, pair[0], pair[0]); r < 0) die("set fd", r);
  if (const int r = sd_bus_add_object_vtable(raw, nullptr, "/org/bus1/DBus/Controller",
                                             "org.bus1.DBus.Controller", CONTROLLER, nullptr);
      r < 0)
    die("serve the controller", r);
  if (const int r = sd_bus_start(raw); r < 0) die("connect to the broker", r);

  sd_bus_message* call = nullptr;
  if (const int r = sd_bus_message_new_method_call(raw, &call, nullptr, "/org/bus1/DBus/Broker",
                                                   "org.bus1.DBus.Broker", "AddListener");
      r < 0)
    die("AddListener", r);
  const quill_gauge::MessagePtr owned(call);
  int r = sd_bus_message_append(call, "oh", "/org/bus1/DBus/Listener/0", listener);
  if (r >= 0) r = append_policy(call);
  if (r < 0) die("build AddListener", r);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
  if (r = sd_bus_call(raw, call, 0, &error, nullptr); r < 0) {
    std::fprintf(stderr, "broker_controller: AddListener: %s: %s\n", error.name, error.message);
    return 1;
  }
  close(listener);
  std::printf("%d\n", static_cast<int>(broker));
  std::fflush(stdout);

  for (;;) {
    r = sd_bus_process(raw, nullptr);
    if (r < 0) break;
    if (r == 0 && sd_bus_wait(raw, UINT64_MAX) < 0) break;
  }
  (void)kill(broker, SIGKILL);
  (void)waitpid(broker, nullptr, 0);
  return 0;
}
