#include "lock/lock_service.h"

#include <array>
#include <optional>
#include <utility>

#include "base/log.h"
#include "core/logging.h"
#include "core/program_file.h"
#include "lock/lock_checks.h"
#include "lock/lock_panic.h"
#include "lock/lock_refusal.h"
#include "platform/services.h"

namespace kestrovan::lock {
namespace {

constexpr std::chrono::seconds kHelloWait{2};
constexpr std::chrono::seconds kHelperConnectWait{1};
constexpr std::chrono::seconds kHelperReadyWait{3};
constexpr std::array<std::string_view, 3> kServicePrivileges = {
    "SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"};

void sleep_step() {
  platform::clock().sleep_for(kLockPollStep);
}

bool deadline_passed(platform::SteadyTime deadline) {
  return platform::clock().steady_now() >= deadline;
}

// Everything one request holds, released in the order the service gives it up: the data pipe
// ends, the helper, the helper pipe, the client process.
struct LockRequest {
  std::unique_ptr<platform::Child> client_process;
  std::unique_ptr<platform::PipeServer> helper_pipe;
  LockPipe helper_conn;
  std::optional<LockHelperProcess> helper;
  std::optional<platform::DataPipe> frame_pipe;
  std::optional<platform::DataPipe> input_pipe;

  void release() {
    frame_pipe.reset();
    input_pipe.reset();
    if (helper) {
      reap_lock_helper(std::move(*helper));
      helper.reset();
    }
    helper_conn.reset();
    helper_pipe.reset();
    client_process.reset();
  }
  ~LockRequest() { release(); }
};

// The ready byte (step "helper_ready").
LockResult<void> await_helper_ready(LockRequest& request,
                                    platform::PipeConn& client_pipe,
                                    LockServiceSignals& signals) {
  const auto deadline = platform::clock().steady_now() + kHelperReadyWait;
  for (;;) {
    auto waiting = pipe_bytes_available(*request.helper_conn);
    if (!waiting)
      return Err{std::move(waiting.error())};
    if (*waiting > 0) {
      uint8_t ready = 0;
      if (auto read =
              read_lock_pipe_exact(*request.helper_conn, std::span<uint8_t>(&ready, 1), deadline);
          !read)
        return read;
      return check_ready_byte(ready);
    }
    if (!lock_client_still_attached(client_pipe, *request.client_process))
      return lock_fail(kLockClientDisconnected);
    if (signals.service_stopping.load() || request.helper->process->exited())
      return lock_fail(kHelperStartupCancelled);
    if (deadline_passed(deadline))
      return lock_fail(kHelperReadyTimedOut);
    sleep_step();
  }
}

// Duplicates the two ends for `target` and writes its handles message; the service's copies
// are closed once written, so a failed write leaves nothing behind.
LockResult<void> hand_over_ends(platform::PipeConn& pipe,
                                platform::Child& target,
                                int frame_end,
                                uint32_t frame_access,
                                int input_end,
                                uint32_t input_access) {
  auto frame = duplicate_handle_into(frame_end, target, frame_access);
  if (!frame)
    return Err{std::move(frame.error())};
  auto input = duplicate_handle_into(input_end, target, input_access);
  if (!input)
    return Err{std::move(input.error())};
  return send_lock_handles(pipe, frame->get(), input->get());
}

// One step of a request: its stage and what it does; a failure is the request's refusal.
using Stage = std::string_view;

LockResult<void> run_request(LockRequest& request,
                             platform::PipeConn& client_pipe,
                             LockServiceSignals& signals,
                             Stage& stage) {
  stage = "client_pid";
  auto client_pid = client_pipe.peer_pid();
  if (!client_pid)
    return lock_fail(client_pid.error());

  stage = "client_process";
  auto process = open_peer_process(*client_pid, true);
  if (!process)
    return Err{std::move(process.error())};
  request.client_process = std::move(*process);

  stage = "client_image";
  if (auto image = check_installed_agent_peer(*client_pid); !image)
    return image;

  stage = "client_elevation";
  auto elevated = token_is_elevated(*client_pid);
  if (!elevated)
    return Err{std::move(elevated.error())};
  if (!*elevated)
    return lock_fail(kClientNotElevated);

  stage = "client_session";
  auto session = require_interactive_session(*client_pid);
  if (!session)
    return Err{std::move(session.error())};

  stage = "uac_guard";
  if (auto uac = uac_prompt_present(*session); !uac)
    return uac;

  stage = "lock_authorization";
  auto locked = session_lock_state(*session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!is_interactive_session(*session) || !*locked)
    return lock_fail(kLockAuthorizationRefused);

  stage = "protocol";
  std::array<uint8_t, kHelloBytes> hello{};
  if (auto read =
          read_lock_pipe_exact(client_pipe, hello, platform::clock().steady_now() + kHelloWait);
      !read)
    return read;
  if (auto checked = check_lock_hello(hello); !checked)
    return checked;

  const uint64_t epoch_at_start = signals.session_epoch.load();

  stage = "bootstrap_pipe";
  auto pipe_name = new_helper_pipe_name();
  if (!pipe_name)
    return Err{std::move(pipe_name.error())};
  auto helper_pipe = create_lock_pipe(*pipe_name, true);
  if (!helper_pipe)
    return Err{std::move(helper_pipe.error())};
  request.helper_pipe = std::move(*helper_pipe);

  stage = "helper_spawn";
  auto helper = spawn_lock_helper(signals, *session, *pipe_name, epoch_at_start);
  if (!helper)
    return Err{std::move(helper.error())};
  request.helper = std::move(*helper);

  stage = "helper_connect";
  auto conn = await_helper_connection(*request.helper_pipe,
                                      platform::clock().steady_now() + kHelperConnectWait,
                                      client_pipe, *request.client_process, signals);
  if (!conn)
    return Err{std::move(conn.error())};
  request.helper_conn = std::move(*conn);

  stage = "helper_identity";
  auto helper_pid = request.helper_conn->peer_pid();
  if (!helper_pid)
    return lock_fail(helper_pid.error());
  if (*helper_pid != request.helper->process->pid())
    return lock_fail(kUnexpectedHelperPeer);
  if (auto still = require_session_locked(*session); !still)
    return still;

  stage = "data_handles";
  auto frame_pipe = create_lock_data_pipe();
  if (!frame_pipe)
    return Err{std::move(frame_pipe.error())};
  request.frame_pipe = std::move(*frame_pipe);
  auto input_pipe = create_lock_data_pipe();
  if (!input_pipe)
    return Err{std::move(input_pipe.error())};
  request.input_pipe = std::move(*input_pipe);
  auto helper_process = open_peer_process(*helper_pid, true);
  if (!helper_process)
    return Err{std::move(helper_process.error())};
  if (auto handed =
          hand_over_ends(*request.helper_conn, **helper_process, request.frame_pipe->write.get(),
                         kPipeWriteAccess, request.input_pipe->read.get(), kPipeReadAccess);
      !handed)
    return handed;

  stage = "helper_ready";
  if (auto ready = await_helper_ready(request, client_pipe, signals); !ready)
    return ready;

  stage = "startup_guard";
  if (signals.session_epoch.load() != epoch_at_start)
    return lock_fail(kSessionChangedDuringStartup);
  if (auto still = require_session_locked(*session); !still)
    return still;

  stage = "client_handles";
  if (auto handed =
          hand_over_ends(client_pipe, *request.client_process, request.frame_pipe->read.get(),
                         kPipeReadAccess, request.input_pipe->write.get(), kPipeWriteAccess);
      !handed)
    return handed;

  // The service's own four ends.
  request.frame_pipe.reset();
  request.input_pipe.reset();

  // The lease.
  while (!signals.service_stopping.load() && signals.session_epoch.load() == epoch_at_start &&
         lock_client_still_attached(client_pipe, *request.client_process) &&
         !request.helper->process->exited())
    sleep_step();
  KLOG_INFO(kLockBrokerTarget, "lock client lease released", {"reason", "lease_ended"});
  return {};
}

}  // namespace

LockServiceSignals& lock_service_signals() {
  static LockServiceSignals signals;
  return signals;
}

void lock_service_control_handler(uint32_t control, uint32_t, LockServiceSignals& signals) {
  if (control == platform::win::kServiceControlStop ||
      control == platform::win::kServiceControlShutdown)
    signals.service_stopping.store(true);
  else if (control == platform::win::kServiceControlSessionChange)
    signals.session_epoch.fetch_add(1);
}

platform::ServiceReport lock_service_report(uint32_t state) {
  platform::ServiceReport report;
  report.service_type = platform::win::kServiceOwnProcess;
  report.state = state;
  report.controls_accepted = state == platform::win::kServiceRunning
                                 ? platform::win::kServiceAcceptStop |
                                       platform::win::kServiceAcceptShutdown |
                                       platform::win::kServiceAcceptSessionChange
                                 : 0;
  report.wait_hint_ms = state == platform::win::kServiceStopPending ? 2000 : 0;
  return report;
}

platform::Outcome<> set_lock_service_status(platform::ServiceStatusHandle& handle, uint32_t state) {
  return handle.report(lock_service_report(state));
}

bool lock_client_still_attached(platform::PipeConn& client_pipe, platform::Child& client_process) {
  auto ended = client_process.wait(std::chrono::milliseconds(0));
  if (!ended || ended->has_value())
    return false;
  auto waiting = client_pipe.available();
  return waiting && *waiting == 0;
}

LockResult<LockPipe> await_helper_connection(platform::PipeServer& helper_pipe,
                                             platform::SteadyTime deadline,
                                             platform::PipeConn& client_pipe,
                                             platform::Child& client_process,
                                             LockServiceSignals& signals) {
  if (signals.service_stopping.load())
    return lock_fail(kServiceStopping);
  for (;;) {
    if (!lock_client_still_attached(client_pipe, client_process))
      return lock_fail(kLockClientDisconnected);
    if (deadline_passed(deadline))
      return lock_fail(kHelperConnectionTimedOut);
    auto conn = helper_pipe.accept(platform::clock().steady_now());
    if (conn) {
      auto peer = (*conn)->peer_pid();
      if (peer && *peer != 0)
        return std::move(*conn);
    } else if (conn.error().code != platform::win::kTimeout) {
      return lock_fail(conn.error());
    }
    if (signals.service_stopping.load())
      return lock_fail(kServiceStopping);
    sleep_step();
  }
}

LockResult<platform::DataPipe> create_lock_data_pipe() {
  auto pair = platform::pipes().anonymous_pair();
  if (!pair)
    return lock_fail(pair.error());
  if (!pair->read.valid() || !pair->write.valid())
    return lock_fail(kInvalidWindowsHandle);
  return std::move(*pair);
}

void serve_lock_request(platform::PipeConn& client_pipe, LockServiceSignals& signals) {
  LockRequest request;
  Stage stage = "client_pid";
  auto served = run_request(request, client_pipe, signals, stage);
  request.release();
  if (!served)
    report_lock_refusal(stage, served.error());
}

namespace {

struct ServiceRun {
  std::vector<std::unique_ptr<platform::PrivilegeGuard>> privileges;
  std::unique_ptr<platform::PipeServer> client_pipe;
  void release() {
    client_pipe.reset();
    while (!privileges.empty())
      privileges.pop_back();  // last enabled first
  }
};

LockResult<void> start_service(ServiceRun& run, platform::ServiceStatusHandle& status) {
  const uint32_t self = platform::processes().self();
  auto system = token_identity(self);
  if (!system)
    return Err{std::move(system.error())};
  if (!*system)
    return lock_fail(kServiceRequiresLocalSystem);
  if (auto installed = check_installed_agent_peer(self); !installed)
    return installed;
  auto folder = core::program_files_install_dir();
  if (!folder)
    return Err{LockError(std::move(folder.error()), SystemCodeKind::None, 0)};
  core::service_log_filter_init(*folder / kLockServiceLogFile);
  install_lock_panic_hook("service");
  for (const std::string_view name : kServicePrivileges) {
    auto guard = enable_service_privilege(name);
    if (!guard)
      return Err{std::move(guard.error())};
    run.privileges.push_back(std::move(*guard));
  }
  auto pipe = create_lock_pipe(kClientPipeName, false);
  if (!pipe)
    return Err{std::move(pipe.error())};
  run.client_pipe = std::move(*pipe);
  if (auto reported = set_lock_service_status(status, platform::win::kServiceRunning); !reported)
    return lock_fail(reported.error());
  return {};
}

void report_start_failure(ServiceRun& run,
                          platform::ServiceStatusHandle& status,
                          const LockError& error) {
  run.release();
  report_lock_refusal("service_start_or_run", error);
  auto report = lock_service_report(platform::win::kServiceStopped);
  report.exit_code = platform::win::kServiceSpecificError;
  report.specific_code = 1;
  (void)status.report(report);
}

}  // namespace

void lock_service_main() {
  auto& signals = lock_service_signals();
  auto registered = platform::service_manager().register_control_handler(
      kLockServiceName, [&signals](uint32_t control, uint32_t event) {
        lock_service_control_handler(control, event, signals);
      });
  if (!registered)
    return;
  platform::ServiceStatusHandle& status = **registered;
  ServiceRun run;
  if (auto started = start_service(run, status); !started) {
    report_start_failure(run, status, started.error());
    return;
  }

  while (!signals.service_stopping.load()) {
    auto conn = run.client_pipe->accept(platform::clock().steady_now());
    if (!conn) {
      if (conn.error().code == platform::win::kTimeout) {
        sleep_step();
        continue;
      }
      if (!signals.service_stopping.load())
        report_lock_refusal("listener_accept", LockError::system(conn.error()));
      break;
    }
    // A client that came and went is no request.
    auto waiting = (*conn)->available();
    auto peer = (*conn)->peer_pid();
    if ((!waiting && waiting.error().code == platform::win::kBrokenPipe) || !peer || *peer == 0) {
      conn->reset();
      sleep_step();
      continue;
    }
    serve_lock_request(**conn, signals);
    conn->reset();  // disconnects the client
  }

  if (auto pending = set_lock_service_status(status, platform::win::kServiceStopPending);
      !pending) {
    report_start_failure(run, status, LockError::system(pending.error()));
    return;
  }
  run.release();
  (void)set_lock_service_status(status, platform::win::kServiceStopped);
}

void run_lock_service() {
  auto ran = platform::service_manager().run_service(kLockServiceName, &lock_service_main);
  if (!ran)
    throw Error(LockError::system(ran.error()));
}

}  // namespace kestrovan::lock
