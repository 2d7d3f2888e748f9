#include "platform/sim/sim_input.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "platform/sim/desktop_ops.h"
#include "platform/sim/faults.h"
#include "platform/sim/input_record.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_keyboard.h"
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

// Where one inserted mouse record moves the pointer from (x, y): absolute 0..65535 over the
// virtual screen, relative in pixels; it stays on the virtual screen. None for a record without
// a move; (x, y) itself while there is no virtual screen.
std::optional<std::pair<int32_t, int32_t>> moved_pointer(const Rect& vs,
                                                         int32_t x0,
                                                         int32_t y0,
                                                         const MouseInput& m) {
  if ((m.flags & win::kMouseEventMove) == 0)
    return std::nullopt;
  if (vs.right <= vs.left || vs.bottom <= vs.top)
    return std::pair{x0, y0};
  int64_t x = x0, y = y0;
  if (m.flags & win::kMouseEventAbsolute) {
    x = vs.left + (static_cast<int64_t>(std::clamp(m.dx, 0, 65535)) * (vs.right - vs.left)) / 65536;
    y = vs.top + (static_cast<int64_t>(std::clamp(m.dy, 0, 65535)) * (vs.bottom - vs.top)) / 65536;
  } else {
    x += m.dx;
    y += m.dy;
  }
  return std::pair{static_cast<int32_t>(std::clamp<int64_t>(x, vs.left, vs.right - 1)),
                   static_cast<int32_t>(std::clamp<int64_t>(y, vs.top, vs.bottom - 1))};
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

// The arrow keys of Ctrl+Win+Left or Right, by virtual key or by scan code (Unicode records
// never switch desktops).
bool may_switch_desktop(const KeyInput& k) {
  if (k.flags & win::kKeyEventUnicode)
    return false;
  return k.vk == 0x25 || k.vk == 0x27 || k.scan == 0x4B || k.scan == 0x4D;
}

// Whether the inserted records change windows.json: the pointer moves, a press activates or
// raises a window, or a key may switch the virtual desktop. Everything else an input does goes
// to input.log, input.json and received.log alone.
bool changes_windows(const DesktopState& state,
                     const MonitorLayout& monitors,
                     std::span<const InputRecord> records) {
  const Rect vs = monitors.virtual_screen();
  int32_t x = state.cursor.x, y = state.cursor.y;
  for (const auto& record : records) {
    if (const auto* k = std::get_if<KeyInput>(&record)) {
      if (may_switch_desktop(*k))
        return true;
      continue;
    }
    const auto& m = std::get<MouseInput>(record);
    if (const auto to = moved_pointer(vs, x, y, m); to && *to != std::pair{x, y})
      return true;
    for (const uint32_t down : kButtonDowns) {
      if ((m.flags & down) == 0)
        continue;
      const SimWindow* under = state.window_at(x, y);
      if (under && (state.foreground != under->id || !state.at_top_of_band(under->id)))
        return true;
    }
  }
  return false;
}

thread_local KeyboardLayout t_layout = win::kLayoutUs;
thread_local int32_t t_last_send_error = 0;

// The secure desktop's field after `delivered` reached it: one dot more per character, none
// after an Enter.
int64_t secure_field_after(int64_t dots, std::u16string_view delivered) {
  for (const char16_t c : delivered)
    dots = c == u'\n' || c == u'\r' ? 0 : dots + 1;
  return dots;
}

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
  const std::filesystem::path& root = store_.root();
  const auto log = root / "input.log";
  const auto inserted_records = records.first(insertable);
  t_last_send_error = insertable == records.size() ? 0 : win::kAccessDenied;
  // Keys typed on the secure desktop go to its field, not to a window.
  const bool secure = desktop == "Winlogon";
  const int64_t field_before = secure ? session_.get().value("secure_field", int64_t{0}) : 0;
  int64_t field = field_before;
  std::optional<RootLock> lock(std::in_place, root);
  InputCounters counters = read_input_counters(root);
  const bool any_key = std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
    return std::holds_alternative<KeyInput>(r);
  });
  // The keyboard's state changes under the same lock as the windows.
  json keyboard;
  if (any_key)
    keyboard = read_json_file(keyboard_path(root)).value_or(json::object());
  std::vector<json> received;
  uint32_t inserted = 0;
  bool mouse_moved = false;
  const int64_t now = machine_now_ms();
  const auto by = static_cast<uint32_t>(::getpid());

  // Runs the records over `state`; `edit` is there when they change windows.json.
  auto run = [&](const DesktopState& state, DesktopEdit* edit) {
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& record = records[i];
      const bool insert = i < insertable;
      // Looked up for each record: a press earlier in the call may have changed it.
      const SimWindow* front = state.find(state.foreground);
      const WindowId front_id = front ? front->id : 0;
      json line = record_json(record);
      const SimWindow* under = state.window_at(state.cursor.x, state.cursor.y);
      const uint64_t seq = counters.next_input++;
      line["seq"] = seq;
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
        if ((k->flags & win::kKeyEventKeyUp) == 0 && edit)
          switch_desktop_by_keys(*edit, keyboard, effect.vk);
      }
      append_json_line(log, line);
      if (!insert)
        continue;
      if (const auto* m = std::get_if<MouseInput>(&record)) {
        mouse_moved = mouse_moved || (m->flags & win::kMouseEventMove) != 0;
        if (edit) {
          SimCursor& c = edit->state.cursor;
          if (const auto to = moved_pointer(edit->monitors.virtual_screen(), c.x, c.y, *m))
            std::tie(c.x, c.y) = *to;
        }
        // A press activates the window under the pointer and is noted in its `received`.
        for (size_t b = 0; b < 3; ++b) {
          if ((m->flags & kButtonDowns[b]) == 0)
            continue;
          const SimWindow* target = state.window_at(state.cursor.x, state.cursor.y);
          if (!target)
            continue;
          const WindowId id = target->id;
          received.push_back({{"window", handle_text(id)},
                              {"seq", seq},
                              {"button", kButtonNames[b]},
                              {"at", {state.cursor.x, state.cursor.y}}});
          if (!edit)
            continue;  // the window is in front and on top of its band already
          const bool changed = edit->state.foreground != id;
          edit->state.foreground = id;
          edit->state.raise(id);
          if (changed)
            edit->event("foreground", *edit->state.find(id));
        }
      } else if (secure) {
        field = secure_field_after(field, effect.delivered);
      } else if (!effect.delivered.empty() && state.find(front_id)) {
        received.push_back({{"window", handle_text(front_id)},
                            {"seq", seq},
                            {"text", utf16_to_utf8_lossy(effect.delivered)}});
      }
      counters.last_input = LastInput{now, by, std::holds_alternative<KeyInput>(record)};
      ++inserted;
    }
  };

  const auto seen = store_.state();
  if (changes_windows(*seen, *store_.monitors(), inserted_records)) {
    const auto changed = store_.modify_locked([&](DesktopEdit& edit) -> Outcome<void> {
      run(edit.state, &edit);
      return {};
    });
    if (!changed)
      return 0;  // a windows.json that does not parse takes no input
  } else {
    run(*seen, nullptr);
  }
  write_json_file(input_counters_path(root), to_json(counters));
  if (!received.empty()) {
    const auto path = received_log_path(root);
    for (const auto& item : received)
      append_json_line(path, item);
  }
  if (any_key)
    write_json_file(keyboard_path(root), keyboard);
  lock.reset();
  if (field != field_before)
    change_json_object(root, "session.json", [&](json& s) { s["secure_field"] = field; });
  // Space on the ordinary desktop while the lock cover is in front lifts the cover.
  const bool space_down = std::any_of(inserted_records.begin(), inserted_records.end(),
                                      [](const InputRecord& r) {
                                        const auto* k = std::get_if<KeyInput>(&r);
                                        return k && k->vk == 0x20 &&
                                               (k->flags & win::kKeyEventKeyUp) == 0;
                                      });
  if (space_down && desktop == "Default") {
    const json s = session_.get();
    const auto cover = s.find("cover");
    const auto front = store_.state();
    if (s.value("locked", false) && cover != s.end() && cover->is_string() && front &&
        handle_text(front->foreground) == cover->get<std::string>())
      (void)lift_lock_cover(store_.root());
  }
  // Any mouse move ends the screen saver.
  if (mouse_moved && session_.get().value("screensaver", false))
    (void)set_screensaver(store_.root(), false);
  return inserted;
}

int32_t SimInput::last_send_error() {
  return t_last_send_error;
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
