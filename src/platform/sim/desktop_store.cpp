#include "platform/sim/desktop_store.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <unordered_map>

#include "platform/sim/file_watch.h"
#include "platform/sim/state_file.h"
#include "platform/window_events.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

constexpr uint64_t kEventsLogLimit = 4 * 1024 * 1024;

// Writes of the desktop's files by this process. File times are coarse (a few milliseconds) and
// inode numbers come back after a file is replaced, so two quick writes of the same size could
// leave a reader's stamp unchanged; a reader in the writing process also compares this count.
std::atomic<uint64_t> g_local_writes{0};

struct EventName {
  std::string_view name;
  uint32_t code;
};
constexpr EventName kEvents[] = {
    {"foreground", win::kEventSystemForeground},
    {"move_size_start", win::kEventSystemMoveSizeStart},
    {"move_size_end", win::kEventSystemMoveSizeEnd},
    {"minimize_start", win::kEventSystemMinimizeStart},
    {"minimize_end", win::kEventSystemMinimizeEnd},
    {"create", win::kEventObjectCreate},
    {"destroy", win::kEventObjectDestroy},
    {"show", win::kEventObjectShow},
    {"hide", win::kEventObjectHide},
    {"location", win::kEventObjectLocationChange},
    {"name", win::kEventObjectNameChange},
};

// Whether the process has ended and waits only for its parent to collect its exit code (a
// zombie): its windows are gone, as Windows destroys a process's windows when it exits.
bool has_exited(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f)
    return true;
  char buffer[512];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  const std::string_view text(buffer, n);
  // "pid (comm) S ...": the state follows the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size())
    return true;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

// Whether windows belong to live process incarnations, asking the watch once per pid. Windows
// with start 0 and phantom processes' windows always do.
class LiveWindows {
 public:
  explicit LiveWindows(ProcessWatch& watch) : watch_(watch) {}
  bool operator()(const SimWindow& w) {
    if (w.start == 0 || w.pid >= kFirstPhantomPid)
      return true;
    auto it = starts_.find(w.pid);
    if (it == starts_.end()) {
      bool watched = true;
      it = starts_.emplace(w.pid, watch_.start_of(w.pid, watched)).first;
      all_watched_ = all_watched_ && watched;
    }
    return it->second == w.start;
  }
  // Whether the watch will tell when any answer given here goes stale.
  bool all_watched() const { return all_watched_; }

 private:
  ProcessWatch& watch_;
  std::unordered_map<uint32_t, uint64_t> starts_;
  bool all_watched_ = true;
};

int open_pidfd(uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::optional<uint32_t> event_code(std::string_view name) {
  for (const auto& e : kEvents) {
    if (e.name == name)
      return e.code;
  }
  return std::nullopt;
}

void DesktopEdit::event(std::string_view name, const SimWindow& window) {
  events_.push_back({std::string(name), window.id, window.pid});
}

ProcessWatch::ProcessWatch() : processes_(make_linux_processes()) {}

ProcessWatch::~ProcessWatch() {
  for (const auto& [pid, entry] : watched_)
    ::close(entry.fd);
}

uint64_t ProcessWatch::start_of(uint32_t pid, bool& watched) {
  std::lock_guard lock(mutex_);
  watched = true;
  if (const auto it = watched_.find(pid); it != watched_.end())
    return it->second.start;
  // A process that is gone stays gone: its pid comes back only with another start time.
  const uint64_t start = processes_->process_start_time(pid);
  if (start == 0 || has_exited(pid))
    return 0;
  const int fd = open_pidfd(pid);
  // The pid may have been reused between the read and the open: the descriptor is kept only
  // for the incarnation that was read.
  if (fd < 0 || processes_->process_start_time(pid) != start) {
    if (fd >= 0)
      ::close(fd);
    watched = false;
    return start;
  }
  watched_.emplace(pid, Entry{fd, start});
  return start;
}

bool ProcessWatch::none_ended() {
  // Inside a look that has looked already, the answers of its first query stand.
  if (looked_in_this_look())
    return true;
  std::lock_guard lock(mutex_);
  std::vector<pollfd> fds;
  fds.reserve(watched_.size() + 1);
  for (const auto& [pid, entry] : watched_)
    fds.push_back({entry.fd, POLLIN, 0});
  // The same poll tells whether any state file changed.
  if (poll_with_watch(fds) <= 0)
    return true;
  for (const auto& p : fds) {
    if (p.revents == 0)
      continue;
    ::close(p.fd);
    std::erase_if(watched_, [&](const auto& item) { return item.second.fd == p.fd; });
  }
  return false;
}

uint64_t ProcessWatch::running_start_time(uint32_t pid) {
  return processes_->process_start_time(pid);
}

struct DesktopStore::Cache {
  explicit Cache(const std::filesystem::path& root)
      : windows_file(root / "desktop" / "windows.json"),
        monitors_file(root / "desktop" / "monitors.json") {}
  ProcessWatch watch;
  std::mutex mutex;
  std::optional<Stamp> windows_stamp;           // guarded by mutex
  std::shared_ptr<const DesktopState> windows;  // guarded by mutex
  // `windows` is what the file under windows_stamp holds (not a last good state kept over a
  // broken file).
  bool windows_current = false;  // guarded by mutex
  // The file's JSON while windows_current.
  std::shared_ptr<const nlohmann::json> windows_json;  // guarded by mutex
  // The readers' view of `windows` without ended processes' windows.
  std::shared_ptr<const DesktopState> live_source;  // guarded by mutex
  std::shared_ptr<const DesktopState> live;         // guarded by mutex
  std::optional<Stamp> monitors_stamp;              // guarded by mutex
  std::shared_ptr<const MonitorLayout> monitors;    // guarded by mutex
  // Whether the files may have changed since their stamps were taken.
  WatchedFile windows_file;   // guarded by mutex
  WatchedFile monitors_file;  // guarded by mutex
};

std::shared_ptr<DesktopStore::Cache> DesktopStore::cache_for(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<Cache>> caches;
  std::lock_guard lock(mutex);
  std::erase_if(caches, [](const auto& item) { return item.second.expired(); });
  auto& slot = caches[root.lexically_normal()];
  auto cache = slot.lock();
  if (!cache) {
    cache = std::make_shared<Cache>(root);
    slot = cache;
  }
  return cache;
}

DesktopStore::DesktopStore(std::filesystem::path root)
    : root_(std::move(root)), cache_(cache_for(root_)) {}

bool DesktopStore::current(const std::optional<Stamp>& stamp) {
  return stamp && stamp->local_writes == g_local_writes.load();
}

std::optional<DesktopStore::Stamp> DesktopStore::stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return Stamp{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               g_local_writes.load()};
}

uint64_t DesktopStore::start_time_of(uint32_t pid) {
  if (pid == 0 || pid >= kFirstPhantomPid)
    return 0;
  return cache_->watch.running_start_time(pid);
}

std::shared_ptr<const MonitorLayout> DesktopStore::monitors_locked() {
  if (cache_->monitors && current(cache_->monitors_stamp) &&
      !cache_->monitors_file.may_have_changed())
    return cache_->monitors;
  cache_->monitors_file.looked();
  const auto stamp = stamp_of(monitors_path());
  if (!cache_->monitors || stamp != cache_->monitors_stamp) {
    cache_->monitors_stamp = stamp;
    std::optional<MonitorLayout> layout;
    if (stamp) {
      const auto read = read_json_file_checked(monitors_path());
      if (read.value) {
        if (auto parsed = monitor_layout_from_json(*read.value);
            parsed && !parsed->monitors.empty())
          layout = std::move(parsed).value();
      }
      if (!layout && cache_->monitors)
        return cache_->monitors;  // a broken file: the last good layout stays
    }
    cache_->monitors =
        std::make_shared<const MonitorLayout>(layout ? *layout : default_monitor_layout());
  }
  return cache_->monitors;
}

std::shared_ptr<const MonitorLayout> DesktopStore::monitors() {
  std::lock_guard lock(cache_->mutex);
  FileLook look;
  return monitors_locked();
}

void DesktopStore::refresh_windows_locked() {
  if (cache_->windows && current(cache_->windows_stamp) &&
      !cache_->windows_file.may_have_changed())
    return;
  cache_->windows_file.looked();
  const auto stamp = stamp_of(windows_path());
  if (cache_->windows && stamp == cache_->windows_stamp)
    return;
  cache_->windows_stamp = stamp;
  cache_->windows_current = false;
  std::optional<DesktopState> parsed;
  if (stamp) {
    const auto read = read_json_file_checked(windows_path());
    if (read.value) {
      if (auto state = desktop_from_json(*read.value)) {
        parsed = std::move(state).value();
        cache_->windows_json = std::make_shared<const nlohmann::json>(std::move(*read.value));
      }
    }
  }
  if (parsed) {
    cache_->windows = std::make_shared<const DesktopState>(std::move(*parsed));
    cache_->windows_current = true;
  } else if (!stamp || !cache_->windows) {
    cache_->windows = std::make_shared<const DesktopState>(default_desktop(*monitors_locked()));
    cache_->windows_current = false;
  }
  // else: a broken file leaves the last good state in force.
}

std::shared_ptr<const DesktopState> DesktopStore::state() {
  std::lock_guard lock(cache_->mutex);
  FileLook look;
  // One poll for both the ended processes and the files' changes.
  const bool none_ended = cache_->watch.none_ended();
  refresh_windows_locked();
  // Windows of ended processes are gone for readers before any writer sweeps them. The answer
  // is kept while the file is the same and no watched process has ended.
  if (cache_->live && cache_->live_source == cache_->windows && none_ended)
    return cache_->live;
  LiveWindows is_live(cache_->watch);
  std::shared_ptr<const DesktopState> live = cache_->windows;
  if (!std::all_of(cache_->windows->windows.begin(), cache_->windows->windows.end(),
                   std::ref(is_live))) {
    auto filtered = std::make_shared<DesktopState>(*cache_->windows);
    std::erase_if(filtered->windows, [&](const SimWindow& w) { return !is_live(w); });
    if (filtered->foreground && !filtered->find(filtered->foreground))
      filtered->foreground = 0;
    live = std::move(filtered);
  }
  cache_->live_source = cache_->windows;
  cache_->live = is_live.all_watched() ? live : nullptr;
  return live;
}

Outcome<DesktopState> DesktopStore::read_for_change(const MonitorLayout& monitors) {
  {
    // The root lock is held: no other writer can change the file under the stamp.
    std::lock_guard lock(cache_->mutex);
    if (cache_->windows && cache_->windows_current &&
        stamp_of(windows_path()) == cache_->windows_stamp)
      return DesktopState(*cache_->windows);
  }
  const auto read = read_json_file_checked(windows_path());
  if (!read.error.empty())
    return sys_error(13, "desktop/" + read.error);
  if (!read.value)
    return default_desktop(monitors);
  auto state = desktop_from_json(*read.value);
  if (!state)
    return sys_error(13, "desktop/windows.json: " + state.error().text);
  return std::move(state).value();
}

void DesktopStore::sweep(DesktopEdit& edit) {
  auto& windows = edit.state.windows;
  LiveWindows is_live(cache_->watch);
  for (auto it = windows.begin(); it != windows.end();) {
    if (is_live(*it)) {
      ++it;
      continue;
    }
    edit.event("destroy", *it);
    if (edit.state.foreground == it->id)
      edit.state.foreground = 0;
    it = windows.erase(it);
  }
}

void DesktopStore::append_events(const std::vector<DesktopEdit::Pending>& events,
                                 DesktopState& state) {
  if (events.empty())
    return;
  const auto path = events_path();
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kEventsLogLimit) {
    auto old = path;
    old.replace_extension(".old");
    std::filesystem::rename(path, old, ec);
  }
  const int64_t now = machine_now_ms();
  const auto by = static_cast<uint32_t>(::getpid());
  for (const auto& e : events) {
    append_json_line(path, {{"seq", state.next_event++},
                            {"t", now},
                            {"event", e.name},
                            {"window", handle_text(e.window)},
                            {"pid", e.pid},
                            {"by", by}});
  }
}

bool DesktopStore::unchanged(const nlohmann::json& after) {
  std::lock_guard lock(cache_->mutex);
  return cache_->windows_current && cache_->windows_json && *cache_->windows_json == after &&
         stamp_of(windows_path()) == cache_->windows_stamp;
}

void DesktopStore::remember_written(nlohmann::json written, DesktopState state) {
  // What a reader would parse from the file just written, without reading it back.
  state.settle_derived();
  std::lock_guard lock(cache_->mutex);
  cache_->windows_json = std::make_shared<const nlohmann::json>(std::move(written));
  cache_->windows_stamp = stamp_of(windows_path());
  cache_->windows_current = true;
  cache_->windows = std::make_shared<const DesktopState>(std::move(state));
}

Outcome<void> DesktopStore::modify(const std::function<Outcome<void>(DesktopEdit&)>& change) {
  RootLock lock(root_);
  return modify_locked(change);
}

Outcome<void> DesktopStore::modify_locked(
    const std::function<Outcome<void>(DesktopEdit&)>& change) {
  const auto monitors = this->monitors();
  auto state = read_for_change(*monitors);
  if (!state)
    return Err{state.error()};
  DesktopEdit edit(*state, *monitors);
  sweep(edit);
  if (auto done = change(edit); !done)
    return done;
  // The counter of events lives in windows.json, so it is written before the lines are appended
  // with the numbers it gave out.
  const uint64_t first = state->next_event;
  state->next_event += edit.events_.size();
  auto written = to_json(*state);
  // A change that changed nothing (a window brought to the front that was there already) leaves
  // the file alone, so readers have nothing to read again.
  if (edit.events_.empty() && unchanged(written))
    return {};
  write_json_file(windows_path(), written);
  ++g_local_writes;
  remember_written(std::move(written), *state);
  state->next_event = first;
  append_events(edit.events_, *state);
  return {};
}

Outcome<void> DesktopStore::set_monitors(const MonitorLayout& layout) {
  {
    RootLock lock(root_);
    write_json_file(monitors_path(), to_json(layout));
    ++g_local_writes;
  }
  return modify([&](DesktopEdit& edit) -> Outcome<void> {
    fit_shell_windows(edit.state, layout);
    for (const auto& w : edit.state.windows) {
      if (w.pid == kShellPid)
        edit.event("location", w);
    }
    return {};
  });
}

}  // namespace kestrovan::platform::sim
