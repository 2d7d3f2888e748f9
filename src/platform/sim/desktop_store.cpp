#include "platform/sim/desktop_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <unordered_map>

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

// Whether windows belong to live process incarnations, asking once per pid. Windows with start
// 0 and phantom processes' windows always do.
class LiveWindows {
 public:
  explicit LiveWindows(Processes& processes) : processes_(processes) {}
  bool operator()(const SimWindow& w) {
    if (w.start == 0 || w.pid >= kFirstPhantomPid)
      return true;
    auto it = starts_.find(w.pid);
    if (it == starts_.end()) {
      uint64_t start = processes_.process_start_time(w.pid);
      if (start != 0 && has_exited(w.pid))
        start = 0;
      it = starts_.emplace(w.pid, start).first;
    }
    return it->second == w.start;
  }

 private:
  Processes& processes_;
  std::unordered_map<uint32_t, uint64_t> starts_;
};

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

DesktopStore::DesktopStore(std::filesystem::path root)
    : root_(std::move(root)), processes_(make_linux_processes()) {}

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
  return processes_->process_start_time(pid);
}

std::shared_ptr<const MonitorLayout> DesktopStore::monitors_locked() {
  const auto stamp = stamp_of(monitors_path());
  if (!monitors_ || stamp != monitors_stamp_) {
    monitors_stamp_ = stamp;
    std::optional<MonitorLayout> layout;
    if (stamp) {
      const auto read = read_json_file_checked(monitors_path());
      if (read.value) {
        if (auto parsed = monitor_layout_from_json(*read.value);
            parsed && !parsed->monitors.empty())
          layout = std::move(parsed).value();
      }
      if (!layout && monitors_)
        return monitors_;  // a broken file: the last good layout stays
    }
    monitors_ = std::make_shared<const MonitorLayout>(layout ? *layout : default_monitor_layout());
  }
  return monitors_;
}

std::shared_ptr<const MonitorLayout> DesktopStore::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_locked();
}

std::shared_ptr<const DesktopState> DesktopStore::state() {
  std::shared_ptr<const DesktopState> current;
  {
    std::lock_guard lock(mutex_);
    const auto stamp = stamp_of(windows_path());
    if (!windows_ || stamp != windows_stamp_) {
      windows_stamp_ = stamp;
      std::optional<DesktopState> parsed;
      if (stamp) {
        const auto read = read_json_file_checked(windows_path());
        if (read.value) {
          if (auto state = desktop_from_json(*read.value))
            parsed = std::move(state).value();
        }
      }
      if (parsed)
        windows_ = std::make_shared<const DesktopState>(std::move(*parsed));
      else if (!stamp || !windows_)
        windows_ = std::make_shared<const DesktopState>(default_desktop(*monitors_locked()));
      // else: a broken file leaves the last good state in force.
    }
    current = windows_;
  }
  // Windows of ended processes are gone for readers before any writer sweeps them.
  LiveWindows is_live(*processes_);
  if (std::all_of(current->windows.begin(), current->windows.end(), std::ref(is_live)))
    return current;
  auto filtered = std::make_shared<DesktopState>(*current);
  std::erase_if(filtered->windows, [&](const SimWindow& w) { return !is_live(w); });
  if (filtered->foreground && !filtered->find(filtered->foreground))
    filtered->foreground = 0;
  return filtered;
}

Outcome<DesktopState> DesktopStore::read_for_change(const MonitorLayout& monitors) {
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
  LiveWindows is_live(*processes_);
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

Outcome<void> DesktopStore::modify(const std::function<Outcome<void>(DesktopEdit&)>& change) {
  const auto monitors = this->monitors();
  RootLock lock(root_);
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
  write_json_file(windows_path(), to_json(*state));
  ++g_local_writes;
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
