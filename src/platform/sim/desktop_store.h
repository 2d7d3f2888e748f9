// DesktopStore: reading and changing the simulated desktop's files under the machine root.
// Readers take no lock: windows.json and monitors.json are replaced whole and re-read only when
// their (inode, size, modification time) changed; a file that does not parse leaves the last good
// state in force. Writers change windows.json under the root lock, append what changed to
// desktop/events.log in the same lock (so `seq` is one machine-wide order) and sweep the windows
// of processes that have ended. Thread-safe.
//
// desktop/events.log holds one JSON line per window event:
//   {"seq":41,"t":1843211,"event":"foreground","window":"0x10012","pid":4711,"by":5120}
// (`pid` the window's process, `by` the process that made the change); past 4 MiB it becomes
// desktop/events.old and a new file starts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/outcome.h"
#include "platform/processes.h"
#include "platform/sim/desktop_state.h"

namespace kestrovan::platform::sim {

// The events a change makes, by name, as events.log and the window-event hooks know them.
std::optional<uint32_t> event_code(std::string_view name);

// One change of windows.json in progress.
class DesktopEdit {
 public:
  DesktopEdit(DesktopState& state, const MonitorLayout& monitors)
      : state(state), monitors(monitors) {}
  DesktopState& state;
  const MonitorLayout& monitors;
  // Notes an event of `window` for events.log.
  void event(std::string_view name, const SimWindow& window);

 private:
  friend class DesktopStore;
  struct Pending {
    std::string name;
    WindowId window;
    uint32_t pid;
  };
  std::vector<Pending> events_;
};

// Which processes are still running, for telling live windows from those of ended processes.
// Each running process seen is watched through a pidfd, so asking again whether any of them ended
// is one poll. Thread-safe.
class ProcessWatch {
 public:
  ProcessWatch();
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // The start time of the running process `pid`; 0 when it is gone or waits to be collected.
  // `watched` is false when the process could not be watched, so the answer may go stale
  // unseen.
  uint64_t start_of(uint32_t pid, bool& watched);
  // False when a watched process has ended since the last call (it is no longer watched).
  bool none_ended();
  // The start time as the process list reads it now, unwatched.
  uint64_t running_start_time(uint32_t pid);

 private:
  struct Entry {
    int fd = -1;
    uint64_t start = 0;
  };
  std::unique_ptr<Processes> processes_;  // the real process list, whatever family is installed
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> watched_;  // guarded by mutex_
};

class DesktopStore {
 public:
  explicit DesktopStore(std::filesystem::path root);
  DesktopStore(const DesktopStore&) = delete;
  DesktopStore& operator=(const DesktopStore&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path windows_path() const { return root_ / "desktop" / "windows.json"; }
  std::filesystem::path monitors_path() const { return root_ / "desktop" / "monitors.json"; }
  std::filesystem::path events_path() const { return root_ / "desktop" / "events.log"; }

  // What readers see: the windows of ended processes are left out.
  std::shared_ptr<const DesktopState> state();
  std::shared_ptr<const MonitorLayout> monitors();

  // Reads windows.json afresh under the root lock, sweeps ended processes' windows, runs
  // `change`, and writes the file and its events when `change` succeeds. A windows.json that
  // does not parse is refused with its name and position and left as it is.
  Outcome<void> modify(const std::function<Outcome<void>(DesktopEdit&)>& change);
  // The same for a caller that holds the root lock already.
  Outcome<void> modify_locked(const std::function<Outcome<void>(DesktopEdit&)>& change);
  // Replaces monitors.json and fits the shell's windows to the new layout.
  Outcome<void> set_monitors(const MonitorLayout& layout);

  // The start time of a running real process; 0 for phantoms and processes that are gone.
  uint64_t start_time_of(uint32_t pid);

 private:
  struct Stamp {
    uint64_t inode = 0, size = 0;
    int64_t mtime_ns = 0;
    uint64_t local_writes = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& path);
  // Whether this process wrote none of the desktop's files since `stamp` was taken.
  static bool current(const std::optional<Stamp>& stamp);
  std::shared_ptr<const MonitorLayout> monitors_locked();  // cache_->mutex held
  void refresh_windows_locked();                           // cache_->mutex held
  bool unchanged(const nlohmann::json& after);
  void remember_written(nlohmann::json written, DesktopState state);
  Outcome<DesktopState> read_for_change(const MonitorLayout& monitors);
  void sweep(DesktopEdit& edit);
  void append_events(const std::vector<DesktopEdit::Pending>& events, DesktopState& state);

  std::filesystem::path root_;
  // What this process knows of the machine's desktop files, one per machine root, shared by
  // every store of that root so a change made through one is not read back by the others.
  struct Cache;
  static std::shared_ptr<Cache> cache_for(const std::filesystem::path& root);
  std::shared_ptr<Cache> cache_;
};

}  // namespace kestrovan::platform::sim
