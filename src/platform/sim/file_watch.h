// Telling cheaply whether a state file may have changed since it was last looked at.
//
// The folders that hold cached state files are watched through one inotify instance of the
// process. The kernel queues a folder's event inside the writer's own call (rename, write,
// unlink...), so a reader that finds the queue empty knows that no file of a watched folder
// changed since its last look, whoever wrote it; a check then costs one read of the queue
// instead of a stat per file. Inside one query of the simulated machine (a `FileLook` on the
// stack) the queue is read only at the first check: the query answers from the files as they
// were when it began, and a file this thread writes meanwhile is looked at again.
//
// Where inotify is not there (no instance left, a folder that does not exist yet or went away),
// `may_have_changed` answers true and the caller stats the file as before. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <poll.h>

#include "platform/desktop_look.h"

namespace kestrovan::platform::sim {

namespace file_watch_detail {
struct Folder;
}

// One file whose cached content is checked through its folder's watch.
class WatchedFile {
 public:
  explicit WatchedFile(std::filesystem::path path);
  ~WatchedFile();
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // False when nothing in the file's folder changed since the last `looked()`.
  bool may_have_changed();
  // Call just before the caller stats or reads the file: a change from here on is seen by the
  // next `may_have_changed`.
  void looked();
  // Forgets the last look, so that the next check says the file may have changed.
  void forget();

 private:
  std::filesystem::path path_;
  std::shared_ptr<file_watch_detail::Folder> folder_;
  uint64_t seen_ = 0;
  bool valid_ = false;
};

// Polls `fds` at once (time-out 0) together with the watch's queue, taking in the queue's
// events when it has some: one system call for a caller's own descriptors (a process watch's
// pidfds) and the files' check. Returns poll's count of the caller's entries that are ready.
int poll_with_watch(std::vector<pollfd>& fds);

// One query of the simulated machine: the watch's queue is read at most once inside it. Inside a
// desktop look the whole run of queries shares one read.
using FileLook = DesktopLook;

// Whether this thread's look has looked for changes already: the run's answers stand.
bool looked_in_this_look();

// This thread wrote a state file: the files it looks at next are checked again even inside one
// query.
void note_local_write();

}  // namespace kestrovan::platform::sim
