#include "platform/task_scheduler.h"

#include <mutex>

#include "base/check.h"

namespace kestrovan::platform {
namespace {

std::mutex slot_mutex;
std::unique_ptr<TaskScheduler> slot;  // guarded by slot_mutex

}  // namespace

TaskScheduler& task_scheduler() {
  std::lock_guard lock(slot_mutex);
  CHECK(slot);
  return *slot;
}

void install_task_scheduler(std::unique_ptr<TaskScheduler> scheduler) {
  std::lock_guard lock(slot_mutex);
  slot = std::move(scheduler);
}

}  // namespace kestrovan::platform
