// What a session keeps of the app it streams: the launches that started it, the processes it
// started or took over, the windows it showed, and the snapshots of the PC taken at the session's
// start and end. The session fills the record; at its end the record moves into the apps manager
// (for the reconnect wait) or into a close job, which puts the PC back as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/app_jobs.h"
#include "apps/process_matcher.h"
#include "platform/desktop.h"
#include "platform/processes.h"

namespace kestrovan::apps {

using platform::WindowId;

// What a launch started, kept by the session for the close rules at its end.
struct Launch {
  std::string name;
  // The program file name of the app (its match_exe, else the command's last component); after
  // an activation the activated process's image name.
  std::string exe;
  // Judges the app's other processes; none when the launch follows the started tree only.
  std::optional<ProcessMatcher> matcher;
  platform::ProcessRef root;
  apps::AppJob job;              // none when the app could not be put in one
  bool already_running = false;  // processes of the app's exe ran before the start
};

// One incarnation of a process: its id and its creation time (FILETIME units; 0 unknown). The
// ordering and == compare both fields; `same_process` lets an unknown time match any.
struct ProcKey {
  uint32_t pid = 0;
  uint64_t created = 0;
  auto operator<=>(const ProcKey&) const = default;
};
bool same_process(const ProcKey& a, const ProcKey& b);

// A top-level window as the session's start snapshot saw it.
struct StartWindow {
  uint32_t pid = 0;  // its app's process (window_app_process_id); 0 unknown
  bool visible = false;
  bool operator==(const StartWindow&) const = default;
};

struct SessionAppRecord {
  // The processes the session started or took over, no duplicates.
  std::vector<ProcKey> processes;
  // Program file names (after the last "\" or "/"), none two equal ignoring ASCII case.
  std::vector<std::string> exe_names;
  // Windows the session showed although they were hidden; hidden again at the end.
  std::vector<WindowId> shown_windows;
  // Earlier launches (tries that did not open, launches taken over), none two with one root.
  std::vector<Launch> launches;
  // The program the session streams.
  std::optional<Launch> main_launch;
  // The processes when the session began.
  std::set<ProcKey> start_processes;
  // The top-level windows when the session began, with their process and visibility.
  std::map<WindowId, StartWindow> start_windows;
  // The processes when the session ended; none until it is taken.
  std::optional<std::set<ProcKey>> end_processes;
};

// Whether the record holds anything a close could act on: a main launch, a launch, a process or a
// shown window.
bool record_holds_something(const SessionAppRecord& record);

// The record's launches, main launch first.
std::vector<const Launch*> record_launches(const SessionAppRecord& record);

}  // namespace kestrovan::apps
