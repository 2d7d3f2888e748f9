// TestMachine's hand on the simulated desktop.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/sim/desktop_ops.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/input_record.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

#include "platform/sim/sim_clipboard.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

void expect_ok(const Outcome<void>& done, const char* what) {
  if (!done)
    ADD_FAILURE() << what << ": " << done.error().text;
}

}  // namespace

DesktopStore& TestMachine::desktop_store() {
  if (!desktop_)
    desktop_ = std::make_unique<DesktopStore>(root_);
  return *desktop_;
}

void TestMachine::set_monitors(const std::vector<MonitorSpec>& monitors) {
  json specs = json::array();
  for (const auto& m : monitors)
    specs.push_back({{"rect", rect_json(m.rect)}, {"scale", m.scale}, {"rotation", m.rotation}});
  expect_ok(set_monitor_specs(desktop_store(), specs), "setting the monitors");
}

WindowId TestMachine::open_window(const WindowSpec& spec) {
  json j = spec.more;
  j["pid"] = spec.pid ? spec.pid : static_cast<uint32_t>(::getpid());
  j["class"] = spec.cls;
  j["title"] = spec.title;
  j["frame"] = rect_json(spec.frame);
  if (spec.style)
    j["style"] = *spec.style;
  if (spec.ex_style)
    j["ex_style"] = *spec.ex_style;
  if (spec.owner)
    j["owner"] = handle_text(spec.owner);
  j["topmost"] = spec.topmost;
  j["visible"] = spec.visible;
  j["placement"] = spec.placement;
  j["content"] = spec.content;
  auto id = sim::open_window(desktop_store(), j, static_cast<uint32_t>(::getpid()));
  if (!id) {
    ADD_FAILURE() << "opening a window: " << id.error().text;
    return 0;
  }
  return *id;
}

void TestMachine::set_foreground_lock(const std::string& level) {
  update_machine([&](json& m) { m["foreground_lock"] = level; });
}

void TestMachine::set_notification_state(uint32_t state) {
  expect_ok(desktop_store().modify([&](DesktopEdit& edit) -> Outcome<void> {
    edit.state.notification_state = state;
    return {};
  }),
            "setting the notification state");
}

void TestMachine::set_cursor(int32_t x, int32_t y, bool showing) {
  expect_ok(desktop_store().modify([&](DesktopEdit& edit) -> Outcome<void> {
    edit.state.cursor.x = x, edit.state.cursor.y = y, edit.state.cursor.showing = showing;
    return {};
  }),
            "moving the pointer");
}

void TestMachine::set_cursor_shape(std::optional<std::string> shape) {
  expect_ok(desktop_store().modify([&](DesktopEdit& edit) -> Outcome<void> {
    edit.state.cursor.shape = shape;
    return {};
  }),
            "setting the pointer shape");
}

CursorHandle TestMachine::add_cursor_shape(const CursorBitmaps& bitmaps) {
  CursorHandle handle = 0;
  expect_ok(desktop_store().modify([&](DesktopEdit& edit) -> Outcome<void> {
    handle = edit.state.next_cursor;
    edit.state.next_cursor += 2;
    edit.state.cursor.shapes.push_back(
        {handle, bitmaps.hotspot_x, bitmaps.hotspot_y, bitmaps.mask, bitmaps.colour});
    return {};
  }),
            "adding a pointer shape");
  return handle;
}

void TestMachine::fault(const FaultSpec& fault) {
  json f = fault.more;
  f["point"] = fault.point;
  if (!fault.match.empty()) {
    json match = json::object();
    for (const auto& [key, value] : fault.match)
      match[key] = value;
    f["match"] = match;
  }
  if (fault.error)
    f["error"] = *fault.error;
  if (fault.after)
    f["after"] = fault.after;
  if (fault.times)
    f["times"] = *fault.times;
  RootLock lock(root_);
  auto faults = read_json_file(root_ / "faults.json").value_or(json::array());
  faults.push_back(f);
  write_json_file(root_ / "faults.json", faults);
}

std::vector<json> TestMachine::window_events() const {
  return read_json_lines(root_ / "desktop" / "events.log");
}

void TestMachine::set_virtual_desktops(const std::vector<Guid>& ids, const Guid& current) {
  expect_ok(sim::set_virtual_desktops(desktop_store(), ids, current),
            "setting the virtual desktops");
}

void TestMachine::set_input_desktop(const std::string& name) {
  RootLock lock(root_);
  auto session = read_json_file(root_ / "session.json").value_or(json::object());
  session["input_desktop"] = name;
  write_json_file(root_ / "session.json", session);
}

std::vector<json> TestMachine::input_log() const {
  return read_json_lines(root_ / "input.log");
}

std::vector<json> TestMachine::input_since(uint64_t seq) const {
  std::vector<json> out;
  for (auto& line : input_log()) {
    if (line.value("seq", uint64_t{0}) >= seq)
      out.push_back(std::move(line));
  }
  return out;
}

void TestMachine::set_caps_lock(bool on) {
  change_json_object(root_, "keyboard.json", [&](json& k) { k["caps_lock"] = on; });
}

void TestMachine::set_clipboard(const std::string& text) {
  set_clipboard_text_of_machine(root_, text);
}

json TestMachine::clipboard() const {
  return read_json_file(root_ / "clipboard.json").value_or(json::object());
}

void TestMachine::hold_clipboard(uint32_t pid, std::chrono::milliseconds hold) {
  hold_clipboard_for(root_, pid, hold.count());
}

void TestWindow::set_keyboard(uint64_t layout, const std::string& ime) {
  change_json_object(machine_.root(), "keyboard.json", [&](json& k) {
    k["windows"][handle_text(id_)] = {{"layout", fmt::format("0x{:08x}", layout)}, {"ime", ime}};
  });
}

json TestWindow::received() const {
  return received_by(machine_.root(), id_);
}

std::string TestWindow::received_text() const {
  std::string out;
  for (const auto& r : received()) {
    if (r.contains("text"))
      out += r["text"].get<std::string>();
  }
  return out;
}

void TestMachine::lock(bool cover) {
  expect_ok(lock_session(root_, cover), "locking the session");
}

void TestMachine::unlock() {
  expect_ok(unlock_session(root_), "unlocking the session");
}

void TestMachine::uac(bool on) {
  expect_ok(set_uac(root_, on), "setting the UAC prompt");
}

void TestMachine::screensaver(bool on) {
  expect_ok(set_screensaver(root_, on), "setting the screen saver");
}

void TestWindow::minimize() {
  set({{"placement", "minimized"}});
}
void TestWindow::maximize() {
  set({{"placement", "maximized"}});
}
void TestWindow::restore() {
  set({{"placement", "normal"}});
}
void TestWindow::hide() {
  set({{"visible", false}});
}
void TestWindow::show() {
  set({{"visible", true}});
}
void TestWindow::move(const Rect& frame) {
  expect_ok(move_window(machine_.desktop_store(), id_, frame), "moving a window");
}
void TestWindow::set(const json& changes) {
  expect_ok(change_window(machine_.desktop_store(), id_, changes), "changing a window");
}
void TestWindow::front() {
  expect_ok(front_window(machine_.desktop_store(), id_), "bringing a window to the front");
}
void TestWindow::close() {
  expect_ok(close_window(machine_.desktop_store(), id_), "closing a window");
}

}  // namespace kestrovan::platform::sim
