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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/guid.h"
#include "platform/processes.h"
#include "platform/rect.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {

struct TestMachineOptions {
  bool manual_clock = false;
};

// A clock for one thread that jumps to whatever time it is asked to sleep until: waits end
// exactly at their deadlines, in no real time. Tests install it with
// `m.services().clock = std::make_unique<JumpClock>()` before they open windows.
class JumpClock final : public Clock {
 public:
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SystemTime system_now() const override { return SystemTime(steady_now().time_since_epoch()); }
  bool sleep_until(SteadyTime t, std::stop_token) override {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, t);
    return true;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }

 private:
  mutable std::mutex mutex_;
  SteadyTime now_{std::chrono::hours(24)};  // guarded by mutex_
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
  // As `kestrovan-sim window set`, and also `enabled`, `title` and `desktop`.
  void set(const nlohmann::json& changes);
  void front();
  void close();
  // Its keyboard.json entry: the layout (win::kLayoutUs, kLayoutKorean) and the IME ("none",
  // "closed", "open", "composing", "hung").
  void set_keyboard(uint64_t layout, const std::string& ime = "none");
  // What reached it (`received`), and the texts of it joined.
  nlohmann::json received() const;
  std::string received_text() const;

 private:
  TestMachine& machine_;
  WindowId id_;
};

// A real process a test started: ended (SIGKILL) and collected when dropped. It also dies with
// the thread that started it.
class TestProcess {
 public:
  explicit TestProcess(ProcessRef ref) : ref_(ref) {}
  ~TestProcess();
  TestProcess(TestProcess&& other) noexcept : ref_(other.ref_), reaped_(other.reaped_) {
    other.reaped_ = true;
  }
  TestProcess& operator=(TestProcess&&) = delete;

  uint32_t pid() const { return ref_.pid; }
  ProcessRef ref() const { return ref_; }
  void kill();
  // Its exit code (128 + the signal for a killed one) once it ended within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  ProcessRef ref_;
  bool reaped_ = false;
  int status_ = 0;
};

// A copy of kestrovan-sim-app on the machine's drive, with its script beside it.
struct SimAppCopy {
  std::filesystem::path path;  // on the host
  std::string windows_path;    // "C:\Program Files\Acme\App.exe"
};

// A process with no Linux process (processes.json "phantoms").
struct PhantomSpec {
  uint32_t pid = 0;  // from 0x40000000
  std::string exe;
  std::optional<std::string> path;  // the Windows image path; else C:\Windows\System32\<exe>
  std::optional<std::string> aumid;
  uint32_t parent = 0;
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
  // The virtual desktops in Explorer's order and the one on screen.
  void set_virtual_desktops(const std::vector<Guid>& ids, const Guid& current);
  // session.json "input_desktop": "Default", "Winlogon" or "Screen-saver".
  void set_input_desktop(const std::string& name);
  // input.log, oldest first; and the lines from `seq` on.
  std::vector<nlohmann::json> input_log() const;
  std::vector<nlohmann::json> input_since(uint64_t seq) const;
  // keyboard.json's Caps Lock; the clipboard (clipboard.json, sim_clipboard.h): its text set by
  // the machine (sequence raised), its content, and another process holding it open for `hold`.
  void set_caps_lock(bool on);
  void set_clipboard(const std::string& text);
  nlohmann::json clipboard() const;
  void hold_clipboard(uint32_t pid, std::chrono::milliseconds hold);
  // Session changes (sim_sessions.h): lock with or without the LockApp.exe cover, unlock, a UAC
  // prompt, the screen saver.
  void lock(bool cover = true);
  void unlock();
  void uac(bool on);
  void screensaver(bool on);

  // Processes: kestrovan-sim-app copied (hard-linked where it can be) to `under_drive_c` with
  // `script` as its sidecar; a real process started from `argv` (argv[0] a path) with this
  // machine's root; phantom processes and AppUserModelIDs of real ones (by pid and start time).
  SimAppCopy sim_app(const std::filesystem::path& under_drive_c, const nlohmann::json& script);
  TestProcess spawn(const std::vector<std::string>& argv);
  void add_phantom(const PhantomSpec& phantom);
  void set_app_user_model_id(ProcessRef process, const std::string& aumid);

  // The registry, written straight into registry.json (no identity check).
  void set_registry_value(RegHive hive,
                          const std::string& key,
                          const std::string& name,
                          const RegValue& value);
  // signatures.json: a trusted root from a PEM file, and a file entry (sim_signatures.h).
  void trust_root(const std::filesystem::path& pem_file);
  void add_signature_entry(const nlohmann::json& entry);
  // shell/store.json's Store apps and shell/aliases.json's app execution aliases
  // (sim_shell_items.h).
  void add_store_app(const nlohmann::json& app);
  void add_alias(const nlohmann::json& alias);
  // A folder on the system drive (relative to drive_c/), created.
  std::filesystem::path drive_folder(const std::filesystem::path& relative);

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
