#include "path_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quill_gauge {

namespace fs = std::filesystem;

namespace {

// The events that can change what a path's lookup finds, or show a save in progress; the
// folder's own move and removal, after which its path leads elsewhere.
constexpr uint32_t WATCHED_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_CREATE | IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF;

// The folders that the lookup of `paths` passes through, by path, with the names looked
// up in each: the folder of every link on the way (links to folders too), the file's own folder,
// and where the path stops existing, the last folder there, to see the rest appear. The lookup
// goes as the kernel's does, one name at a time.
std::map<fs::path, std::set<std::string>> lookup_folders(const std::vector<fs::path>& paths) {
  std::map<fs::path, std::set<std::string>> folders;
  for (const fs::path& start : paths) {
    // The names still to look up, the next one last.
    std::vector<std::string> names;
    const auto push_front = [&](const fs::path& path) {
      std::vector<std::string> parts;
      for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
      names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    push_front(start);
    fs::path at = "/";
    // As many links as the kernel follows in one path.
    int links = 0;
    while (!names.empty()) {
      const std::string name = std::move(names.back());
      names.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        at = at.parent_path();
        continue;
      }
      const fs::path next = at / name;
      const bool last = names.empty();
      struct stat status {};
      const bool there = ::lstat(next.c_str(), &status) == 0;
      if (!there || S_ISLNK(status.st_mode) || last || !S_ISDIR(status.st_mode))
        folders[at].insert(name);
      if (!there || (!S_ISLNK(status.st_mode) && (last || !S_ISDIR(status.st_mode)))) break;
      if (S_ISDIR(status.st_mode)) {
        at = next;
        continue;
      }
      std::error_code error;
      const fs::path target = fs::read_symlink(next, error);
      if (error || ++links > 40) break;
      if (target.is_absolute()) at = "/";
      push_front(target);
    }
  }
  return folders;
}

}  // namespace

int PathWatch::open() {
  inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return inotify_ ? 0 : -errno;
}

int PathWatch::follow(const std::vector<fs::path>& paths) {
  int failure = 0;
  for (int round = 0; round < 8; ++round) {
    struct Wanted {
      Fd fd;
      std::set<std::string> names;
    };
    std::map<FolderId, Wanted> wanted;
    for (auto& [folder, names] : lookup_folders(paths)) {
      Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      // Gone meanwhile: the next round looks it up again.
      if (!fd || ::fstat(fd.get(), &status) != 0) continue;
      Wanted& want = wanted[{status.st_dev, status.st_ino}];
      want.fd = std::move(fd);
      want.names.merge(names);
    }
    // Dropped first: a folder removed and made again may come back with the same inode number.
    bool changed = std::erase_if(watches_, [&](const auto& entry) {
                     const Watch& watch = entry.second;
                     if (watch.wd >= 0 && wanted.contains(entry.first)) return false;
                     // Its IN_IGNORED comes later, for a descriptor no longer known.
                     if (watch.wd >= 0) (void)::inotify_rm_watch(inotify_.get(), watch.wd);
                     return true;
                   }) != 0;
    for (auto& [id, want] : wanted) {
      Watch& watch = watches_[id];
      if (watch.wd < 0) {
        // The folder that was looked up, not whatever its path holds by now.
        const std::string path = "/proc/self/fd/" + std::to_string(want.fd.get());
        watch.wd = ::inotify_add_watch(inotify_.get(), path.c_str(), WATCHED_EVENTS);
        if (watch.wd < 0) {
          if (failure == 0) failure = -errno;
          watches_.erase(id);
          continue;
        }
        watch.folder = std::move(want.fd);
        changed = true;
      }
      // Named, not captured as a binding, which clang before 16 cannot take.
      const auto& names = want.names;
      std::erase_if(watch.writing,
                    [&names](const std::string& name) { return !names.contains(name); });
      watch.names = std::move(want.names);
    }
    if (!changed) break;
  }
  return failure;
}

// Takes one event; returns whether it can matter to what the paths lead to.
bool PathWatch::take_event(const struct inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Past the kernel's queue of events, any of ours may have been lost, a file's close too.
    for (auto& [id, watch] : watches_) watch.writing.clear();
    return true;
  }
  const auto found = std::find_if(watches_.begin(), watches_.end(),
                                  [&](const auto& entry) { return entry.second.wd == event.wd; });
  // A watch dropped already.
  if (found == watches_.end()) return false;
  Watch& watch = found->second;
  // The kernel has ended the watch: the folder is gone.
  if (event.mask & IN_IGNORED) watch.wd = -1;
  // The folder itself moved or removed: its path may lead elsewhere now.
  if (event.len == 0) return true;
  const std::string name = event.name;
  if (!watch.names.contains(name)) return false;
  if (event.mask & (IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE))
    watch.writing.erase(name);
  if (event.mask & IN_MODIFY) watch.writing.insert(name);
  // A regular file made is still to be written and closed; a hard link to a whole file (ln,
  // cp -l) is never written.
  struct stat made {};
  if ((event.mask & IN_CREATE) && !(event.mask & IN_ISDIR) &&
      ::fstatat(watch.folder.get(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(made.st_mode) && made.st_nlink < 2)
    watch.writing.insert(name);
  return true;
}

bool PathWatch::take_events() {
  bool mattered = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), events_.data(), events_.size());
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: none is left.
    if (n <= 0) break;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto& event = *reinterpret_cast<const struct inotify_event*>(&events_[at]);
      at += sizeof(struct inotify_event) + event.len;
      mattered = take_event(event) || mattered;
    }
  }
  return mattered;
}

bool PathWatch::writing() const {
  return std::any_of(watches_.begin(), watches_.end(),
                     [](const auto& entry) { return !entry.second.writing.empty(); });
}

}  // namespace quill_gauge
