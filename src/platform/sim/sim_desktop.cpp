#include "platform/sim/sim_desktop.h"

#include <unistd.h>

#include <algorithm>

#include "platform/services.h"
#include "platform/sim/cursor_shapes.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/faults.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

// ERROR_GEN_FAILURE, for faults that name no code.
constexpr int32_t kGenFailure = 31;

FaultFacts window_facts_for_fault(WindowId w, uint32_t pid) {
  return {{"window", handle_text(w)}, {"pid", std::to_string(pid)}};
}

}  // namespace

SimDesktop::SimDesktop(std::filesystem::path root)
    : store_(root), machine_(root / "machine.json") {}

const SimWindow* SimDesktop::lookup(const DesktopState& state, WindowId w) {
  const SimWindow* window = w == 0 ? nullptr : state.find(w);
  if (window &&
      take_fault(store_.root(), "desktop.vanish_after", window_facts_for_fault(w, window->pid)))
    return nullptr;
  return window;
}

std::vector<MonitorId> SimDesktop::monitor_handles() {
  std::vector<MonitorId> out;
  for (const auto& m : store_.monitors()->monitors)
    out.push_back(m.monitor.id);
  return out;
}

std::optional<Monitor> SimDesktop::monitor_info(MonitorId id) {
  for (const auto& m : store_.monitors()->monitors) {
    if (m.monitor.id == id)
      return m.monitor;
  }
  return std::nullopt;
}

std::optional<MonitorId> SimDesktop::monitor_of(WindowId w) {
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  const Rect where = window->placement == Placement::Minimized ? window->normal : window->frame;
  const SimMonitor* m = store_.monitors()->nearest(where);
  return m ? std::optional(m->monitor.id) : std::nullopt;
}

Rect SimDesktop::virtual_screen() {
  return store_.monitors()->virtual_screen();
}

WindowListing SimDesktop::top_level_windows() {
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
    listing.error = SysError{fault->error.value_or(kGenFailure), "EnumWindows failed"};
  }
  return listing;
}

bool SimDesktop::is_window(WindowId w) {
  return lookup(*store_.state(), w) != nullptr;
}

std::optional<WindowFacts> SimDesktop::facts(WindowId w) {
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  return window->facts();
}

std::optional<Rect> SimDesktop::frame_bounds(WindowId w) {
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window ||
      take_fault(store_.root(), "desktop.frame_bounds", window_facts_for_fault(w, window->pid)))
    return std::nullopt;
  return window->facts().frame;
}

std::optional<Rect> SimDesktop::window_rect(WindowId w) {
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return std::nullopt;
  return window->outer();
}

Outcome<WindowId> SimDesktop::window_above(WindowId w) {
  const auto state = store_.state();
  const SimWindow* window = lookup(*state, w);
  if (!window)
    return sys_error(win::kInvalidWindowHandle, "Invalid window handle.");
  if (auto fault =
          take_fault(store_.root(), "desktop.zorder", window_facts_for_fault(w, window->pid)))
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

WindowId SimDesktop::root_of(WindowId w) {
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
  const auto state = store_.state();
  return state->find(state->foreground) ? state->foreground : 0;
}

bool SimDesktop::elevated(uint32_t pid) {
  auto facts = pid == static_cast<uint32_t>(::getpid()) ? platform::tokens().self_facts()
                                                        : platform::tokens().facts(pid);
  return facts && (facts->elevation == Elevation::Full || facts->local_system);
}

bool SimDesktop::set_foreground(WindowId w) {
  const auto state = store_.state();
  const SimWindow* target = lookup(*state, w);
  if (!target || target->parent != 0 || !target->visible || !target->enabled)
    return false;
  if (state->foreground == w)
    return true;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  if (const SimWindow* front = state->find(state->foreground)) {
    // A system dialog in front keeps the foreground; so does an elevated program against a
    // caller that is not.
    if (front->cls == "Shell_SystemDialog")
      return false;
    if (front->pid != self && elevated(front->pid) && !elevated(self))
      return false;
  }
  // The foreground lock: "open" lets every caller through; "refuse" none. The levels that need
  // an attached input queue or an injected key ("needs_attach", "needs_key") are honoured by
  // the input family, which this machine does not have yet: until then they refuse.
  const auto machine = machine_.get();
  const std::string level = machine.value("foreground_lock", std::string("open"));
  if (level != "open")
    return false;
  return front_window(store_, w).ok();
}

void SimDesktop::redraw(WindowId w) {
  (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    if (SimWindow* window = edit.state.find(w))
      ++window->repaints;
    return {};
  });
}

Outcome<CursorInfo> SimDesktop::cursor() {
  const auto state = store_.state();
  CursorInfo info{state->cursor.x, state->cursor.y, state->cursor.showing, 0};
  if (info.showing)
    info.shape = cursor_shape_at(*state);
  return info;
}

Outcome<CursorBitmaps> SimDesktop::cursor_bitmaps(CursorHandle shape) {
  const auto state = store_.state();
  auto found = cursor_shape(*state, shape);
  if (!found)
    return sys_error(win::kInvalidCursorHandle, "Invalid cursor handle.");
  return CursorBitmaps{found->hotspot_x, found->hotspot_y, std::move(found->mask),
                       std::move(found->colour)};
}

std::optional<uint32_t> SimDesktop::notification_state() {
  return store_.state()->notification_state;
}

}  // namespace kestrovan::platform::sim
