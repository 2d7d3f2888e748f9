// The jobs family: a job object groups an app's processes so that they can be listed and ended
// together. Processes a member starts are members too, unless they break away (when the job
// lets them). Closing the last handle ends the members only with kill-on-close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

struct JobLimits {
  bool breakaway_ok = false;   // JOB_OBJECT_LIMIT_BREAKAWAY_OK
  bool kill_on_close = false;  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
  // JOB_OBJECT_LIMIT_ACTIVE_PROCESS with this many processes; 0 for no limit. Recorded, not
  // enforced, where processes are plain process groups.
  uint32_t active_limit = 0;
};

// At most this many ids answer a listing (the buffer the program gives the query).
inline constexpr size_t kMaxJobMembers = 1024;

// An owned job handle; thread-safe.
class Job {
 public:
  virtual ~Job() = default;
  // AssignProcessToJobObject; 5 when the process may not be put in this job, 87 when it is
  // gone.
  virtual Outcome<> assign(uint32_t pid) = 0;
  // JobObjectBasicProcessIdList: the live members, in the order the system lists them, at most
  // kMaxJobMembers.
  virtual Outcome<std::vector<uint32_t>> members() = 0;
  // TerminateJobObject: ends every member with `code`, which their handles' waits read.
  virtual Outcome<> terminate(int32_t code) = 0;
  // The limits the job was created with.
  virtual JobLimits limits() const { return {}; }
};

class Jobs {
 public:
  virtual ~Jobs() = default;
  // CreateJobObject with the limits set (SetInformationJobObject).
  virtual Outcome<std::unique_ptr<Job>> create(const JobLimits& limits) = 0;
};

// The Linux counterpart: a job is the process group of its first member (a child spawned with
// new_process_group leads one); members are the live processes of that group.
std::unique_ptr<Jobs> make_linux_jobs();

}  // namespace kestrovan::platform
