#include "lock/lock_helper_process.h"

#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "lock/lock_checks.h"
#include "lock/lock_refusal.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace kestrovan::lock {
namespace {

constexpr std::chrono::milliseconds kHelperPollStep{20};

void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

void log_cancellation(std::string_view reason) {
  KLOG_INFO(kLockBrokerTarget, "lock helper cancellation requested",
            {"reason", std::string(reason)});
}

// The reason the watch cancels the helper now; none while it may go on.
std::optional<std::string_view> watch_cancel_reason(LockServiceSignals& signals,
                                                    uint64_t epoch_at_start,
                                                    uint32_t session) {
  if (signals.service_stopping.load())
    return "service_stop";
  if (signals.session_epoch.load() != epoch_at_start)
    return "session_epoch_changed";
  std::optional<LockError> refused;
  auto locked = session_lock_state(session);
  if (!locked) {
    refused = locked.error();
  } else if (*locked) {
    auto uac = uac_prompt_present(session);
    if (uac)
      return std::nullopt;
    refused = uac.error();
  } else {
    refused = LockError::text(kSessionNotLocked);
  }
  report_lock_refusal("helper_watch_guard", *refused);
  return "guard_refused";
}

}  // namespace

platform::Outcome<std::optional<int32_t>> SharedLockProcess::wait(
    std::chrono::milliseconds timeout) {
  const auto deadline = platform::clock().steady_now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (code_)
        return code_;
      auto ended = child_->wait(std::chrono::milliseconds(0));
      if (!ended)
        return Err{ended.error()};
      if (*ended) {
        code_ = *ended;
        return code_;
      }
    }
    const auto now = platform::clock().steady_now();
    if (now >= deadline)
      return std::optional<int32_t>();
    platform::clock().sleep_for(std::min<platform::SteadyTime::duration>(
        deadline - now,
        std::chrono::duration_cast<platform::SteadyTime::duration>(kHelperPollStep)));
  }
}

bool SharedLockProcess::exited() {
  auto ended = wait(std::chrono::milliseconds(0));
  return !ended || ended->has_value();
}

std::string lock_helper_command_line(std::string_view program,
                                     std::string_view pipe_name,
                                     uint32_t session,
                                     uint32_t broker_pid) {
  return "\"" + std::string(program) + "\" lock-helper --pipe " + std::string(pipe_name) +
         " --session " + std::to_string(session) + " --broker-pid " + std::to_string(broker_pid);
}

void observe_lock_helper_exit(SharedLockProcess& process,
                              std::atomic<bool>& exit_seen,
                              bool cancelled) {
  auto ended = process.wait(std::chrono::milliseconds(0));
  if (ended && !ended->has_value()) {
    KLOG_WARN(kLockBrokerTarget, "lock helper exit not yet observed", {"cancelled", cancelled});
    return;
  }
  if (!ended) {
    report_lock_refusal("helper_exit_code", LockError::system(ended.error()));
    return;
  }
  if (exit_seen.exchange(true))
    return;
  KLOG_INFO(kLockBrokerTarget, "lock helper process exited", {"exit_code", **ended},
            {"cancelled", cancelled});
}

void lock_watch_thread(LockHelperProcess helper,
                       uint64_t epoch_at_start,
                       uint32_t session,
                       LockServiceSignals& signals) {
  for (;;) {
    if (helper.watch_stop->load())
      break;
    if (helper.process->exited())
      break;
    const auto reason = watch_cancel_reason(signals, epoch_at_start, session);
    if (!reason) {
      platform::clock().sleep_for(kHelperPollStep);
      continue;
    }
    log_cancellation(*reason);
    (void)helper.job->terminate(0);
    (void)helper.process->wait(kHelperExitWait);
    observe_lock_helper_exit(*helper.process, *helper.exit_seen, true);
    break;
  }
  if (!helper.watch_stop->load())
    observe_lock_helper_exit(*helper.process, *helper.exit_seen, false);
}

void reap_lock_helper(LockHelperProcess helper) {
  helper.watch_stop->store(true);
  if (!helper.process->exited()) {
    log_cancellation("lease_drop");
    (void)helper.job->terminate(0);
    try {
      std::thread([process = helper.process, exit_seen = helper.exit_seen] {
        name_this_thread("lock-helper-reap");
        (void)process->wait(kHelperExitWait);
        observe_lock_helper_exit(*process, *exit_seen, true);
      }).detach();
    } catch (const std::system_error&) {
      KLOG_WARN(kLockBrokerTarget, "lock helper exit observer unavailable");
    }
  } else {
    observe_lock_helper_exit(*helper.process, *helper.exit_seen, false);
  }
  // The request's references go here; the job's last one kills what is left in it.
}

LockResult<LockHelperProcess> spawn_lock_helper(LockServiceSignals& signals,
                                                uint32_t session,
                                                std::string_view pipe_name,
                                                uint64_t epoch_at_start) {
  // One process at most (recorded), killed when the job's last handle goes.
  auto job =
      platform::jobs().create({.breakaway_ok = false, .kill_on_close = true, .active_limit = 1});
  if (!job)
    return lock_fail(job.error());
  std::shared_ptr<platform::Job> shared_job = std::move(*job);

  auto program = installed_agent_path();
  if (!program)
    return Err{std::move(program.error())};
  if (!is_valid_utf8(*program) || program->find('"') != std::string::npos)
    return lock_fail(kInvalidInstalledPath);

  platform::SpawnRequest request;
  request.application = *program;
  request.command_line =
      lock_helper_command_line(*program, pipe_name, session, platform::processes().self());
  request.cwd = program->substr(0, program->find_last_of("\\/"));
  request.std_handles = platform::StdHandles::Null;
  request.no_window = true;
  request.suspended = true;
  request.new_process_group = true;
  request.die_with_parent = true;
  request.identity = platform::SpawnRequest::Identity{session, std::string(kLockHelperDesktop)};
  auto child = platform::processes().spawn(request);
  if (!child)
    return lock_fail(child.error());
  if (auto assigned = shared_job->assign((*child)->pid()); !assigned) {
    (void)(*child)->terminate(1);
    return lock_fail(assigned.error());
  }
  if (auto resumed = (*child)->resume(); !resumed)
    return lock_fail(kCouldNotStartHelper);  // the held process dies with its job

  LockHelperProcess helper{shared_job, std::make_shared<SharedLockProcess>(std::move(*child)),
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false)};
  try {
    std::thread([helper, epoch_at_start, session, &signals] {
      name_this_thread("lock-watch");
      lock_watch_thread(helper, epoch_at_start, session, signals);
    }).detach();
  } catch (const std::system_error& e) {
    reap_lock_helper(helper);
    return lock_fail(e.what());
  }
  return helper;
}

}  // namespace kestrovan::lock
