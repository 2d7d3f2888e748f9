#include "platform/sim/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrovan::platform::sim {
namespace file_watch_detail {

struct Folder {
  std::atomic<uint64_t> generation{1};
  std::atomic<bool> alive{true};
};

}  // namespace file_watch_detail

namespace {

using file_watch_detail::Folder;

// Everything that changes what a folder holds, or the folder itself.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF;


class Watcher {
 public:
  static Watcher& instance() {
    static Watcher* watcher = new Watcher();  // lives as long as the process: threads end late
    return *watcher;
  }

  std::shared_ptr<Folder> folder_for(const std::filesystem::path& folder) {
    if (fd_ < 0)
      return nullptr;
    std::lock_guard lock(mutex_);
    const std::string key = folder.lexically_normal().string();
    if (const auto it = by_path_.find(key); it != by_path_.end()) {
      if (it->second->alive)
        return it->second;
      by_path_.erase(it);
    }
    const int wd = inotify_add_watch(fd_, key.c_str(), kFolderEvents | IN_ONLYDIR);
    if (wd < 0)
      return nullptr;
    // The same folder under another name comes back with the watch it has already.
    if (const auto it = by_wd_.find(wd); it != by_wd_.end() && it->second->alive) {
      by_path_[key] = it->second;
      return it->second;
    }
    auto made = std::make_shared<Folder>();
    by_wd_[wd] = made;
    by_path_[key] = made;
    return made;
  }

  // Reads what the queue holds unless this thread's look read it already.
  void refresh() {
    if (fd_ < 0 || looked_in_this_look())
      return;
    std::lock_guard lock(mutex_);
    drain_locked();
    mark_looked();
  }

  int poll_with(std::vector<pollfd>& fds) {
    if (fd_ < 0)
      return fds.empty() ? 0 : ::poll(fds.data(), fds.size(), 0);
    // Under the lock, so that an empty queue is not seen while another thread is still taking
    // in the events it read.
    std::lock_guard lock(mutex_);
    fds.push_back({fd_, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), 0);
    const pollfd queue = fds.back();
    fds.pop_back();
    if (ready < 0)
      return ready;
    if (queue.revents != 0)
      drain_locked();
    mark_looked();
    return ready - (queue.revents != 0 ? 1 : 0);
  }

 private:
  Watcher() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  static void mark_looked() {
    auto& s = DesktopLook::state();
    if (s.depth > 0)
      s.fresh = true;
  }

  void drain_locked() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          // Events were lost: every folder may have changed.
          for (auto& [wd, folder] : by_wd_)
            ++folder->generation;
          continue;
        }
        const auto it = by_wd_.find(event.wd);
        if (it == by_wd_.end())
          continue;
        ++it->second->generation;
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          // The folder went away or moved: its files are stat'ed again until a new watch.
          it->second->alive = false;
          if (!(event.mask & IN_IGNORED))
            (void)inotify_rm_watch(fd_, event.wd);
          by_wd_.erase(it);
        }
      }
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Folder>> by_path_;      // guarded by mutex_
  std::unordered_map<int, std::shared_ptr<Folder>> by_wd_;      // guarded by mutex_
};

}  // namespace

WatchedFile::WatchedFile(std::filesystem::path path) : path_(std::move(path)) {}

WatchedFile::~WatchedFile() = default;

bool WatchedFile::may_have_changed() {
  if (!valid_ || !folder_ || !folder_->alive)
    return true;
  Watcher::instance().refresh();
  return !folder_->alive || folder_->generation != seen_;
}

void WatchedFile::looked() {
  auto& watcher = Watcher::instance();
  if (!folder_ || !folder_->alive)
    folder_ = watcher.folder_for(path_.parent_path());
  if (!folder_) {
    valid_ = false;
    return;
  }
  // Events queued before the coming stat are taken in first, so that only later changes make
  // the next check differ.
  watcher.refresh();
  seen_ = folder_->generation;
  valid_ = folder_->alive;
}

void WatchedFile::forget() {
  valid_ = false;
}

int poll_with_watch(std::vector<pollfd>& fds) {
  return Watcher::instance().poll_with(fds);
}

bool looked_in_this_look() {
  const auto& s = DesktopLook::state();
  return s.depth > 0 && s.fresh;
}

void note_local_write() {
  DesktopLook::state().fresh = false;
}

}  // namespace kestrovan::platform::sim
