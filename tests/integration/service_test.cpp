// quill_gauged, the stand-in service, run unattended: where it finds its counts, a counts file
// edited, linked, deleted or replaced as people do, what it refuses at start and at a read, the
// announcement after it takes the name, and its end when the bus goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "private_bus.hpp"

namespace quill_gauge::testing {
namespace {

// The path of `name` on PATH, or nothing when it is not installed.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs `argv`, its program found on PATH, to its end, in `env`; fails the test when it fails.
void run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  const std::string program = find_program(argv.front());
  ASSERT_FALSE(program.empty()) << argv.front() << " is not installed";
  const Finished done = run(Launch{.program = program, .argv = argv, .env = clean_env(env)});
  ASSERT_EQ(done.status, 0) << argv.front() << ": " << done.out << done.err;
}

class Service : public ::testing::Test {
 protected:
  // Starts quill_gauged on the bus, serving `file` (or, when empty, its default file under
  // XDG_DATA_HOME), and returns once it has answered a client.
  std::unique_ptr<Process> start_service(const std::string& file = "") {
    auto service = launch_service(file);
    // Its first line on stderr says it serves: the name is taken by then.
    if (!service->wait_stderr_lines(1)) throw std::runtime_error("quill_gauged did not start");
    return service;
  }

  // Starts quill_gauged as `start_service` does, without waiting. Its data folders are the
  // test's own: "data" for the user's, "system" for the system's.
  std::unique_ptr<Process> launch_service(const std::string& file = "") {
    std::vector<std::string> arguments;
    if (!file.empty()) arguments.push_back(file);
    return launch_service_with(arguments);
  }

  // Starts quill_gauged with exactly `arguments`, running `in_child` in it before it starts.
  std::unique_ptr<Process> launch_service_with(const std::vector<std::string>& arguments,
                                               std::function<void()> in_child = {}) {
    std::vector<std::string> argv = {"quill_gauged"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = bus_.env();
    env.push_back("XDG_DATA_HOME=" + user_file().parent_path().parent_path().string());
    env.push_back("XDG_DATA_DIRS=" + (bus_.dir() / "nowhere").string() + ":" +
                  system_file().parent_path().parent_path().string());
    return std::make_unique<Process>(Launch{
        .program = QUILL_GAUGED_BIN, .argv = argv, .env = env, .in_child = std::move(in_child)});
  }

  std::filesystem::path user_file() const {
    return bus_.dir() / "data" / "quill_gauged" / "counts.tsv";
  }
  std::filesystem::path system_file() const {
    return bus_.dir() / "system" / "quill_gauged" / "counts.tsv";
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

  // Puts the whole file in place at once: written aside, then renamed. For a file written while
  // the service may still be looking at a folder just made or changed: it would read a file being
  // written in place as empty, and announce that too.
  static void put(const std::filesystem::path& file, const std::string& text) {
    const std::filesystem::path aside = file.string() + ".new";
    write(aside, text);
    std::filesystem::rename(aside, file);
  }

  PrivateBus bus_;
};

// What an editor or a command does to the file when it saves `text`, whose last line is `added`.
using Save = std::function<void(const std::filesystem::path& file, const std::string& text,
                                const std::string& added)>;

// vim's own save, or when vim is not installed its sequence of file operations: the file renamed
// aside as a backup, a new one made in its place, written, synced and closed, then the backup
// removed.
void save_as_vim_does(const std::filesystem::path& file, const std::string& text,
                      const std::string& added) {
  const std::string backup = file.string() + "~";
  if (!find_program("vim").empty()) {
    // 'backupskip' emptied: by default vim writes the files under /tmp in place.
    run_tool({"vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-es", "-c", "set backupskip=", "-c",
              "call append('$', '" + added + "')", "-c", "wq", file.string()},
             {"HOME=" + file.parent_path().string()});
    return;
  }
  ASSERT_EQ(::rename(file.c_str(), backup.c_str()), 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::unlink(backup.c_str()), 0);
}

TEST_F(Service, AMissingDefaultFileServesNoCandidatesUntilItAppears) {
  auto service = start_service();
  auto client = listening_client();
  EXPECT_EQ(client->out(), "\n");
  put(user_file(), "TOLEM Vix\t9\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "\nTOLEM Vix : 9\n");
}

TEST_F(Service, TheUsersOwnFileTakesOverFromTheSystemsWhileItIsThere) {
  write(system_file(), "Sys Quo\t1\n");
  auto service = start_service();
  auto client = listening_client();
  // The system's counts, as in a copy of the sample that the README has users make: the switch
  // is announced all the same.
  put(user_file(), "Sys Quo\t1\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  write(user_file(), "TOLEM Vix\t9\n");
  ASSERT_TRUE(client->wait_lines(3)) << client->err();
  std::filesystem::remove(user_file());
  ASSERT_TRUE(client->wait_lines(4)) << client->err();
  // A folder in the file's place counts as the file gone: an edit of the system's file shows.
  std::filesystem::create_directory(user_file());
  put(system_file(), "Sys Quo\t2\n");
  ASSERT_TRUE(client->wait_lines(5)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "Sys Quo : 1\nSys Quo : 1\nTOLEM Vix : 9\nSys Quo : 1\nSys Quo : 2\n");
}

TEST_F(Service, ASymlinkedFileFollowsItsTargetAndTheLinkItself) {
  const std::filesystem::path first = bus_.dir() / "first" / "counts.tsv";
  const std::filesystem::path second = bus_.dir() / "second" / "other.tsv";
  const std::filesystem::path link = bus_.dir() / "links" / "counts.tsv";
  write(first, "TOLEM Vix\t9\n");
  write(second, "TOLEM Vix\t20\n");
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink("../first/counts.tsv", link);
  auto service = start_service(link.string());
  auto client = listening_client();
  write(first, "TOLEM Vix\t10\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  // Pointed elsewhere as `ln -sfn` does: a new link renamed over the old one.
  std::filesystem::create_symlink(second, link.string() + ".new");
  std::filesystem::rename(link.string() + ".new", link);
  ASSERT_TRUE(client->wait_lines(3)) << client->err();
  write(second, "TOLEM Vix\t21\n");
  ASSERT_TRUE(client->wait_lines(4)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\nTOLEM Vix : 20\nTOLEM Vix : 21\n");
}

// Every common way of saving the file gives exactly one fresh line, with the saved content: no
// save is seen half done, with the file gone or still empty, in between.
TEST_F(Service, EachWayOfSavingTheFileGivesOneFreshLineWithTheSavedContent) {
  const std::filesystem::path file = bus_.dir() / "folder" / "counts.tsv";
  const std::filesystem::path aside = bus_.dir() / "folder" / "aside.tsv";
  const struct Case {
    const char* how;
    Save save;
  } cases[] = {
      {"written in place (>)", [](auto& file, auto& text, auto&) { std::ofstream(file) << text; }},
      {"appended to (>>)",
       [](auto& file, auto&, auto& added) { std::ofstream(file, std::ios::app) << added << "\n"; }},
      {"written aside and renamed over (mv)",
       [](auto& file, auto& text, auto&) { put(file, text); }},
      {"saved by vim, which renames the file aside first", save_as_vim_does},
      {"copied over (cp)",
       [&](auto& file, auto& text, auto&) {
         write(aside, text);
         run_tool({"cp", aside.string(), file.string()});
       }},
      {"edited by sed -i",
       [](auto& file, auto&, auto& added) {
         run_tool({"sed", "-i", "$a " + added, file.string()});
       }},
      {"replaced by a hard link (ln -f)",
       [&](auto& file, auto& text, auto&) {
         put(aside, text);
         run_tool({"ln", "-f", aside.string(), file.string()});
       }},
  };
  // Each save adds a line, so that a torn or stale read shows as another line.
  std::string text = "S0\t0\n";
  std::string line = "S0 : 0";
  write(file, text);
  auto service = start_service(file.string());
  auto client = listening_client();
  std::string expected = line + "\n";
  size_t saves = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(++saves);
      const std::string added = "S" + n + "\t" + n;
      text += added + "\n";
      line += ", S" + n + " : " + n;
      expected += line + "\n";
      ASSERT_NO_FATAL_FAILURE(c.save(file, text, added));
      ASSERT_TRUE(client->wait_lines(saves + 1)) << client->err() << service->err();
      ASSERT_EQ(client->out(), expected) << service->err();
    }
  }
  // A late second line of the last save would come before this one.
  put(file, "Last\t1\n");
  ASSERT_TRUE(client->wait_lines(saves + 2)) << client->err();
  EXPECT_EQ(client->out(), expected + "Last : 1\n");
}

TEST_F(Service, ADeletedFileServesNoCandidatesUntilItIsBack) {
  const std::filesystem::path file = bus_.dir() / "counts.tsv";
  write(file, "TOLEM Vix\t9\n");
  auto service = start_service(file.string());
  auto client = listening_client();
  std::filesystem::remove(file);
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  write(file, "TOLEM Vix\t10\n");
  ASSERT_TRUE(client->wait_lines(3)) << client->err();
  // Back as a hard link (ln, cp -l), which is made whole, with no write.
  std::filesystem::remove(file);
  ASSERT_TRUE(client->wait_lines(4)) << client->err();
  const std::filesystem::path other = bus_.dir() / "other.tsv";
  write(other, "TOLEM Vix\t11\n");
  std::filesystem::create_hard_link(other, file);
  ASSERT_TRUE(client->wait_lines(5)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\n\nTOLEM Vix : 10\n\nTOLEM Vix : 11\n");
}

// A folder removed with its file and made again, or a data folder that appears only after the
// start, is watched once it is there.
TEST_F(Service, AFolderRemovedAndMadeAgainIsWatched) {
  const std::filesystem::path file = bus_.dir() / "folder" / "counts.tsv";
  write(file, "TOLEM Vix\t9\n");
  auto service = start_service(file.string());
  auto client = listening_client();
  std::filesystem::remove_all(file.parent_path());
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  put(file, "TOLEM Vix\t10\n");
  ASSERT_TRUE(client->wait_lines(3)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\n\nTOLEM Vix : 10\n");
}

// A watch follows the folder, not its path: the data folder moved away serves none, and the one
// made in its place is followed, not the moved one.
TEST_F(Service, ADataFolderMovedAwayAndMadeAgainIsFollowed) {
  const std::filesystem::path folder = user_file().parent_path();
  const std::filesystem::path moved = bus_.dir() / "moved";
  write(user_file(), "Old Folder\t1\n");
  auto service = start_service();
  auto client = listening_client();
  std::filesystem::rename(folder, moved);
  ASSERT_TRUE(client->wait_lines(2)) << client->err() << service->err();
  std::filesystem::create_directory(folder);
  put(user_file(), "New Folder\t2\n");
  ASSERT_TRUE(client->wait_lines(3)) << client->err() << service->err();
  put(moved / "counts.tsv", "Old Folder\t3\n");
  put(user_file(), "New Folder\t4\n");
  ASSERT_TRUE(client->wait_lines(4)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "Old Folder : 1\n\nNew Folder : 2\nNew Folder : 4\n");
}

// A data folder that is a symbolic link is looked up again when the link is pointed elsewhere.
TEST_F(Service, ADataFolderLinkPointedElsewhereServesItsNewTarget) {
  const std::filesystem::path link = user_file().parent_path();
  write(bus_.dir() / "a" / "counts.tsv", "Folder A\t1\n");
  write(bus_.dir() / "b" / "counts.tsv", "Folder B\t2\n");
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_directory_symlink(bus_.dir() / "a", link);
  auto service = start_service();
  auto client = listening_client();
  run_tool({"ln", "-sfn", (bus_.dir() / "b").string(), link.string()});
  ASSERT_TRUE(client->wait_lines(2)) << client->err() << service->err();
  put(bus_.dir() / "a" / "counts.tsv", "Folder A\t3\n");
  put(bus_.dir() / "b" / "counts.tsv", "Folder B\t4\n");
  ASSERT_TRUE(client->wait_lines(3)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "Folder A : 1\nFolder B : 2\nFolder B : 4\n");
}

// How many inotify watches the process `pid` holds.
size_t inotify_watches(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  size_t watches = 0;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) != "anon_inode:inotify") continue;
    std::ifstream info(proc / "fdinfo" / fd.path().filename());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

// Only what the link's current target needs is watched: 2 000 retargets through 20 folders leave
// as many watches as at the start.
TEST_F(Service, ALinkPointedElsewhereLeavesNoWatchOfItsOldTarget) {
  constexpr int FOLDERS = 20;
  const auto target = [&](int k) {
    return bus_.dir() / "targets" / std::to_string(k) / "counts.tsv";
  };
  for (int k = 0; k < FOLDERS; ++k)
    write(target(k), "Target " + std::to_string(k) + "\t" + std::to_string(k) + "\n");
  const std::filesystem::path link = bus_.dir() / "links" / "counts.tsv";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(target(0), link);
  auto service = start_service(link.string());
  auto client = listening_client();
  const size_t at_start = inotify_watches(service->pid());
  // Pointed elsewhere as ln -sfn does, in rounds of 100 that each end in another folder.
  for (int round = 1; round <= 20; ++round) {
    for (int i = 1; i <= 100; ++i) {
      std::filesystem::create_symlink(target((round + i) % FOLDERS), link.string() + ".new");
      std::filesystem::rename(link.string() + ".new", link);
    }
    const std::string k = std::to_string(round % FOLDERS);
    ASSERT_TRUE(client->wait_stdout([&](const std::string& out) {
      return out.ends_with("Target " + k + " : " + k + "\n");
    })) << client->out()
        << service->err();
  }
  // Read once the last retarget is taken: the edit shows only then.
  put(target(0), "Target 0\t100\n");
  ASSERT_TRUE(client->wait_stdout([](const std::string& out) {
    return out.ends_with("Target 0 : 100\n");
  })) << client->out();
  EXPECT_EQ(inotify_watches(service->pid()), at_start);
}

TEST_F(Service, ADataFolderMadeAfterTheStartIsWatched) {
  // Neither "system" nor "system/quill_gauged" is there yet.
  auto service = start_service();
  auto client = listening_client();
  put(system_file(), "Sys Quo\t1\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "\nSys Quo : 1\n");
}

// Past the kernel's queue of file events, which of them were lost is unknown: the file is read
// again all the same.
TEST_F(Service, AnEditLostInAnOverflowOfFileEventsIsStillSeen) {
  const std::filesystem::path file = bus_.dir() / "folder" / "counts.tsv";
  write(file, "TOLEM Vix\t9\n");
  auto service = start_service(file.string());
  auto client = listening_client();
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  size_t queued = 16384;
  limit >> queued;
  // Stopped, it reads no event: each file made and removed queues two, and the edit comes last.
  service->kill(SIGSTOP);
  for (size_t i = 0; i <= queued / 2; ++i) {
    const std::filesystem::path other = file.parent_path() / ("other" + std::to_string(i));
    std::ofstream{other};
    std::filesystem::remove(other);
  }
  write(file, "TOLEM Vix\t10\n");
  service->kill(SIGCONT);
  ASSERT_TRUE(client->wait_lines(2)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\n");
}

// The read buffer is no burden on the stack: under ulimit -s 64 the service reads and serves.
TEST_F(Service, ServesUnderA64KiBStack) {
  const std::filesystem::path file = bus_.dir() / "counts.tsv";
  write(file, "TOLEM Vix\t9\n");
  auto service = launch_service_with({file.string()}, [] {
    const rlimit limit{64 << 10, 64 << 10};
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) _exit(120);
  });
  ASSERT_TRUE(service->wait_stderr_lines(1)) << service->err();
  auto client = listening_client();
  put(file, "TOLEM Vix\t10\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err() << service->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\n");
}

TEST_F(Service, RefusesAtStartWhatItCannotServe) {
  std::filesystem::create_directory(bus_.dir() / "folder");
  const std::string missing = (bus_.dir() / "missing" / "counts.tsv").string();
  const std::string folder = (bus_.dir() / "folder").string();
  // A terabyte that takes no room on the disk: reading it whole would exhaust the memory.
  const std::string sparse = (bus_.dir() / "sparse.tsv").string();
  std::ofstream{sparse};
  std::filesystem::resize_file(sparse, std::uintmax_t{1} << 40);
  const struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {missing, "Error: failed to watch " + missing + ": there is no folder " +
                    (bus_.dir() / "missing").string() + "\n"},
      {folder, "Error: failed to read " + folder + ": it is a folder\n"},
      {sparse, sparse + ": too large to read: 1099511627776 bytes, more than the 268435456 that a "
                        "counts file may hold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto service = launch_service(c.file);
    EXPECT_EQ(service->wait(), 1);
    EXPECT_EQ(service->err(), c.error);
  }
  // A mistyped path makes no folders.
  EXPECT_FALSE(std::filesystem::exists(bus_.dir() / "missing"));
}

// A FILE that names no file, or that cannot be made absolute, is a clear error, not an abort.
TEST_F(Service, RefusesAtStartAFilePathThatNamesNoFile) {
  const std::filesystem::path gone = bus_.dir() / "gone";
  const struct Case {
    std::string file;
    std::function<void()> in_child;
    std::string error;
  } cases[] = {
      {"", {}, "Error: FILE is empty: give the path of a counts file\n"},
      // Run from a folder that was removed, a relative path has nothing to be relative to.
      {"counts.tsv",
       [gone] {
         if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 ||
             ::rmdir(gone.c_str()) != 0)
           _exit(120);
       },
       "Error: failed to find counts.tsv: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto service = launch_service_with({c.file}, c.in_child);
    EXPECT_EQ(service->wait(), 1);
    EXPECT_EQ(service->err(), c.error);
  }
}

TEST_F(Service, ASecondServiceSaysThatTheNameIsAlreadyOwned) {
  const std::filesystem::path file = bus_.dir() / "counts.tsv";
  write(file, "TOLEM Vix\t9\n");
  auto first = start_service(file.string());
  auto second = launch_service(file.string());
  EXPECT_EQ(second->wait(), 1);
  EXPECT_EQ(second->err(),
            "Error: org.brenlow.ElectionQuillGauger is already owned by another program on this "
            "bus (an installed quill_gauged may have been started by D-Bus activation)\n");
}

// A file that the bus could not carry is refused when it is read, so that the service never
// fails a GetCounts or is thrown off the bus; so is a malformed one. Listening clients keep the
// previous counts.
TEST_F(Service, RefusesAtAReadWhatItCannotServeAndKeepsThePreviousCounts) {
  // 65 537 entries of 1 024 bytes each: one more than the 64 MiB that a D-Bus array may hold.
  std::string oversized;
  for (int i = 0; i < 65537; ++i) {
    std::string number = std::to_string(i);
    oversized += std::string(1015 - number.size(), 'x') + number + "\t1\n";
  }
  const std::filesystem::path file = bus_.dir() / "counts.tsv";
  const struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"TOLEM Vix\t9\nBad \xef\xbf\xbe Name\t1\n",
       file.string() + ":2: noncharacter U+FFFE in the name (D-Bus cannot carry it)\n"},
      {oversized, file.string() +
                      ": too large for one GetCounts reply: its array would take more than "
                      "67108864 bytes, the most D-Bus allows\n"},
      // The file's bytes in the line, escaped: they would drive the terminal.
      {std::string("TOLEM Vix\t9\x1b[2J\0\n", 17),
       file.string() + ":1: bad count '9\\x1b[2J\\x00' (a whole number from 0 to 4294967295)\n"},
  };
  write(file, "TOLEM Vix\t9\n");
  auto service = start_service(file.string());
  auto client = listening_client();
  size_t lines = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    write(file, c.text);
    // Reading 64 MiB takes seconds in a sanitizer build on a busy machine.
    ASSERT_TRUE(service->wait_stderr_lines(++lines, 60s)) << service->err();
    EXPECT_TRUE(service->err().ends_with(c.error)) << service->err();
  }
  // Nothing was announced in between: the next line is the next good file's.
  write(file, "TOLEM Vix\t10\n");
  ASSERT_TRUE(client->wait_lines(2)) << client->err();
  EXPECT_EQ(client->out(), "TOLEM Vix : 9\nTOLEM Vix : 10\n");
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
