#include "platform/sim/sim_desktop.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/services.h"
#include "platform/sim/cursor_shapes.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/faults.h"
#include "platform/sim/file_watch.h"
#include "platform/sim/input_record.h"
#include "platform/sim/sim_sessions.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

// ERROR_GEN_FAILURE, for faults that name no code.
constexpr int32_t kGenFailure = 31;

FaultFacts window_facts_for_fault(WindowId w, uint32_t pid) {
  return {{"window", handle_text(w)}, {"pid", std::to_string(pid)}};
}

// The fault armed at `point` for the window, its facts gathered only when any may be armed.
std::optional<SimFault> window_fault(const std::filesystem::path& root,
                                     std::string_view point,
                                     WindowId w,
                                     uint32_t pid) {
  if (!faults_may_be_armed(root))
    return std::nullopt;
  return take_fault(root, point, window_facts_for_fault(w, pid));
}

}  // namespace

SimDesktop::SimDesktop(std::filesystem::path root)
    : store_(root),
      machine_(root / "machine.json"),
      input_counters_(input_counters_path(root)),
      session_(root / "session.json") {}

bool input_desktop_elsewhere(CachedJsonFile& session) {
  const auto facts = session.get();
  const auto it = facts.find("input_desktop");
  return it != facts.end() && it->is_string() && *it != "Default";
}

const SimWindow* SimDesktop::lookup(const DesktopState& state, WindowId w) {
  const SimWindow* window = w == 0 ? nullptr : state.find(w);
  if (window &&
      window_fault(store_.root(), "desktop.vanish_after", w, window->pid))
    return nullptr;
  return window;
}

std::vector<MonitorId> SimDesktop::monitor_handles() {
  FileLook look;
  std::vector<MonitorId> out;
  for (const auto& m : store_.monitors()->monitors)
    out.push_back(m.monitor.id);
  return out;
}

std::optional<Monitor> SimDesktop::monitor_info(MonitorId id) {
  FileLook look;
  for (const auto& m : store_.monitors()->monitors) {
    if (m.monitor.id == id)
      return m.monitor;
  }
  return std::nullopt;
}

std::optional<MonitorId> SimDesktop::monitor_of(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  const Rect where = window->placement == Placement::Minimized ? window->normal : window->frame;
  const SimMonitor* m = store_.monitors()->nearest(where);
  return m ? std::optional(m->monitor.id) : std::nullopt;
}

Rect SimDesktop::virtual_screen() {
  FileLook look;
  return store_.monitors()->virtual_screen();
}

WindowListing SimDesktop::top_level_windows() {
  FileLook look;
  const auto state = store_.state();
  WindowListing listing;
  for (const auto& w : state->windows) {
    if (w.parent == 0)
      listing.windows.push_back(w.id);
  }
  if (auto fault = take_fault(store_.root(), "desktop.enum")) {
    const auto keep = fault->fields.value("keep", 0u);
    if (listing.windows.size() > keep)
      listing.windows.resize(keep);
    const int32_t code = fault->error.value_or(kGenFailure);
    listing.error =
        SysError{code, fmt::format("the window list could not be read (os error {})", code)};
  }
  return listing;
}

bool SimDesktop::is_window(WindowId w) {
  FileLook look;
  return lookup(*store_.state(), w) != nullptr;
}

std::optional<WindowFacts> SimDesktop::facts(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  return window->facts();
}

std::optional<Rect> SimDesktop::frame_bounds(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window ||
      window_fault(store_.root(), "desktop.frame_bounds", w, window->pid))
    return std::nullopt;
  return window->facts().frame;
}

std::optional<Rect> SimDesktop::window_rect(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  return window->outer();
}

Outcome<WindowId> SimDesktop::window_above(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return sys_error(win::kInvalidWindowHandle, "Invalid window handle.");
  if (auto fault =
          window_fault(store_.root(), "desktop.zorder", w, window->pid))
    return sys_error(fault->error.value_or(kGenFailure), "GetWindow failed");
  WindowId above = 0;
  for (const auto& other : state->windows) {
    if (other.id == w)
      return above;
    if (other.parent == window->parent)
      above = other.id;
  }
  return WindowId{0};
}

Outcome<WindowId> SimDesktop::top_window() {
  FileLook look;
  const auto state = store_.state();
  if (auto fault = take_fault(store_.root(), "desktop.zorder", {{"window", "0x0"}}))
    return sys_error(fault->error.value_or(kGenFailure), "GetTopWindow failed");
  for (const auto& w : state->windows) {
    if (w.parent == 0)
      return w.id;
  }
  return WindowId{0};
}

Outcome<WindowId> SimDesktop::window_below(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return sys_error(win::kInvalidWindowHandle, "Invalid window handle.");
  if (auto fault =
          window_fault(store_.root(), "desktop.zorder", w, window->pid))
    return sys_error(fault->error.value_or(kGenFailure), "GetWindow failed");
  bool past = false;
  for (const auto& other : state->windows) {
    if (past && other.parent == window->parent)
      return other.id;
    past = past || other.id == w;
  }
  return WindowId{0};
}

WindowId SimDesktop::root_of(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  for (int depth = 0; window && window->parent != 0 && depth < 64; ++depth) {
    const SimWindow* parent = state->find(window->parent);
    if (!parent)
      break;
    window = parent;
  }
  return window ? window->id : 0;
}

WindowId SimDesktop::foreground() {
  FileLook look;
  // While the secure desktop has the input, a user's process sees no window in front.
  if (session_input_desktop(session_) == "Winlogon" && !self_is_local_system())
    return 0;
  const auto state = store_.state();
  return state->find(state->foreground) ? state->foreground : 0;
}

void SimDesktop::redraw(WindowId w) {
  FileLook look;
  (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    if (SimWindow* window = edit.state.find(w))
      ++window->repaints;
    return {};
  });
}

Outcome<CursorInfo> SimDesktop::cursor() {
  FileLook look;
  const auto state = store_.state();
  CursorInfo info{state->cursor.x, state->cursor.y, state->cursor.showing, 0};
  if (info.showing)
    info.shape = cursor_shape_at(*state);
  return info;
}

Outcome<CursorBitmaps> SimDesktop::cursor_bitmaps(CursorHandle shape) {
  FileLook look;
  const auto state = store_.state();
  auto found = cursor_shape(*state, shape);
  if (!found)
    return sys_error(win::kInvalidCursorHandle, "Invalid cursor handle.");
  return CursorBitmaps{found->hotspot_x, found->hotspot_y, std::move(found->mask),
                       std::move(found->colour)};
}

std::vector<WindowId> SimDesktop::children(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  std::vector<WindowId> out;
  if (!lookup(*state, w))
    return out;
  // Depth first: each child, then its own children, in z-order.
  auto walk = [&](auto&& self, WindowId parent, int depth) -> void {
    for (const auto& child : state->windows) {
      if (child.parent != parent || depth > 64)
        continue;
      out.push_back(child.id);
      self(self, child.id, depth + 1);
    }
  };
  walk(walk, w, 0);
  return out;
}

WindowId SimDesktop::last_active_popup(WindowId w) {
  FileLook look;
  const auto state = store_.state();
  if (!lookup(*state, w))
    return 0;
  // The owned window highest in the z-order stands for the one active last.
  for (const auto& other : state->windows) {
    if (other.owner == w && other.id != w)
      return other.id;
  }
  return w;
}

uint32_t SimDesktop::window_dpi(WindowId w) {
  FileLook look;
  const auto monitor = monitor_of(w);
  if (!monitor)
    return 0;
  const auto info = monitor_info(*monitor);
  return info ? info->dpi : 0;
}

std::optional<uint32_t> SimDesktop::monitor_dpi(MonitorId id) {
  FileLook look;
  const auto info = monitor_info(id);
  if (!info)
    return std::nullopt;
  // A fault fails the read, or with "dpi" makes the display driver report that value.
  if (auto fault = take_fault(store_.root(), "desktop.dpi", {{"monitor", handle_text(id)}})) {
    if (auto it = fault->fields.find("dpi"); it != fault->fields.end() && it->is_number_unsigned())
      return it->get<uint32_t>();
    return std::nullopt;
  }
  return info->dpi;
}

std::optional<uint32_t> SimDesktop::notification_state() {
  FileLook look;
  return store_.state()->notification_state;
}

}  // namespace kestrovan::platform::sim
