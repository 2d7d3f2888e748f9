// The desktop family's acts on windows: showing, placing, raising, the foreground and its lock,
// and attached input queues.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/services.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/faults.h"
#include "platform/sim/state_file.h"
#include "platform/sim/input_record.h"
#include "platform/sim/sim_desktop.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

// Windows' default SPI_GETFOREGROUNDLOCKTIMEOUT.
constexpr int64_t kDefaultForegroundLockTimeoutMs = 200'000;

uint32_t self_pid() {
  return static_cast<uint32_t>(::getpid());
}

Err<SysError> gone(WindowId w) {
  return sys_error(win::kInvalidWindowHandle, fmt::format("no window {}", handle_text(w)));
}

int64_t behaviour_number(const SimWindow& w, const char* key, int64_t fallback) {
  const auto it = w.behaviour.find(key);
  return it != w.behaviour.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

// behaviour "min" / "max": [width, height] of the visible frame.
std::optional<std::pair<int64_t, int64_t>> behaviour_size(const SimWindow& w, const char* key) {
  const auto it = w.behaviour.find(key);
  if (it == w.behaviour.end() || !it->is_array() || it->size() != 2 ||
      !(*it)[0].is_number_integer() || !(*it)[1].is_number_integer())
    return std::nullopt;
  return std::pair((*it)[0].get<int64_t>(), (*it)[1].get<int64_t>());
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The visible frame that SetWindowPos gives for the outer rectangle asked, under the window's
// size rules.
Rect frame_for(const SimWindow& w, const Rect& current_frame, const Rect& outer, uint32_t flags) {
  int64_t left = current_frame.left, top = current_frame.top;
  int64_t width = current_frame.width(), height = current_frame.height();
  if (!(flags & win::kSwpNoMove))
    left = int64_t{outer.left} + w.border.left, top = int64_t{outer.top} + w.border.top;
  const bool resizable = !w.behaviour.is_object() || w.behaviour.value("resizable", true);
  if (!(flags & win::kSwpNoSize) && resizable) {
    width = std::max<int64_t>(0, outer.width() - w.border.left - w.border.right);
    height = std::max<int64_t>(0, outer.height() - w.border.top - w.border.bottom);
    if (auto max = behaviour_size(w, "max"))
      width = std::min(width, max->first), height = std::min(height, max->second);
    if (auto min = behaviour_size(w, "min"))
      width = std::max(width, min->first), height = std::max(height, min->second);
  }
  return {clamp32(left), clamp32(top), clamp32(left + width), clamp32(top + height)};
}

void place_in_z_order(DesktopState& state, WindowId id, WindowId insert_after) {
  SimWindow* w = state.find(id);
  if (!w)
    return;
  if (insert_after == win::kHwndTopmost || insert_after == win::kHwndNoTopmost) {
    w->topmost = insert_after == win::kHwndTopmost;
    state.raise(id);
    return;
  }
  if (insert_after == win::kHwndTop) {
    state.raise(id);
    return;
  }
  auto& windows = state.windows;
  auto it = std::find_if(windows.begin(), windows.end(), [&](auto& x) { return x.id == id; });
  SimWindow moved = std::move(*it);
  windows.erase(it);
  auto pos = windows.end();
  if (insert_after != win::kHwndBottom) {
    pos =
        std::find_if(windows.begin(), windows.end(), [&](auto& x) { return x.id == insert_after; });
    if (pos != windows.end())
      ++pos;
  }
  windows.insert(pos, std::move(moved));
}

}  // namespace

bool SimDesktop::show(WindowId w, int32_t command) {
  // Faults are looked up before the change: they take the root lock themselves.
  if (!is_window(w))
    return false;
  bool was_visible = false;
  (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    SimWindow* window = edit.state.find(w);
    if (!window)
      return gone(w);
    was_visible = window->visible;
    if (command == win::kSwHide) {
      if (window->visible) {
        window->visible = false;
        edit.event("hide", *window);
      }
      if (edit.state.foreground == w)
        edit.state.foreground = 0;
      return {};
    }
    switch (command) {
      case win::kSwShowNormal:
      case win::kSwRestore:
        apply_placement(edit, *window, Placement::Normal);
        break;
      case win::kSwShowMinimized:
      case win::kSwMinimize:
      case win::kSwShowMinNoActive:
        apply_placement(edit, *window, Placement::Minimized);
        if (edit.state.foreground == w)
          edit.state.foreground = 0;
        break;
      case win::kSwMaximize:
        apply_placement(edit, *window, Placement::Maximized);
        break;
      default:
        break;
    }
    if (!window->visible) {
      window->visible = true;
      edit.event("show", *window);
    }
    return {};
  });
  return was_visible;
}

Outcome<void> SimDesktop::set_pos(WindowId w,
                                  WindowId insert_after,
                                  const Rect& outer,
                                  uint32_t flags) {
  int64_t hang_ms = 0;
  std::optional<SimFault> fault;
  {
    const auto state = store_.state();
    const SimWindow* window = lookup(*state, w);
    if (!window)
      return gone(w);
    // A hung app stalls the caller, unless the call only queues the move for another process's
    // window (SWP_ASYNCWINDOWPOS): then the app takes it when it answers again.
    if ((flags & win::kSwpAsyncWindowPos) == 0 || window->pid == self_pid())
      hang_ms = behaviour_number(*window, "hang_ms", 0);
    fault = take_fault(store_.root(), "desktop.set_pos",
                       {{"window", handle_text(w)}, {"pid", std::to_string(window->pid)}});
  }
  // A hung window answers late; no lock is held meanwhile.
  if (fault && fault->hang_ms)
    hang_ms = std::max(hang_ms, *fault->hang_ms);
  if (hang_ms > 0)
    platform::clock().sleep_for(std::chrono::milliseconds(hang_ms));
  if (fault && fault->error)
    return sys_error(*fault->error, "SetWindowPos failed");
  return store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    SimWindow* window = edit.state.find(w);
    if (!window)
      return gone(w);
    if ((flags & (win::kSwpNoMove | win::kSwpNoSize)) != (win::kSwpNoMove | win::kSwpNoSize)) {
      const bool minimized = window->placement == Placement::Minimized;
      const Rect current = minimized ? window->normal : window->frame;
      const Rect frame = frame_for(*window, current, outer, flags);
      if (minimized) {
        window->normal = frame;  // where it is restored
      } else if (frame != window->frame || window->placement != Placement::Normal) {
        window->placement = Placement::Normal;
        window->frame = window->normal = frame;
        edit.event("location", *window);
      }
    }
    if ((flags & win::kSwpHideWindow) && window->visible) {
      window->visible = false;
      edit.event("hide", *window);
      if (edit.state.foreground == w)
        edit.state.foreground = 0;
    } else if ((flags & win::kSwpShowWindow) && !window->visible) {
      window->visible = true;
      edit.event("show", *window);
    }
    if (!(flags & win::kSwpNoZOrder) && window->parent == 0)
      place_in_z_order(edit.state, w, insert_after);
    return {};
  });
}

std::optional<WindowPlacement> SimDesktop::placement(WindowId w) {
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  const Rect& n = window->placement == Placement::Normal ? window->frame : window->normal;
  const Border& b = window->border;
  return WindowPlacement{window->placement,
                         {n.left - b.left, n.top - b.top, n.right + b.right, n.bottom + b.bottom}};
}

Outcome<void> SimDesktop::set_placement(WindowId w, const WindowPlacement& placement) {
  std::optional<SimFault> fault;
  {
    const auto state = store_.state();
    const SimWindow* window = lookup(*state, w);
    if (!window)
      return gone(w);
    fault = take_fault(store_.root(), "desktop.set_placement",
                       {{"window", handle_text(w)}, {"pid", std::to_string(window->pid)}});
  }
  if (fault && fault->error)
    return sys_error(*fault->error, "SetWindowPlacement failed");
  return store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    SimWindow* window = edit.state.find(w);
    if (!window)
      return gone(w);
    const Border& b = window->border;
    const Rect& n = placement.normal;
    const Rect normal{n.left + b.left, n.top + b.top, n.right - b.right, n.bottom - b.bottom};
    if (window->placement == Placement::Normal && placement.placement == Placement::Normal) {
      if (window->frame != normal) {
        window->frame = window->normal = normal;
        edit.event("location", *window);
      }
      return {};
    }
    // Restored first to the kept rectangle, then shown as asked.
    if (window->placement != Placement::Normal)
      apply_placement(edit, *window, Placement::Normal);
    window->normal = window->frame = normal;
    apply_placement(edit, *window, placement.placement);
    if (placement.placement == Placement::Normal)
      edit.event("location", *window);
    return {};
  });
}

bool SimDesktop::elevated(uint32_t pid) {
  auto facts = pid == self_pid() ? platform::tokens().self_facts() : platform::tokens().facts(pid);
  return facts && (facts->elevation == Elevation::Full || facts->local_system);
}

bool SimDesktop::lock_lets_through(const SimWindow& front) {
  // The process in front may hand the foreground on.
  if (front.pid == self_pid())
    return true;
  const std::string level = machine_.get().value("foreground_lock", std::string("open"));
  if (level == "open")
    return true;
  const auto last = input_counters_from_json(input_counters_.get()).last_input;
  const bool own_key_last = last && last->key && last->by == self_pid();
  if (level == "needs_key")
    return own_key_last;
  if (level == "needs_attach") {
    std::lock_guard lock(mutex_);
    const auto it = attached_.find(current_thread());
    return own_key_last || (it != attached_.end() && it->second == front.thread);
  }
  return false;
}

bool SimDesktop::set_foreground(WindowId w) {
  const auto state = store_.state();
  const SimWindow* target = lookup(*state, w);
  if (!target || target->parent != 0 || !target->visible || !target->enabled)
    return false;
  if (input_desktop_elsewhere(session_))
    return false;
  if (state->foreground == w)
    return true;
  if (const SimWindow* front = state->find(state->foreground)) {
    // A system dialog in front keeps the foreground; so does an elevated program against a
    // caller that is not.
    if (front->cls == "Shell_SystemDialog")
      return false;
    if (front->pid != self_pid() && elevated(front->pid) && !elevated(self_pid()))
      return false;
    if (!lock_lets_through(*front))
      return false;
  }
  // Activating a window on another virtual desktop makes the shell switch to that desktop.
  if (target->desktop && !state->on_current_desktop(*target)) {
    const Guid desktop = *target->desktop;
    (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
      switch_virtual_desktop(edit, desktop);
      return {};
    });
  }
  return front_window(store_, w).ok();
}

bool SimDesktop::bring_to_top(WindowId w) {
  if (!is_window(w))
    return false;
  return store_
      .modify([&](DesktopEdit& edit) -> Outcome<void> {
        SimWindow* window = edit.state.find(w);
        if (!window)
          return gone(w);
        if (window->parent == 0)
          edit.state.raise(w);
        return {};
      })
      .ok();
}

bool SimDesktop::allow_set_foreground(int64_t pid) {
  // The call is refused by a fault only; every hand-over is logged for tests to read.
  if (take_fault(store_.root(), "desktop.allow_set_foreground", {{"pid", std::to_string(pid)}}))
    return false;
  append_json_line(store_.root() / "desktop" / "foreground_grants.log",
                   {{"by", self_pid()}, {"pid", pid}});
  return true;
}

uint32_t SimDesktop::current_thread() {
  return static_cast<uint32_t>(::gettid());
}

bool SimDesktop::attach_input(uint32_t to_thread, bool attach) {
  const uint32_t self = current_thread();
  if (to_thread == 0 || to_thread == self)
    return false;
  if (attach) {
    const auto state = store_.state();
    const bool has_windows = std::any_of(state->windows.begin(), state->windows.end(),
                                         [&](const SimWindow& x) { return x.thread == to_thread; });
    if (!has_windows)
      return false;
  }
  std::lock_guard lock(mutex_);
  if (attach) {
    attached_[self] = to_thread;
    return true;
  }
  const auto it = attached_.find(self);
  if (it == attached_.end() || it->second != to_thread)
    return false;
  attached_.erase(it);
  return true;
}

std::optional<std::chrono::milliseconds> SimDesktop::last_input_age() {
  const auto input = input_counters_from_json(input_counters_.get()).last_input;
  const int64_t last = input ? input->t_ms : 0;
  return std::chrono::milliseconds(std::max<int64_t>(0, machine_now_ms() - last));
}

std::optional<std::chrono::milliseconds> SimDesktop::foreground_lock_timeout() {
  const auto facts = machine_.get();
  const auto it = facts.find("foreground_lock_timeout_ms");
  if (it == facts.end())
    return std::chrono::milliseconds(kDefaultForegroundLockTimeoutMs);
  if (!it->is_number_unsigned())
    return std::nullopt;
  return std::chrono::milliseconds(it->get<int64_t>());
}

}  // namespace kestrovan::platform::sim

namespace kestrovan::platform::sim {

Outcome<void> SimDesktop::post(WindowId w, uint32_t message, uint64_t wparam, int64_t) {
  std::string on_close;
  uint32_t pid = 0;
  uint64_t start = 0;
  {
    const auto state = store_.state();
    const SimWindow* window = lookup(*state, w);
    if (!window)
      return gone(w);
    if (message == win::kWmCommand) {
      // A menu command the window's behaviour names ("on_command": {"1": "exit"}) acts as its
      // close would; any other command does nothing.
      const auto commands = window->behaviour.find("on_command");
      if (commands == window->behaviour.end() || !commands->is_object())
        return {};
      const auto it = commands->find(std::to_string(wparam & 0xffff));
      if (it == commands->end() || !it->is_string())
        return {};
      on_close = it->get<std::string>();
    } else if (message != win::kWmClose) {
      return {};
    } else {
      const auto it = window->behaviour.find("on_close");
      on_close = it != window->behaviour.end() && it->is_string() ? it->get<std::string>() : "exit";
    }
    pid = window->pid;
    start = window->start;
  }
  if (on_close == "hide") {
    (void)show(w, win::kSwHide);
  } else if (on_close == "exit") {
    // The window's program ends; its windows go with it. A window of no real process (a
    // phantom's, or one whose process is another incarnation now) is only destroyed.
    const bool live = pid != 0 && pid < kFirstPhantomPid &&
                      (start == 0 || processes().process_start_time(pid) == start);
    if (live && pid != self_pid())
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    (void)close_window(store_, w);
  }
  return {};
}

}  // namespace kestrovan::platform::sim
