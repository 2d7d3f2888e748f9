// The replacement watch: when the session's app window went, polls the PC's processes and windows
// until a window that can stand for the app shows up (the app opened a new one, or a launcher
// handed over to its real program), the time allowed runs out, or the session ends. It decides
// nothing about capture; it returns the window it found.
//
// Blocking; run it on a blocking worker. The only shared state is the stop flag, read once per
// pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apps/app_record.h"
#include "apps/footprint.h"
#include "protocol/hub_messages.h"
#include "protocol/uuid.h"
#include "runtime/blocking.h"
#include "state/settings.h"

namespace kestrovan::apps {

// What the watch knows of the app.
struct ReplacementApp {
  std::vector<ProcKey> roots;             // the app's root processes; their trees are the app's
  WindowId window = 0;                    // the window that went
  bool started_shortly_before = false;    // this session started the app shortly before
  std::optional<state::AppSpec> spec;     // the configured app, when it is one
  std::optional<ProcessMatcher> matcher;  // the launch's, when the session started it
};
// The roots of a record: its main launch's and launches' roots, then its processes.
std::vector<ProcKey> replacement_roots(const SessionAppRecord& record);

// A window that may stand for the app.
struct ReplacementCandidate {
  protocol::AppInfo info;  // id = the window, its title and exe
  uint32_t pid = 0;        // its app's process; 0 unknown
  std::optional<std::string> image_path;
  std::optional<std::string> aumid;
};

// 0 the window's process is one of the app's live processes and the configured app matches the
// window (or there is none); 1 the process is one of the app's live ones; 2 the process relates
// to the launch (its installation folder, program or AppUserModelID); 3 the configured app
// matches the window; none: it cannot stand for the app (also the window that went).
std::optional<uint8_t> match_replacement_window(const ReplacementApp& app,
                                                std::span<const uint32_t> live_pids,
                                                const ReplacementCandidate& window);

// The app's live processes over a snapshot: the trees of its roots, duplicates dropped, in order.
std::vector<uint32_t> replacement_live_processes(const ReplacementApp& app,
                                                 std::span<const platform::ProcessEntry> processes);

// What the watch asks of the machine; replaceable in tests.
struct ReplacementOps {
  std::function<std::vector<platform::ProcessEntry>()> list_processes;
  std::function<std::vector<ReplacementCandidate>()> list_candidates;  // without AUMIDs
  std::function<std::optional<std::string>(uint32_t pid)> app_user_model_id;
};
ReplacementOps system_replacement_ops();

std::optional<ReplacementCandidate> await_replacement_window(
    const ReplacementApp& app,
    std::chrono::milliseconds after_window_went,
    std::chrono::milliseconds for_new_window,
    std::chrono::milliseconds poll,
    const std::atomic<bool>& stop,
    const ReplacementOps& ops = system_replacement_ops());

// The limits of the replacement watch: running = max(60 s, the app's launch time-out), whole
// seconds only below 60 s; gone = 1 s when the session keeps earlier windows, else 5 s.
struct ReplacementLimits {
  std::chrono::milliseconds gone{0};
  std::chrono::milliseconds running{0};
};
ReplacementLimits replacement_limits(std::chrono::milliseconds launch_timeout,
                                     bool earlier_windows);

struct ReplacementWatch {
  std::shared_ptr<runtime::BlockingJob<std::optional<ReplacementCandidate>>> join;
  std::shared_ptr<std::atomic<bool>> stop;
};
// Starts the replacement watch for the app whose window went. `launch_timeout` is the app's
// launch time-out (its entry's, else the settings' default).
ReplacementWatch wait_for_app_window_back(const protocol::Uuid& session_id,
                                          ReplacementApp app,
                                          std::chrono::milliseconds launch_timeout,
                                          bool earlier_windows,
                                          const ReplacementOps& ops = system_replacement_ops());

}  // namespace kestrovan::apps
