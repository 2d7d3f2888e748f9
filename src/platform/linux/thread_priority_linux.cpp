// Thread priority on Linux: SCHED_IDLE, below every nice level. The policy belongs to the thread
// (sched_setscheduler with 0 names the caller); threads it creates later inherit it.
#include <sched.h>

#include <cerrno>

#include "platform/thread_priority.h"

namespace kestrovan::platform {

Outcome<> lower_current_thread_to_idle() {
  sched_param param{};
  param.sched_priority = 0;
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0)
    return Err{sys_error_from_errno(errno)};
  return Ok{};
}

bool current_thread_is_idle() {
  return sched_getscheduler(0) == SCHED_IDLE;
}

}  // namespace kestrovan::platform
