// Jobs as process groups. A child spawned with new_process_group leads a group of its own, and
// what it starts stays in that group unless it makes a session of its own (a breakaway). A job
// adopts the group of the first process assigned to it; a later process joins that group while
// it may still be moved (setpgid refuses a child that has already run its program, which is
// answered as access denied, as Windows answers a process that may not join). Kill-on-close
// ends the group when the job is destroyed.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <map>

#include "platform/jobs.h"
#include "platform/linux/exec_args_linux.h"

namespace kestrovan::platform {

namespace linux_impl {
namespace {
std::mutex g_job_codes_mutex;
std::map<pid_t, int32_t> g_job_codes;  // guarded by g_job_codes_mutex
}  // namespace

void record_job_exit_code(pid_t pid, int32_t code) {
  std::lock_guard lock(g_job_codes_mutex);
  g_job_codes[pid] = code;
}

std::optional<int32_t> take_job_exit_code(pid_t pid) {
  std::lock_guard lock(g_job_codes_mutex);
  const auto it = g_job_codes.find(pid);
  if (it == g_job_codes.end())
    return std::nullopt;
  const int32_t code = it->second;
  g_job_codes.erase(it);
  return code;
}
}  // namespace linux_impl

namespace {

// The process group of a process from /proc/<pid>/stat (field 5); none when it is gone.
std::optional<pid_t> group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text, '\0');
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  long group = 0;
  if (!(rest >> state >> parent >> group))
    return std::nullopt;
  if (state == "Z" || state == "X")
    return std::nullopt;  // ended, not yet collected: no longer a member
  return static_cast<pid_t>(group);
}

class LinuxJob final : public Job {
 public:
  explicit LinuxJob(JobLimits limits) : limits_(limits) {}
  ~LinuxJob() override {
    if (limits_.kill_on_close)
      (void)terminate(1);
  }

  Outcome<> assign(uint32_t pid) override {
    std::lock_guard lock(mutex_);
    const auto p = static_cast<pid_t>(pid);
    const auto group = group_of(p);
    if (!group)
      return sys_error(87, "The parameter is incorrect.");
    if (group_ == 0) {
      if (*group != p)
        return sys_error(win::kAccessDenied, "Access is denied.");
      group_ = p;
      return Ok{};
    }
    if (*group == group_)
      return Ok{};
    if (::setpgid(p, group_) != 0)
      return sys_error(win::kAccessDenied, "Access is denied.");
    return Ok{};
  }

  Outcome<std::vector<uint32_t>> members() override {
    pid_t group = 0;
    {
      std::lock_guard lock(mutex_);
      group = group_;
    }
    std::vector<uint32_t> out;
    if (group == 0)
      return out;
    DIR* dir = opendir("/proc");
    if (!dir)
      return Err<SysError>{sys_error_from_errno(errno)};
    while (const dirent* entry = readdir(dir)) {
      uint32_t pid = 0;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      auto [ptr, ec] = std::from_chars(entry->d_name, end, pid);
      if (ec != std::errc() || ptr != end)
        continue;
      if (group_of(static_cast<pid_t>(pid)) == group && out.size() < kMaxJobMembers)
        out.push_back(pid);
    }
    closedir(dir);
    return out;
  }

  JobLimits limits() const override { return limits_; }

  Outcome<> terminate(int32_t code) override {
    pid_t group = 0;
    {
      std::lock_guard lock(mutex_);
      group = group_;
    }
    if (group == 0)
      return Ok{};
    // The members' handles in this process read the job's code, not the signal's.
    if (auto members = this->members())
      for (const uint32_t pid : *members)
        linux_impl::record_job_exit_code(static_cast<pid_t>(pid), code);
    if (::kill(-group, SIGKILL) != 0 && errno != ESRCH)
      return Err<SysError>{sys_error_from_errno(errno)};
    return Ok{};
  }

 private:
  const JobLimits limits_;
  std::mutex mutex_;
  pid_t group_ = 0;  // guarded by mutex_; 0 until the first process is assigned
};

class LinuxJobs final : public Jobs {
 public:
  Outcome<std::unique_ptr<Job>> create(const JobLimits& limits) override {
    return std::unique_ptr<Job>(std::make_unique<LinuxJob>(limits));
  }
};

}  // namespace

std::unique_ptr<Jobs> make_linux_jobs() {
  return std::make_unique<LinuxJobs>();
}

}  // namespace kestrovan::platform
