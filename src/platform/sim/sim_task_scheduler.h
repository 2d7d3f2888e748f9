// Task Scheduler on the simulated machine: tasks/tasks.json holds the root folder's tasks,
//   {"tasks": {"<name>": {"xml": "...", "principal": "S-1-...", "highest": true,
//                          "owner": "S-1-..." (who registered it; others may not read it),
//                          "state": "ready" | "running" | "disabled", "last_result": 267011,
//                          "sddl": "D:P(...)" (the access list, when one was given),
//                          "pid": 0, "start": 0}}}
// `run` starts the first Exec action of the XML (Command, Arguments) as a real process; the
// task runs while that process lives, and its exit code becomes the last result. A "running"
// state written by a test is a task that runs without a process of its own. Registering a
// highest-privilege task or an access list, reading another user's task and deleting a task
// whose access list gives the caller no full access take an elevated caller. Fault points:
// tasks.get, tasks.run, tasks.register_sddl (a registration with an access list), matched on
// "task".
#pragma once

#include <filesystem>
#include <memory>

#include "platform/processes.h"
#include "platform/task_scheduler.h"

namespace kestrovan::platform::sim {

class SimTaskScheduler final : public TaskScheduler {
 public:
  SimTaskScheduler(std::filesystem::path root, std::string user_sid);
  Outcome<ScheduledTask> get(std::string_view name) override;
  Outcome<> run(std::string_view name) override;
  Outcome<> register_task(std::string_view name,
                          std::string_view xml,
                          const std::optional<std::string>& sddl) override;
  Outcome<> remove(std::string_view name) override;

 private:
  const std::filesystem::path root_;
  const std::string user_sid_;
  const std::unique_ptr<Processes> real_;
};

}  // namespace kestrovan::platform::sim
