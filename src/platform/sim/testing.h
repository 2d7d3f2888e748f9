// The C++ test API of the simulated machine. A TestMachine makes a fresh machine root in $TMPDIR,
// points KESTROVAN_SIM_ROOT at it (so programs the test starts see the same machine), installs
// the host services on it for its scope, and removes the root when the test passed (a failed
// test keeps it and prints its path).
//
//   TestMachine m({.manual_clock = true});
//   m.set_ui_language(0x0412);
//   m.answer_boxes({.contains = "Uninstall", .answer = Answer::Yes});
//
// Helpers for further families live in their own files of testing/ and extend this class.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "platform/rect.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {

struct TestMachineOptions {
  bool manual_clock = false;
};

class DesktopStore;
class TestMachine;

struct MonitorSpec {
  Rect rect;
  uint32_t scale = 100;
  uint8_t rotation = 0;
};

// A window to open; members left as they are take windows.json's defaults.
struct WindowSpec {
  uint32_t pid = 0;  // 0: this process
  std::string cls = "KvSimWindow";
  std::string title;
  Rect frame{100, 100, 900, 700};
  std::optional<uint32_t> style;
  std::optional<uint32_t> ex_style;
  WindowId owner = 0;
  bool topmost = false;
  bool visible = true;
  std::string placement = "normal";
  nlohmann::json content = {{"kind", "pattern"}, {"fps", 30}};  // null: paints nothing
  nlohmann::json more = nlohmann::json::object();               // further windows.json members
};

// One armed fault (faults.json).
struct FaultSpec {
  std::string point;
  std::vector<std::pair<std::string, std::string>> match;  // {"window", "0x10012"}, {"pid", "42"}
  std::optional<uint32_t> error;
  int after = 0;
  std::optional<int> times;
  nlohmann::json more = nlohmann::json::object();  // point-specific members ("keep", ...)
};

// The machine's hand on one window; failures are test failures.
class TestWindow {
 public:
  TestWindow(TestMachine& machine, WindowId id) : machine_(machine), id_(id) {}
  WindowId id() const { return id_; }
  void minimize();
  void maximize();
  void restore();
  void hide();
  void show();
  void move(const Rect& frame);
  void set(const nlohmann::json& changes);  // as `kestrovan-sim window set`
  void front();
  void close();

 private:
  TestMachine& machine_;
  WindowId id_;
};

struct BoxRule {
  std::string contains;
  Answer answer = Answer::Ok;
  std::chrono::milliseconds wait{0};
};

class TestMachine {
 public:
  explicit TestMachine(TestMachineOptions options = {});
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  Services& services() { return scope_->services(); }
  // The manual clock; only with `manual_clock`.
  ManualClock& clock();

  // machine.json facts.
  void set_ui_language(uint16_t langid);
  void set_package(std::optional<std::string> full_name);
  // The identity (token facts) of every process without an overlay.
  void set_default_identity(Elevation elevation, bool admin_member = true);
  void set_dpi_awareness_levels(std::vector<std::string> levels);

  // Message boxes: rules are tried in the order added; boxes shown so far, oldest first.
  void answer_boxes(BoxRule rule);
  std::vector<nlohmann::json> boxes_shown() const;

  // The desktop (desktop/*.json): monitors, windows, the foreground lock, the pointer, faults.
  void set_monitors(const std::vector<MonitorSpec>& monitors);
  WindowId open_window(const WindowSpec& spec);
  TestWindow window(WindowId id) { return TestWindow(*this, id); }
  void set_foreground_lock(const std::string& level);  // "open", "needs_attach", ...
  void set_notification_state(uint32_t state);
  void set_cursor(int32_t x, int32_t y, bool showing = true);
  // A fixed pointer shape ("arrow", "ibeam", "hand" or a handle); none: the window's own.
  void set_cursor_shape(std::optional<std::string> shape);
  CursorHandle add_cursor_shape(const CursorBitmaps& bitmaps);
  void fault(const FaultSpec& fault);
  // desktop/events.log, oldest first.
  std::vector<nlohmann::json> window_events() const;
  DesktopStore& desktop_store();

  // Generic access to the root's JSON files, for helpers of other families.
  nlohmann::json read_json(const std::filesystem::path& relative) const;
  void write_json(const std::filesystem::path& relative, const nlohmann::json& value);
  // Read-modify-write of machine.json under the root lock.
  void update_machine(const std::function<void(nlohmann::json&)>& change);

 private:
  std::filesystem::path root_;
  std::optional<std::string> previous_root_env_;
  ManualClock* manual_clock_ = nullptr;
  std::unique_ptr<ScopedServices> scope_;
  std::unique_ptr<DesktopStore> desktop_;
};

}  // namespace kestrovan::platform::sim
