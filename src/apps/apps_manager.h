// The process-wide apps manager: the configured apps (streamer.toml's, or the server's registered
// ones), the close settings, the sessions' registrations, the names of the apps the streamer
// started for windows, and the record of the app lists offered to viewers.
//
// Holds no thread: every operation runs on its caller's thread and takes the locks below for
// short critical sections only. Lock order where two nest: settings_ (read-write), then
// bookkeeping_, then offer_; apply_apps_settings takes clipboard_ under the write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "apps/app_record.h"
#include "apps/window_list.h"
#include "platform/processes.h"
#include "protocol/hub_messages.h"
#include "protocol/managed_config.h"
#include "protocol/uuid.h"
#include "state/settings.h"

namespace kestrovan::apps {

// A root window that came to the front, with the (monotonic) time it did.
struct ForegroundEntry {
  WindowId window = 0;
  std::chrono::steady_clock::time_point since;
  bool operator==(const ForegroundEntry&) const = default;
};

// 0: not a console program; 1: a console program; 2: a PowerShell command given something to run.
using ConsoleKind = uint8_t;

// The operations the manager asks of the system; each may be swapped (tests, later tray code).
struct AppsManagerOps {
  std::function<ProcessIdentity(uint32_t pid)> process_identity;
  // Records the current foreground root and answers the recent ones, oldest first.
  std::function<std::vector<ForegroundEntry>()> foreground_history;
  // The expanded, resolved program path of a command (as written when it cannot be resolved).
  std::function<std::optional<std::string>(std::string_view command)> program_path;
  // The PE optional header's Subsystem field; none when the file does not read.
  std::function<std::optional<uint16_t>(std::string_view path)> pe_subsystem;
  // Whether a lower-cased program path and its arguments run a PowerShell command.
  std::function<bool(std::string_view lower_path, std::span<const std::string> args)>
      recognise_powershell;
  // The window exists and is a console host's window.
  std::function<bool(WindowId)> is_live_console_window;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// The system's operations.
AppsManagerOps system_apps_manager_ops();

class AppsManager {
 public:
  AppsManager(state::AppsSettings settings, AppsManagerOps ops);

  // Applies the server's managed settings; whether anything a viewer sees changed.
  bool apply_apps_settings(const protocol::ManagedConfig& config);
  state::AppsSettings apps_settings_snapshot() const;
  uint64_t wait_duration_secs() const;  // close_grace_secs
  uint64_t app_launch_timeout(std::optional<uint64_t> own) const;
  state::ClipboardSettings effective_clipboard(state::ClipboardSettings local) const;
  bool listed_apps_only() const;

  void register_session(const protocol::Uuid& session, uint64_t app_value);
  void drop_registration(const protocol::Uuid& session);
  std::vector<uint64_t> map_values() const;  // the app values of all registrations
  // The app values of the registrations of every session but `except`.
  std::vector<uint64_t> map_values_except(const protocol::Uuid& except) const;
  uint64_t next_session_number() { return ++sessions_; }

  // The name of the configured app the streamer started for a window (written by the launch).
  void set_window_app_name(uint64_t app_value, std::string name);
  void move_window_app_name(uint64_t from, uint64_t to);

  bool is_console_program_cached(const state::AppSpec& spec);
  ConsoleKind app_console_kind(const state::AppSpec& spec);
  bool app_accepts_window(const state::AppSpec& spec,
                          const protocol::AppInfo& window,
                          const std::map<uint64_t, std::string>& names);
  std::optional<state::AppSpec> app_for_window(const protocol::AppInfo& window);
  // The viewer-facing list: the windows in the given order (labelled, or left out with listed
  // apps only), then the configured apps without a window. Records what it offered.
  std::vector<protocol::AppInfo> apps_for_open_windows(std::span<const protocol::AppInfo> windows);

  std::optional<uint64_t> listed_window_app(uint64_t app_value) const;
  std::optional<uint64_t> resolve_requested_app(uint64_t app_value,
                                                std::span<const protocol::AppInfo> offered) const;
  std::set<uint64_t> last_offer() const;

  ProcessIdentity process_identity(uint32_t pid) const;
  std::vector<ForegroundEntry> foreground_history() const;

  // Keeps the handle of a process a launch started (the launch's bookkeeping).
  void push_started_process(std::unique_ptr<platform::Child> child);
  size_t started_process_count() const;
  // Collects the ended ones among those handles (a child of this process stays a zombie until
  // its handle reaps it) and closes their handles; how many there were. The processes of
  // `ending` (just told to end) are given up to `grace` to do so first.
  size_t release_ended_processes(std::span<const uint32_t> ending = {},
                                 std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // The clean-ups in flight (close jobs, and a session's end while it decides): raised before and
  // lowered after each; lowering wakes the waiters.
  void cleanup_begin();
  void cleanup_end();
  uint64_t cleanups_in_flight() const;
  // Waits until the count is 0 or `timeout` has passed (woken by cleanup_end); whether it is 0.
  bool wait_cleanups_done(std::chrono::milliseconds timeout);

  // The parked records: app value -> ticket (for tests and logs).
  std::map<uint64_t, uint64_t> pending_tickets() const;

  // The session-end operations on parked records (session_end.h).
  friend struct PendingAccess;

 private:
  struct ListedWindow {
    uint64_t app = 0;
    std::chrono::steady_clock::time_point listed;
  };

  std::map<uint64_t, std::string> window_app_names_snapshot() const;
  std::optional<size_t> choose_app(std::span<const state::AppSpec> apps,
                                   const protocol::AppInfo& window,
                                   const std::map<uint64_t, std::string>& names);

  AppsManagerOps ops_;

  mutable std::shared_mutex settings_;
  state::AppsSettings settings_value_;  // guarded by settings_
  bool listed_apps_only_ = false;       // guarded by settings_

  mutable std::mutex bookkeeping_;
  std::map<uint64_t, std::string> window_app_names_;       // guarded by bookkeeping_
  std::vector<std::unique_ptr<platform::Child>> started_;  // guarded by bookkeeping_
  struct PendingApp {
    uint64_t ticket = 0;
    SessionAppRecord record;
    WindowId streamed_window = 0;
  };
  std::map<uint64_t, PendingApp> pending_;  // guarded by bookkeeping_; by app value
  uint64_t tickets_ = 0;                     // guarded by bookkeeping_

  std::atomic<uint64_t> cleanups_{0};
  std::mutex cleanup_wake_;
  std::condition_variable cleanup_done_;

  std::atomic<uint64_t> sessions_{0};

  mutable std::mutex registrations_;
  std::map<protocol::Uuid, uint64_t> registered_;  // guarded by registrations_

  std::mutex console_;
  std::map<std::string, bool> console_cache_;  // guarded by console_; by command text

  mutable std::mutex offer_;
  std::map<uint64_t, ListedWindow> listed_windows_;  // guarded by offer_
  std::set<uint64_t> last_offer_;                    // guarded by offer_

  mutable std::mutex clipboard_;
  std::optional<bool> clipboard_override_;  // guarded by clipboard_
};

std::shared_ptr<AppsManager> apps_manager_new(state::AppsSettings settings);

}  // namespace kestrovan::apps
