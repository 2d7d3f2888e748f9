#include "platform/sim/sim_input.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim_keyboard.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_sessions.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

json record_json(const InputRecord& record) {
  if (const auto* m = std::get_if<MouseInput>(&record)) {
    return {{"kind", "mouse"},
            {"dx", m->dx},
            {"dy", m->dy},
            {"data", m->mouse_data},
            {"flags", fmt::format("0x{:x}", m->flags)}};
  }
  const auto& k = std::get<KeyInput>(record);
  return {
      {"kind", "key"}, {"vk", k.vk}, {"scan", k.scan}, {"flags", fmt::format("0x{:x}", k.flags)}};
}

// Moves the pointer as one inserted mouse record says: absolute 0..65535 over the virtual
// screen, relative in pixels; it stays on the virtual screen. Whether it moved at all.
bool move_pointer(DesktopEdit& edit, const MouseInput& m) {
  if ((m.flags & win::kMouseEventMove) == 0)
    return false;
  const Rect vs = edit.monitors.virtual_screen();
  if (vs.right <= vs.left || vs.bottom <= vs.top)
    return true;
  SimCursor& c = edit.state.cursor;
  int64_t x = c.x, y = c.y;
  if (m.flags & win::kMouseEventAbsolute) {
    x = vs.left + (static_cast<int64_t>(std::clamp(m.dx, 0, 65535)) * (vs.right - vs.left)) / 65536;
    y = vs.top + (static_cast<int64_t>(std::clamp(m.dy, 0, 65535)) * (vs.bottom - vs.top)) / 65536;
  } else {
    x += m.dx;
    y += m.dy;
  }
  c.x = static_cast<int32_t>(std::clamp<int64_t>(x, vs.left, vs.right - 1));
  c.y = static_cast<int32_t>(std::clamp<int64_t>(y, vs.top, vs.bottom - 1));
  return true;
}

// Ctrl+Win+Left or Right: the shell shows the virtual desktop before or after the current one
// (none past either end).
void switch_desktop_by_keys(DesktopEdit& edit, const json& keyboard, uint16_t vk) {
  constexpr uint16_t kVkLeft = 0x25, kVkRight = 0x27;
  if (vk != kVkLeft && vk != kVkRight)
    return;
  bool ctrl = false, logo = false;
  if (keyboard.contains("down") && keyboard["down"].is_array()) {
    for (const auto& v : keyboard["down"]) {
      const auto key = v.is_number_unsigned() ? v.get<uint32_t>() : 0;
      ctrl = ctrl || key == 0x11 || key == 0xA2 || key == 0xA3;
      logo = logo || key == 0x5B || key == 0x5C;
    }
  }
  if (!ctrl || !logo)
    return;
  const auto& ids = edit.state.virtual_desktops;
  const auto at = std::find(ids.begin(), ids.end(), edit.state.current_desktop);
  if (at == ids.end())
    return;
  const auto index = at - ids.begin();
  const auto next = vk == kVkRight ? index + 1 : index - 1;
  if (next < 0 || next >= static_cast<std::ptrdiff_t>(ids.size()))
    return;
  switch_virtual_desktop(edit, ids[static_cast<size_t>(next)]);
}

constexpr uint32_t kButtonDowns[] = {win::kMouseEventLeftDown, win::kMouseEventRightDown,
                                     win::kMouseEventMiddleDown};
constexpr const char* kButtonNames[] = {"left", "right", "middle"};

// A press activates the window under the pointer and is noted in its `received`.
void press(DesktopEdit& edit, const MouseInput& m, uint64_t seq) {
  for (size_t b = 0; b < 3; ++b) {
    if ((m.flags & kButtonDowns[b]) == 0)
      continue;
    const SimWindow* under = edit.state.window_at(edit.state.cursor.x, edit.state.cursor.y);
    if (!under)
      continue;
    const WindowId id = under->id;
    SimWindow* w = edit.state.find(id);
    w->received.push_back(
        {{"seq", seq}, {"button", kButtonNames[b]}, {"at", {edit.state.cursor.x, edit.state.cursor.y}}});
    const bool changed = edit.state.foreground != id;
    edit.state.foreground = id;
    edit.state.raise(id);
    if (changed)
      edit.event("foreground", *edit.state.find(id));
  }
}

thread_local KeyboardLayout t_layout = win::kLayoutUs;

}  // namespace

SimInput::SimInput(std::filesystem::path root)
    : store_(root), session_(root / "session.json"), keyboard_(keyboard_path(root)) {}

uint32_t SimInput::send(std::span<const InputRecord> records) {
  if (records.empty())
    return 0;
  const std::string desktop = current_thread_desktop();
  const bool on_input_desktop = desktop == session_input_desktop(session_);
  // The input.send fault leaves the last "short" records of the call out.
  size_t insertable = on_input_desktop ? records.size() : 0;
  if (auto fault = take_fault(store_.root(), "input.send")) {
    const auto fewer = fault->fields.value("short", static_cast<int64_t>(records.size()));
    insertable -= std::min<size_t>(insertable, static_cast<size_t>(std::max<int64_t>(fewer, 0)));
  }
  uint32_t inserted = 0;
  bool mouse_moved = false;
  const auto log = store_.root() / "input.log";
  (void)store_.modify([&](DesktopEdit& edit) -> Outcome<void> {
    DesktopState& state = edit.state;
    const int64_t now = machine_now_ms();
    const auto by = static_cast<uint32_t>(::getpid());
    const bool any_key = std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
      return std::holds_alternative<KeyInput>(r);
    });
    // The keyboard's state changes under the same lock as the windows.
    nlohmann::json keyboard;
    if (any_key)
      keyboard = read_json_file(keyboard_path(store_.root())).value_or(json::object());
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& record = records[i];
      const bool insert = i < insertable;
      // Looked up for each record: a press earlier in the call may have changed it.
      const SimWindow* front = state.find(state.foreground);
      const WindowId front_id = front ? front->id : 0;
      json line = record_json(record);
      const SimWindow* under = state.window_at(state.cursor.x, state.cursor.y);
      line["seq"] = state.next_input++;
      line["t"] = now;
      line["by"] = by;
      line["desktop"] = desktop;
      line["inserted"] = insert;
      line["cursor"] = {state.cursor.x, state.cursor.y};
      line["under"] = under ? json(handle_text(under->id)) : json(nullptr);
      line["fg"] = front ? json(handle_text(front->id)) : json(nullptr);
      line["fg_pid"] = front ? json(front->pid) : json(nullptr);
      KeyEffect effect;
      if (const auto* k = std::get_if<KeyInput>(&record); k && insert) {
        effect = apply_key(keyboard, *k, keyboard_window_layout(keyboard, front_id));
        line["char"] = utf16_to_utf8_lossy(effect.delivered);
        if ((k->flags & win::kKeyEventKeyUp) == 0)
          switch_desktop_by_keys(edit, keyboard, effect.vk);
      }
      append_json_line(log, line);
      if (insert) {
        if (const auto* m = std::get_if<MouseInput>(&record)) {
          mouse_moved = move_pointer(edit, *m) || mouse_moved;
          press(edit, *m, line["seq"].get<uint64_t>());
        } else if (!effect.delivered.empty()) {
          if (SimWindow* w = edit.state.find(front_id))
            w->received.push_back({{"seq", line["seq"]}, {"text", utf16_to_utf8_lossy(effect.delivered)}});
        }
        state.last_input = LastInput{now, by, std::holds_alternative<KeyInput>(record)};
        ++inserted;
      }
    }
    if (any_key)
      write_json_file(keyboard_path(store_.root()), keyboard);
    return {};
  });
  // Any mouse move ends the screen saver.
  if (mouse_moved && session_.get().value("screensaver", false))
    (void)set_screensaver(store_.root(), false);
  return inserted;
}

KeyboardLayout SimInput::layout_of(uint32_t thread) {
  // A thread with windows has the layout keyboard.json gives one of its windows (US when none
  // has one); a thread without windows (the streamer's own) the one it activated.
  const auto state = store_.state();
  const auto keyboard = keyboard_.get();
  bool has_windows = false;
  for (const auto& w : state->windows) {
    if (w.thread != thread)
      continue;
    has_windows = true;
    if (keyboard_window(keyboard, w.id).contains("layout"))
      return keyboard_window_layout(keyboard, w.id);
  }
  if (has_windows)
    return win::kLayoutUs;
  return thread == static_cast<uint32_t>(::gettid()) ? t_layout : 0;
}

bool SimInput::activate_layout(KeyboardLayout layout) {
  if (!layout_known(layout))
    return false;
  t_layout = layout;
  return true;
}

uint32_t SimInput::map_key(uint32_t code, KeyMapping how, KeyboardLayout layout) {
  return keyboard_map_key(code, how, layout == 0 ? t_layout : layout);
}

uint16_t SimInput::vk_for_char(char16_t c, KeyboardLayout layout) {
  return keyboard_vk_for_char(c, layout == 0 ? t_layout : layout);
}

std::u16string SimInput::to_unicode(uint16_t vk,
                                    uint16_t /*scan*/,
                                    bool shift,
                                    bool caps_lock,
                                    KeyboardLayout layout) {
  return keyboard_to_unicode(vk, shift, caps_lock, layout == 0 ? t_layout : layout);
}

bool SimInput::key_state(uint16_t vk) {
  return vk == win::kVkCapital && keyboard_.get().value("caps_lock", false);
}

ImeReading SimInput::ime_status(uint64_t window, std::chrono::milliseconds timeout) {
  const auto entry = keyboard_window(keyboard_.get(), window);
  const std::string ime = entry.value("ime", "none");
  ImeReading r;
  if (ime == "none" || !store_.state()->find(window))
    return r;
  r.has_ime_window = true;
  // The input.ime fault makes the IME window hang like "hung" does.
  if (ime == "hung" || take_fault(store_.root(), "input.ime")) {
    platform::clock().sleep_for(timeout);
    return r;
  }
  r.open_status = ime == "closed" ? 0u : 1u;
  r.conversion_mode = ime == "composing" ? win::kImeCmodeNative : 0u;
  return r;
}

}  // namespace kestrovan::platform::sim
