#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fd.hpp"

namespace quill_gauge {

/// The folders that the lookup of some paths passes through, watched with one inotify instance
/// read without blocking: where a change to what the paths lead to, or a save in progress, shows.
class PathWatch {
 public:
  /// Makes the inotify instance; returns 0 or -errno.
  int open();
  /// The inotify instance, to wait on until it is readable.
  int fd() const { return inotify_.get(); }

  /// Watches exactly the folders that the lookup of `paths` needs: one no longer needed, or no
  /// longer at its path (moved, or replaced by another), is dropped. Looks again once the watches
  /// have changed, so that a change made meanwhile is not missed. Returns the first failure to
  /// watch a folder, or 0.
  int follow(const std::vector<std::filesystem::path>& paths);

  /// Takes the events queued so far; returns whether one can matter to what the paths lead to.
  bool take_events();

  /// Whether a file looked up was written to and not yet closed: a save in progress.
  bool writing() const;

 private:
  // A folder by its device and inode: what an inotify watch follows, wherever it is moved.
  using FolderId = std::pair<dev_t, ino_t>;

  // One watched folder: where a path's lookup passes through a link, or ends.
  struct Watch {
    // The inotify watch descriptor; -1 once the kernel has ended it (the folder is gone).
    int wd = -1;
    // The folder, opened as a path (O_PATH).
    Fd folder;
    // The names looked up in it: the events that matter.
    std::set<std::string> names;
    // Of those, the files written to and not yet closed: saves in progress.
    std::set<std::string> writing;
  };

  bool take_event(const struct inotify_event& event);

  Fd inotify_;
  // Exactly the folders that the lookup of the paths needs now.
  std::map<FolderId, Watch> watches_;
  // Room for the events of one read of `inotify_`, on the heap: the stack may be small.
  std::vector<char> events_ = std::vector<char>(size_t{1} << 14);
};

}  // namespace quill_gauge
