// What a viewer session keeps account of while its app starts and runs: the start snapshot, the
// start watch, the merging of records that earlier sessions left, the processes of the windows it
// streams, and the two clean-ups: hiding again what a start that did not open showed, and the
// close at the session's end (closed, put back, or left, as close_on_disconnect says).
//
// Everything that reads the machine goes through SessionMachine, so tests can give a machine of
// their own. The blocking operations run on a blocking worker, never on a task of the runtime.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/app_launch.h"
#include "apps/app_record.h"
#include "apps/apps_manager.h"
#include "apps/footprint.h"
#include "apps/window_list.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "protocol/uuid.h"

namespace kestrovan::session {

using apps::ProcKey;
using apps::SessionAppRecord;
using apps::WindowId;

// The machine as the session's record operations see it. Every member is blocking.
struct SessionMachine {
  std::function<std::vector<platform::ProcessEntry>()> list_processes;
  std::function<std::vector<apps::TopLevelWindow>()> list_windows;
  std::function<std::optional<uint32_t>(WindowId)> window_app_process_id;
  std::function<void(std::span<const WindowId>)> hide_windows;
  // The windows (visible now) whose processes belong to what the record's session started.
  std::function<std::vector<WindowId>(const SessionAppRecord&,
                                      std::span<const platform::ProcessEntry>,
                                      std::span<const apps::TopLevelWindow>)>
      footprint_windows;
  // The program files that the system's game list names.
  std::function<std::vector<std::string>()> game_config_store_exes;
};
SessionMachine system_session_machine();

// The footprint rules' windows of what the record's session started, over the given lists and the
// members of its launches' jobs now; quiet (the start watch asks again and again).
std::vector<WindowId> footprint_windows(const SessionAppRecord& record,
                                        std::span<const platform::ProcessEntry> processes,
                                        std::span<const apps::TopLevelWindow> windows);

std::vector<apps::SnapshotProcess> snapshot_processes(
    std::span<const platform::ProcessEntry> processes);

struct StartSnapshot {
  SessionAppRecord record;
  std::set<std::string> games;  // game program names: remembered games and the system's list
};
// The processes and top-level windows now, as the start sets of a new record. Blocking.
StartSnapshot take_start_snapshot(const SessionMachine& machine,
                                  std::span<const std::string> remembered_games);

// The windows the start has shown so far, appended by the start watch and taken once by the
// session.
class StartWatchList {
 public:
  void add(std::span<const WindowId> windows);
  std::vector<WindowId> windows() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WindowId> windows_;  // guarded by mutex_; no duplicates, in the order seen
};

// The start watch: at 2, 5 and 10 s after it starts, notes the windows that what the start began
// shows now. Stopped by cancellation (the session does that when the launch is over).
boost::asio::awaitable<void> session_deadline_task(SessionAppRecord record,
                                                   std::shared_ptr<StartWatchList> list,
                                                   std::shared_ptr<const SessionMachine> machine,
                                                   platform::Clock& clock);

void merge_app_record(SessionAppRecord& record, const SessionAppRecord& other);
void set_main_launch(SessionAppRecord& record, apps::Launch launch);

// Notes a process of a window the session streams when the session started it; true when it was
// added. With start sets, a process in them (same pid and creation time, or either unknown) ran
// before. Without them (the snapshot failed) only a process whose creation time is known and at
// or after the session's start (`session_start`, FILETIME units) counts as the session's.
bool note_window_process(SessionAppRecord& record,
                         uint32_t pid,
                         uint64_t created,
                         std::string_view exe_path,
                         uint64_t session_start);

// The streamed window's process and the processes as listed with it; no pid (and no list) when
// the window has no process. Blocking.
struct WindowProcess {
  std::optional<uint32_t> pid;
  std::vector<platform::ProcessEntry> processes;
};
WindowProcess window_process(WindowId window, const SessionMachine& machine);

// Notes the streamed window's process, found in the list, logging when it was added.
void note_streamed_window(const protocol::Uuid& session_id,
                          SessionAppRecord& record,
                          WindowId window,
                          uint64_t session_start,
                          const WindowProcess& process);

// Whether a launch of the record (main launch or any other) owns the pid: in its tree over the
// list, or in its job.
bool record_owns_process(const SessionAppRecord& record,
                         uint32_t pid,
                         std::span<const platform::ProcessEntry> processes);

// The records parked by earlier tries whose launches own the process of the streamed window,
// taken out of the apps manager's waiting map; none when the window has no process.
std::vector<SessionAppRecord> records_of_window_process(apps::AppsManager& manager,
                                                        const WindowProcess& process);

// After a start that opened the app: merges what earlier sessions left for it into the record:
// `found` (records_of_window_process), the record parked for the reconnect wait of this app
// value (taken out here), and the leftover of this app's last try.
void adopt_parked_records(apps::AppsManager& manager,
                          SessionAppRecord& record,
                          uint64_t app_value,
                          std::vector<SessionAppRecord> found,
                          std::optional<SessionAppRecord> leftover);

// Hides again what a start that did not open showed. With `watch_windows`, only the windows the
// start watch saw are hidden. Blocking.
void did_not_open_cleanup(const SessionAppRecord& record,
                          const std::optional<std::vector<WindowId>>& watch_windows,
                          const protocol::Uuid& session_id,
                          const SessionMachine& machine);

// "0x1a2b notepad.exe (new since the session began)"
std::string window_description(WindowId window,
                               std::span<const platform::ProcessEntry> processes,
                               std::span<const apps::TopLevelWindow> windows,
                               const std::string& class_text);

}  // namespace kestrovan::session
