// The task-scheduler family: the tasks of Task Scheduler's root folder "\" as the program uses
// them (its logon task): look one up, run it, register it, delete it. Every call stands for a
// whole COM round (connect, get the folder, the operation); callers run it on a thread of their
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

struct ScheduledTask {
  std::string name;
  // IPrincipal::UserId as registered: a SID text or an account name; none when unset.
  std::optional<std::string> principal;
  bool highest = false;      // run level TASK_RUNLEVEL_HIGHEST
  bool running = false;      // state TASK_STATE_RUNNING
  uint32_t last_result = 0;  // IRegisteredTask::LastTaskResult (0x41303: has not run yet)
  std::string xml;           // the definition as registered
};

namespace win {
inline constexpr int32_t kSchedAccessDenied = static_cast<int32_t>(0x80070005);
inline constexpr int32_t kSchedNotFound = static_cast<int32_t>(0x80070002);
}  // namespace win

class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  // The task `name` (case-insensitive) in the root folder, read fresh; 0x80070002 when there is
  // none, 0x80070005 for another user's task the caller may not read.
  virtual Outcome<ScheduledTask> get(std::string_view name) = 0;
  // IRegisteredTask::Run: starts the task's first action now.
  virtual Outcome<> run(std::string_view name) = 0;
  // ITaskFolder::RegisterTask with TASK_CREATE_OR_UPDATE and an interactive-token logon: creates
  // the task or replaces its definition. `sddl` is its access list; none leaves Task Scheduler's
  // default. 0x80070005 when the caller may not register it (or set that list).
  virtual Outcome<> register_task(std::string_view name,
                                  std::string_view xml,
                                  const std::optional<std::string>& sddl) = 0;
  // ITaskFolder::DeleteTask: 0x80070002 when there is none, 0x80070005 when the task's access
  // list does not let the caller delete it.
  virtual Outcome<> remove(std::string_view name) = 0;
};

// The process's implementation, installed with the host services (platform/host.h) or by a test;
// CHECKs that one is installed. Installing replaces the one before.
TaskScheduler& task_scheduler();
void install_task_scheduler(std::unique_ptr<TaskScheduler> scheduler);

}  // namespace kestrovan::platform
