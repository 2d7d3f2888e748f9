// Task Scheduler on the simulated machine: tasks/tasks.json holds the root folder's tasks,
//   {"tasks": {"<name>": {"xml": "...", "principal": "S-1-...", "highest": true,
//                          "owner": "S-1-..." (who registered it; others may not read it),
//                          "state": "ready" | "running" | "disabled", "last_result": 267011,
//                          "pid": 0, "start": 0}}}
// `run` starts the first Exec action of the XML (Command, Arguments) as a real process; the
// task runs while that process lives, and its exit code becomes the last result. A "running"
// state written by a test is a task that runs without a process of its own.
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

 private:
  const std::filesystem::path root_;
  const std::string user_sid_;
  const std::unique_ptr<Processes> real_;
};

}  // namespace kestrovan::platform::sim
