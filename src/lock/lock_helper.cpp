#include "lock/lock_helper.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/check.h"
#include "base/log.h"
#include "core/logging.h"
#include "core/program_file.h"
#include "lock/lock_capture.h"
#include "lock/lock_checks.h"
#include "lock/lock_frame_publisher.h"
#include "lock/lock_input_reader.h"
#include "lock/lock_panic.h"
#include "lock/lock_pipes.h"
#include "lock/lock_refusal.h"
#include "platform/machine.h"
#include "platform/services.h"

namespace kestrovan::lock {
namespace {

// What the helper holds, released in reverse order of acquisition.
struct HelperState {
  std::string stage = "helper_identity";
  LockPipe helper_pipe;
  std::unique_ptr<platform::Child> service_process;
  std::optional<LockPipeEnds> ends;
  std::unique_ptr<platform::DesktopHandle> desktop;
  std::optional<LockCapture> capture;

  ~HelperState() {
    capture.reset();
    desktop.reset();
    ends.reset();
    service_process.reset();
    helper_pipe.reset();
  }
};

LockResult<void> check_helper_identity(std::string_view pipe_name,
                                       uint32_t session,
                                       uint32_t broker_pid) {
  if (!helper_pipe_name_acceptable(pipe_name))
    return lock_fail(kInvalidHelperPipe);
  const uint32_t self = platform::processes().self();
  auto system = token_identity(self);
  if (!system)
    return Err{std::move(system.error())};
  if (!*system)
    return lock_fail(kHelperRequiresLocalSystem);
  auto own_session = platform::sessions().session_of(self);
  if (!own_session)
    return lock_fail(own_session.error());
  if (!is_interactive_session(*own_session))
    return lock_fail(kNotInteractive);
  if (*own_session != session)
    return lock_fail(kHelperSessionMismatch);
  if (auto installed = check_installed_agent_peer(self); !installed)
    return installed;
  auto service = query_lock_service_pid();
  if (!service)
    return Err{std::move(service.error())};
  if (*service != broker_pid)
    return lock_fail(kHelperBrokerMismatch);
  return {};
}

LockResult<void> run_helper_steps(HelperState& state,
                                  std::string_view pipe_name,
                                  uint32_t session,
                                  uint32_t broker_pid) {
  state.stage = "helper_identity";
  if (auto identity = check_helper_identity(pipe_name, session, broker_pid); !identity)
    return identity;

  state.stage = "broker_connect";
  auto pipe = open_lock_pipe(pipe_name, kHelperOpenWait);
  if (!pipe)
    return Err{std::move(pipe.error())};
  state.helper_pipe = std::move(*pipe);

  state.stage = "broker_identity";
  auto service = check_pipe_server_is_service(*state.helper_pipe);
  if (!service)
    return Err{std::move(service.error())};
  state.service_process = std::move(*service);

  state.stage = "helper_handles";
  auto ends = read_lock_handles(*state.helper_pipe);
  if (!ends)
    return Err{std::move(ends.error())};
  state.ends = std::move(*ends);

  state.stage = "helper_dpi";
  auto& machine = platform::machine();
  if (!machine.set_dpi_awareness(platform::DpiAwareness::PerMonitorV2) &&
      !machine.set_dpi_awareness(platform::DpiAwareness::PerMonitor))
    return lock_fail(kHelperRequiresDpi);

  state.stage = "winlogon_attach";
  auto desktop = attach_to_winlogon_desktop(session, false);
  if (!desktop)
    return Err{std::move(desktop.error())};
  state.desktop = std::move(*desktop);

  state.stage = "dxgi_initialize";
  auto capture = open_lock_capture(session);
  if (!capture) {
    report_lock_refusal(state.stage, capture.error());
    return Err{std::move(capture.error())};
  }
  state.capture = std::move(*capture);

  state.stage = "ready";
  const uint8_t ready = kReadyByte;
  if (auto written = write_lock_pipe(*state.helper_pipe, std::span<const uint8_t>(&ready, 1));
      !written)
    return written;

  state.stage = "capture_loop";
  // Shared with the input reader, which is not joined and may outlive this function.
  auto secure_input_enabled = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([session, input = std::move(state.ends->input), secure_input_enabled]() mutable {
      lock_input_reader(session, std::move(input), *secure_input_enabled);
    }).detach();
  } catch (const std::system_error&) {
    CHECK(false && "the input reader thread could not start");
  }
  auto watch = spawn_lock_frame_write_watch(kFrameWriteLimit, kFrameWritePoll);
  if (!watch)
    return Err{std::move(watch.error())};
  LockError ended = publish_lock_frames(std::move(state.ends->frame), state.stage, session,
                                        *secure_input_enabled, state.capture, *watch);
  // The input reader ends the process on its own; the frame publisher's end is the helper's.
  return Err{std::move(ended)};
}

}  // namespace

LockError lock_helper_main(std::string_view pipe_name, uint32_t session, uint32_t broker_pid) {
  // Before logging exists: failures are returned without a report.
  const uint32_t self = platform::processes().self();
  auto system = token_identity(self);
  if (!system)
    return std::move(system.error());
  if (!*system)
    return LockError::text(kHelperRequiresLocalSystem);
  if (auto installed = check_installed_agent_peer(self); !installed)
    return std::move(installed.error());
  auto folder = core::program_files_install_dir();
  if (!folder)
    return LockError(std::move(folder.error()), SystemCodeKind::None, 0);
  core::service_log_filter_init(*folder / kLockHelperLogFile);
  install_lock_panic_hook("helper");
  KLOG_INFO(kLockBrokerTarget, "lock helper diagnostic logging initialized");

  auto state = std::make_unique<HelperState>();
  auto ran = run_helper_steps(*state, pipe_name, session, broker_pid);
  LockError error = ran ? LockError::text("lock helper ended") : std::move(ran.error());
  const std::string stage = state->stage;
  state.reset();  // released before the report
  report_lock_refusal(stage, error);
  return error;
}

}  // namespace kestrovan::lock
