#include "platform/sim/desktop_ops.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

Err<SysError> no_window(WindowId id) {
  return sys_error(win::kInvalidWindowHandle, fmt::format("no window {}", handle_text(id)));
}

Err<SysError> invalid(std::string text) {
  return sys_error(win::kInvalidParameter, std::move(text));
}

// Inserts a new window at the top of its band.
void insert_on_top(DesktopState& state, SimWindow w) {
  auto pos = state.windows.begin();
  if (!w.topmost) {
    while (pos != state.windows.end() && pos->topmost && pos->parent == 0)
      ++pos;
  }
  state.windows.insert(pos, std::move(w));
}

Outcome<void> check_owner(const DesktopState& state, WindowId self, WindowId owner) {
  if (owner == 0)
    return {};
  if (owner == self)
    return invalid("a window cannot own itself");
  // No ring of owners: walking up from the new owner must not come back to the window.
  WindowId at = owner;
  for (int steps = 0; at != 0 && steps < 4096; ++steps) {
    const SimWindow* w = state.find(at);
    if (!w)
      return at == owner ? Outcome<void>(no_window(owner)) : Outcome<void>();
    if (w->owner == self)
      return invalid("the owners would form a ring");
    at = w->owner;
  }
  return {};
}

}  // namespace

void apply_placement(DesktopEdit& edit, SimWindow& w, Placement placement) {
  const Placement was = w.placement;
  if (was == placement)
    return;
  if (was == Placement::Normal)
    w.normal = w.frame;
  if (was == Placement::Minimized)
    edit.event("minimize_end", w);
  w.placement = placement;
  switch (placement) {
    case Placement::Minimized:
      w.frame = kMinimizedRect;
      edit.event("minimize_start", w);
      break;
    case Placement::Maximized:
      if (const SimMonitor* m = edit.monitors.nearest(w.normal))
        w.frame = m->monitor.work;
      break;
    case Placement::Normal:
      w.frame = w.normal;
      break;
  }
  edit.event("location", w);
}

Outcome<WindowId> open_window(DesktopStore& store, const json& spec, uint32_t default_pid) {
  if (!spec.is_object())
    return invalid("a window must be a JSON object");
  for (const char* machine_kept : {"id", "opened_ms", "repaints"}) {
    if (spec.contains(machine_kept))
      return invalid(fmt::format("\"{}\" is the machine's to set", machine_kept));
  }
  auto parsed = window_from_json(spec, /*strict=*/true);
  if (!parsed)
    return Err{parsed.error()};
  SimWindow w = std::move(parsed).value();
  if (!spec.contains("pid"))
    w.pid = default_pid;
  if (!spec.contains("thread"))
    w.thread = w.pid;
  // A window opened for a running process goes when that process ends; one opened without a
  // pid stays until it is closed.
  if (!spec.contains("start") && spec.contains("pid"))
    w.start = store.start_time_of(w.pid);
  const Placement placement = w.placement;
  w.placement = Placement::Normal;
  w.normal = w.frame;
  WindowId id = 0;
  auto done = store.modify([&](DesktopEdit& edit) -> Outcome<void> {
    if (w.parent != 0 && !edit.state.find(w.parent))
      return no_window(w.parent);
    // A top-level window opens on the desktop on screen; a child window goes with its parent.
    if (!spec.contains("desktop") && w.parent == 0)
      w.desktop = edit.state.current_desktop;
    if (w.desktop)
      add_virtual_desktop(edit.state, *w.desktop);
    id = edit.state.next_handle;
    edit.state.next_handle += 2;
    w.id = id;
    w.opened_ms = machine_now_ms();
    if (auto ok = check_owner(edit.state, w.id, w.owner); !ok)
      return ok;
    edit.event("create", w);
    apply_placement(edit, w, placement);
    if (w.visible)
      edit.event("show", w);
    insert_on_top(edit.state, w);
    edit.state.apply_virtual_desktops();
    return {};
  });
  if (!done)
    return Err{done.error()};
  return id;
}

Outcome<void> move_window(DesktopStore& store, WindowId id, const Rect& frame) {
  if (frame.width() < 0 || frame.height() < 0)
    return invalid(
        "the rectangle's right and bottom must not lie left of or above its left and top");
  return store.modify([&](DesktopEdit& edit) -> Outcome<void> {
    SimWindow* w = edit.state.find(id);
    if (!w)
      return no_window(id);
    if (w->placement == Placement::Minimized)
      edit.event("minimize_end", *w);
    w->placement = Placement::Normal;
    w->frame = w->normal = frame;
    edit.event("location", *w);
    return {};
  });
}

namespace {

Outcome<void> merge_window(DesktopStore& store,
                           WindowId id,
                           const json& changes,
                           const std::set<std::string>& mergeable) {
  if (!changes.is_object())
    return invalid("the changes must be a JSON object");
  for (const auto& [key, value] : changes.items()) {
    if (!mergeable.contains(key))
      return invalid(fmt::format("\"{}\" cannot be set on an open window", key));
  }
  // The members' shapes are checked by reading them as a window would be.
  auto parsed = window_from_json(changes, /*strict=*/true);
  if (!parsed)
    return Err{parsed.error()};
  const SimWindow& c = *parsed;
  return store.modify([&](DesktopEdit& edit) -> Outcome<void> {
    SimWindow* w = edit.state.find(id);
    if (!w)
      return no_window(id);
    if (changes.contains("owner")) {
      if (auto ok = check_owner(edit.state, id, c.owner); !ok)
        return ok;
      w->owner = c.owner;
    }
    if (changes.contains("placement"))
      apply_placement(edit, *w, c.placement);
    if (changes.contains("visible") && c.visible != w->visible) {
      w->visible = c.visible;
      edit.event(c.visible ? "show" : "hide", *w);
      if (!c.visible && edit.state.foreground == id)
        edit.state.foreground = 0;
    }
    if (changes.contains("cloak"))
      w->cloak = c.cloak;
    if (changes.contains("alpha"))
      w->alpha = c.alpha;
    if (changes.contains("exclude_capture"))
      w->exclude_capture = c.exclude_capture;
    if (changes.contains("content"))
      w->content = c.content;
    if (changes.contains("enabled"))
      w->enabled = c.enabled;
    if (changes.contains("title") && c.title != w->title) {
      w->title = c.title;
      edit.event("name", *w);
    }
    if (changes.contains("desktop")) {
      w->desktop = c.desktop;
      if (c.desktop)
        add_virtual_desktop(edit.state, *c.desktop);
      edit.state.apply_virtual_desktops();
    }
    if (changes.contains("topmost") && c.topmost != w->topmost) {
      w->topmost = c.topmost;
      edit.state.raise(id);
    }
    return {};
  });
}

}  // namespace

Outcome<void> set_window(DesktopStore& store, WindowId id, const json& changes) {
  static const std::set<std::string> kMergeable = {
      "visible", "placement", "cloak", "alpha", "exclude_capture", "topmost", "owner", "content"};
  return merge_window(store, id, changes, kMergeable);
}

Outcome<void> change_window(DesktopStore& store, WindowId id, const json& changes) {
  static const std::set<std::string> kMergeable = {
      "visible", "placement", "cloak",   "alpha", "exclude_capture", "topmost",
      "owner",   "content",   "enabled", "title", "desktop"};
  return merge_window(store, id, changes, kMergeable);
}

Outcome<void> front_window(DesktopStore& store, WindowId id) {
  return store.modify([&](DesktopEdit& edit) -> Outcome<void> {
    SimWindow* w = edit.state.find(id);
    if (!w)
      return no_window(id);
    if (w->parent != 0)
      return invalid(fmt::format("window {} is a child window", handle_text(id)));
    if (!w->visible)
      return invalid(fmt::format("window {} is hidden", handle_text(id)));
    const bool changed = edit.state.foreground != id;
    edit.state.foreground = id;
    edit.state.raise(id);
    if (changed)
      edit.event("foreground", *edit.state.find(id));
    return {};
  });
}

Outcome<void> close_window(DesktopStore& store, WindowId id) {
  return store.modify([&](DesktopEdit& edit) -> Outcome<void> {
    if (!edit.state.find(id))
      return no_window(id);
    // The window, then every window it owns or holds, and theirs.
    std::set<WindowId> doomed{id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& w : edit.state.windows) {
        if (!doomed.contains(w.id) && (doomed.contains(w.owner) || doomed.contains(w.parent)))
          grew = doomed.insert(w.id).second || grew;
      }
    }
    for (const auto& w : edit.state.windows) {
      if (!doomed.contains(w.id))
        continue;
      if (w.visible)
        edit.event("hide", w);
      edit.event("destroy", w);
    }
    std::erase_if(edit.state.windows, [&](const SimWindow& w) { return doomed.contains(w.id); });
    if (doomed.contains(edit.state.foreground))
      edit.state.foreground = 0;
    return {};
  });
}

bool switch_virtual_desktop(DesktopEdit& edit, const Guid& desktop) {
  DesktopState& state = edit.state;
  const auto& ids = state.virtual_desktops;
  if (state.current_desktop == desktop || std::find(ids.begin(), ids.end(), desktop) == ids.end())
    return false;
  state.current_desktop = desktop;
  state.apply_virtual_desktops();
  const SimWindow* front = state.find(state.foreground);
  if (front && !front->elsewhere)
    return true;
  state.foreground = 0;
  for (const auto& w : state.windows) {
    if (w.parent == 0 && w.visible && !w.elsewhere && w.placement != Placement::Minimized &&
        w.cls != "Progman" && w.cls != "Shell_TrayWnd") {
      state.foreground = w.id;
      edit.event("foreground", w);
      break;
    }
  }
  return true;
}

void add_virtual_desktop(DesktopState& state, const Guid& desktop) {
  auto& ids = state.virtual_desktops;
  if (std::find(ids.begin(), ids.end(), desktop) == ids.end())
    ids.push_back(desktop);
}

Outcome<void> set_virtual_desktops(DesktopStore& store,
                                   const std::vector<Guid>& ids,
                                   const Guid& current) {
  if (ids.empty() || std::find(ids.begin(), ids.end(), current) == ids.end())
    return invalid("the current virtual desktop must be one of one or more desktops");
  if (std::set<Guid>(ids.begin(), ids.end()).size() != ids.size())
    return invalid("a virtual desktop is listed twice");
  return store.modify([&](DesktopEdit& edit) -> Outcome<void> {
    edit.state.virtual_desktops = ids;
    edit.state.current_desktop = current;
    edit.state.apply_virtual_desktops();
    return {};
  });
}

Outcome<void> set_monitor_specs(DesktopStore& store, const json& specs) {
  auto layout = monitor_layout_from_specs(specs);
  if (!layout)
    return Err{layout.error()};
  return store.set_monitors(*layout);
}

}  // namespace kestrovan::platform::sim
