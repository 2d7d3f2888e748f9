// The highest-privilege logon task that starts the streamer at sign-in: its name and the names
// older releases used, which of those tasks are this user's, its XML definition and access list,
// and the operations on it. Every Task Scheduler operation runs on a thread made for it and
// joined before the operation returns (hub/run_start_checks holds that thread and the check of
// the run mode).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hub/run_start_checks.h"
#include "install/command_lines.h"

namespace kestrovan::install {

using hub::current_user_sid_text;
using hub::find_current_logon_task;
using hub::logon_task_owned_by_user;
using hub::query_logon_task_on_com_thread;
using hub::task_belongs_to_user;
using hub::TaskStartOutcome;
namespace task_start = hub::logon_task;

// The names every user's task had in older releases; found, reported and deleted, never made.
inline constexpr const char* kOlderLogonTaskNames[] = {"Kestrovan", "Corvalith Streamer",
                                                       "KestrovanApp"};

// The task's access list: Administrators and SYSTEM full access, the user ("{}") read and run.
inline constexpr char kLogonTaskSddl[] = "D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GRGX;;;{})";

// "Kestrovan " + this process's user's SID text; "Kestrovan" alone when the SID cannot be read.
std::string logon_task_name();
// The candidate names for the user `sid`, in order: the current name, then the older ones.
std::vector<std::string> logon_task_candidate_names(std::string_view sid);

// "&", "<", ">" and '"' as entities, in that order; the apostrophe stays.
std::string xml_escape(std::string_view text);
// The task definition for the user `sid` starting `command`, as Task Scheduler takes it.
std::string logon_task_xml(std::string_view sid, const LogonCommand& command);
// kLogonTaskSddl for the user `sid`.
std::string logon_task_sddl(std::string_view sid);

// One of this user's tasks.
struct FoundTask {
  std::string name;
  std::string xml;  // as Task Scheduler gives it back; empty when it cannot be read
  bool highest = false;
  bool operator==(const FoundTask&) const = default;
};

// This user's tasks under the candidate names, in their order.
Result<std::vector<FoundTask>, Error> list_logon_tasks();
// Whether a task of this user is left; false (with a warning) when that cannot be told.
bool logon_task_left();
// Whether a highest-privilege task of this user runs `program` (its escaped path found in the
// task's XML, letter case aside); false when the tasks cannot be listed.
bool logon_task_runs_program(const std::filesystem::path& program);

// Deletes this user's tasks under every candidate name (all but the current one for the older
// ones); true when one was deleted.
Result<bool, Error> delete_user_logon_tasks();
Result<bool, Error> delete_older_logon_tasks();

// Registers (creates or replaces) the task `name` with the definition `xml` and the access list
// `sddl`. A refused registration is the error "could not create the scheduled task (--elevated
// takes an administrator)" over Task Scheduler's; it is never registered without the list.
Result<void, Error> register_logon_task(std::string_view name,
                                        std::string_view xml,
                                        std::string_view sddl);
// Runs this user's task now.
Result<void, Error> start_logon_task();

// Deletes this user's tasks through schtasks.exe run as an administrator, one task at a time;
// the error "the logon task [...] stays" names the tasks still there afterwards.
Result<void, Error> delete_elevated_logon_task();

}  // namespace kestrovan::install
