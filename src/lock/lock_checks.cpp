#include "lock/lock_checks.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/program_file.h"
#include "lock/lock_refusal.h"
#include "platform/machine.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/tokens.h"

namespace kestrovan::lock {
namespace {

LockError os_error(std::string_view call, const platform::SysError& e) {
  return LockError::system(e).with_context(std::string(call));
}

// The units as text when they are valid UTF-16 (every surrogate paired); none otherwise.
std::optional<std::string> strict_utf8_of(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return utf16_to_utf8_lossy(units);
}

std::string_view station_label() {
  auto station = platform::sessions().window_station_name();
  if (!station)
    return "unavailable";
  return object_name_label(LockCheck<std::string>(std::move(*station)));
}

}  // namespace

bool is_interactive_session(uint32_t session) {
  return session != 0 && session != platform::win::kInvalidSessionId;
}

LockCheck<bool> token_identity(uint32_t pid) {
  auto facts = platform::tokens().facts(pid);
  if (!facts)
    return Err{os_error("OpenProcessToken", facts.error())};
  return facts->local_system;
}

LockCheck<bool> session_lock_state(uint32_t session) {
  auto info = platform::sessions().session_info_ex(session);
  if (!info)
    return Err{os_error("WTSQuerySessionInformationW", info.error())};
  if (info->buffer_bytes < platform::kSessionInfoExBytes)
    return lock_fail(kInvalidSessionInformation);
  if (info->level != 1)
    return lock_fail(kUnknownSessionLevel);
  switch (info->session_flags) {
    case platform::kSessionStateLock:
      return true;
    case platform::kSessionStateUnlock:
      return false;
    default:
      return lock_fail(kUnknownLockState);
  }
}

LockCheck<void> uac_prompt_present(uint32_t session) {
  auto& sessions = platform::sessions();
  for (const auto& p : platform::processes().list_processes()) {
    if (!ascii_iequal(p.name, "consent.exe"))
      continue;
    const auto in = sessions.session_of(p.pid);
    if (!in)
      return Err{os_error("ProcessIdToSessionId", in.error())};
    if (*in == session)
      return lock_fail(kUacNotSupported);
  }
  return {};
}

LockCheck<uint32_t> require_interactive_session(uint32_t pid) {
  auto session = platform::sessions().session_of(pid);
  if (!session)
    return Err{os_error("ProcessIdToSessionId", session.error())};
  if (!is_interactive_session(*session))
    return lock_fail(kNotInteractive);
  return *session;
}

LockCheck<uint32_t> query_lock_service_pid() {
  auto status = platform::service_manager().query(kLockServiceName);
  if (!status)
    return Err{os_error("QueryServiceStatusEx", status.error())};
  if (status->state != platform::win::kServiceRunning || status->pid == 0)
    return lock_fail(kLockServiceNotRunning);
  return status->pid;
}

LockCheck<std::unique_ptr<platform::Child>> check_pipe_server_is_service(platform::PipeConn& pipe) {
  auto expected = query_lock_service_pid();
  if (!expected)
    return Err{std::move(expected.error())};
  auto server = pipe.peer_pid();
  if (!server)
    return Err{os_error("GetNamedPipeServerProcessId", server.error())};
  if (*server != *expected)
    return lock_fail(kNotScmService);
  auto process = open_peer_process(*server, false);
  if (!process)
    return Err{std::move(process.error())};
  if (auto peer = check_installed_agent_peer(*server); !peer)
    return Err{std::move(peer.error())};
  auto system = token_identity(*server);
  if (!system)
    return Err{std::move(system.error())};
  if (!*system)
    return lock_fail(kServiceNotLocalSystem);
  auto again = query_lock_service_pid();
  if (!again)
    return Err{std::move(again.error())};
  if (*again != *server)
    return lock_fail(kServiceRestarted);
  return std::move(*process);
}

LockCheck<std::unique_ptr<platform::PrivilegeGuard>> enable_service_privilege(
    std::string_view name) {
  auto guard = platform::tokens().enable_privilege(name);
  if (!guard) {
    if (guard.error().code == platform::win::kNotAllAssigned)
      return lock_fail(kPrivilegeUnavailable);
    return Err{os_error("AdjustTokenPrivileges", guard.error())};
  }
  return std::move(*guard);
}

LockCheck<bool> token_is_elevated(uint32_t pid) {
  auto facts = platform::tokens().facts(pid);
  if (!facts)
    return Err{os_error("OpenProcessToken", facts.error())};
  return facts->elevation == platform::Elevation::Full;
}

LockCheck<std::string> installed_agent_path() {
  auto folder = core::program_files_install_dir();
  if (!folder) {
    LockError e(folder.error(), SystemCodeKind::None, 0);
    return Err{std::move(e).with_context(std::string(kInstalledAgentUnavailable))};
  }
  const auto program = *folder / core::kAgentFileName;
  auto final = platform::machine().final_path(program.string());
  if (!final)
    return Err{LockError::system(
                   {platform::win::kFileNotFound, "The system cannot find the file specified."})
                   .with_context("GetFinalPathNameByHandleW")
                   .with_context(std::string(kInstalledAgentUnavailable))};
  return std::move(*final);
}

LockCheck<std::string> peer_image_path(uint32_t pid) {
  auto path = platform::processes().image_path(pid);
  if (!path)
    return Err{LockError::system({platform::win::kInvalidParameter, "The parameter is incorrect."})
                   .with_context("QueryFullProcessImageNameW")};
  if (!is_valid_utf8(*path))
    return lock_fail("the image path is not valid text");
  auto final = platform::machine().final_path(*path);
  if (!final)
    return Err{LockError::system(
                   {platform::win::kFileNotFound, "The system cannot find the file specified."})
                   .with_context("GetFinalPathNameByHandleW")};
  return std::move(*final);
}

LockCheck<void> check_installed_agent_peer(uint32_t pid) {
  auto process = platform::processes().open(pid);
  if (!process)
    return Err{os_error("OpenProcess", process.error())};
  auto path = peer_image_path(pid);
  if (!path)
    return Err{std::move(path.error())};
  auto installed = installed_agent_path();
  if (!installed)
    return Err{std::move(installed.error())};
  if (path->size() != installed->size() || !ascii_iequal(*path, *installed))
    return lock_fail(kPeerNotInstalledAgent);
  auto running = (*process)->wait(std::chrono::milliseconds(0));
  if (!running)
    return Err{os_error("WaitForSingleObject", running.error())};
  if (running->has_value())
    return lock_fail(kPeerExited);
  return {};
}

uint32_t peer_process_access(bool duplicate_into) {
  constexpr uint32_t kSynchronize = 0x00100000;
  constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
  constexpr uint32_t kProcessDupHandle = 0x0040;
  return kSynchronize | kProcessQueryLimitedInformation | (duplicate_into ? kProcessDupHandle : 0);
}

LockCheck<std::unique_ptr<platform::Child>> open_peer_process(uint32_t pid, bool duplicate_into) {
  // A process descriptor carries no rights: peer_process_access is what the system grants.
  (void)duplicate_into;
  auto process = platform::processes().open(pid);
  if (!process)
    return Err{os_error("OpenProcess", process.error())};
  if (!*process)
    return lock_fail(kInvalidWindowsHandle);
  return std::move(*process);
}

LockCheck<platform::OwnedHandle> duplicate_handle_into(int handle,
                                                       platform::Child& target,
                                                       uint32_t access) {
  auto copy = platform::pipes().duplicate_into(handle, target, access);
  if (!copy)
    return Err{os_error("DuplicateHandle", copy.error())};
  return std::move(*copy);
}

LockCheck<void> require_session_locked(uint32_t session) {
  auto locked = session_lock_state(session);
  if (!locked)
    return Err{std::move(locked.error())};
  if (!*locked)
    return lock_fail(kSessionNotLocked);
  return uac_prompt_present(session);
}

std::string_view object_name_label(const LockCheck<std::string>& name) {
  if (!name)
    return "unavailable";
  for (std::string_view label : {"winsta0", "default", "winlogon"})
    if (ascii_iequal(*name, label))
      return label;
  return "other";
}

LockCheck<std::unique_ptr<platform::DesktopHandle>> check_input_desktop_winlogon(
    uint32_t extra_access) {
  constexpr uint32_t kDesktopWriteObjects = 0x0080;
  constexpr uint32_t kDesktopSwitch = 0x0100;
  auto desktop = platform::sessions().open_input_desktop(
      platform::win::kDesktopReadObjects | kDesktopWriteObjects | kDesktopSwitch | extra_access);
  if (!desktop)
    return Err{os_error("OpenInputDesktop", desktop.error())};
  auto units = (*desktop)->name_units();
  if (!units)
    return Err{os_error("GetUserObjectInformationW", units.error())};
  const auto nul = units->find(u'\0');
  if (nul == std::u16string::npos)
    return lock_fail(kInvalidDesktopName);
  auto name = strict_utf8_of(units->substr(0, nul));
  if (!name)
    return lock_fail(kInvalidDesktopName);
  if (ascii_iequal(*name, "default"))
    return Err{LockError::cover_desktop()};
  if (ascii_iequal(*name, "winlogon"))
    return std::move(*desktop);
  const LockCheck<std::string> thread = platform::sessions().thread_desktop();
  KLOG_WARN(kLockBrokerTarget, "lock desktop mismatch", {"input", object_name_label(*name)},
            {"station", station_label()}, {"thread", object_name_label(thread)});
  return lock_fail(kNotWinlogon);
}

LockCheck<std::unique_ptr<platform::DesktopHandle>> attach_to_winlogon_desktop(uint32_t session,
                                                                               bool for_input) {
  constexpr uint32_t kDesktopJournalPlayback = 0x0020;
  if (auto locked = require_session_locked(session); !locked)
    return Err{std::move(locked.error())};
  auto desktop = check_input_desktop_winlogon(for_input ? kDesktopJournalPlayback : 0);
  if (!desktop)
    return Err{std::move(desktop.error())};
  if (auto moved = platform::sessions().set_thread_desktop(**desktop); !moved)
    return Err{os_error("SetThreadDesktop", moved.error())};
  return std::move(*desktop);
}

LockCheck<void> check_capture_context(uint32_t session) {
  auto& sessions = platform::sessions();
  const uint32_t self = platform::processes().self();
  auto system = token_identity(self);
  if (!system)
    return Err{std::move(system.error())};
  if (!*system)
    return lock_fail(kCaptureRequiresSystem);
  auto own = require_interactive_session(self);
  if (!own)
    return Err{std::move(own.error())};
  if (*own != session)
    return lock_fail(kCaptureSessionChanged);
  if (sessions.console_session() != session)
    return lock_fail(kCaptureConsoleChanged);
  if (auto locked = require_session_locked(session); !locked)
    return locked;
  auto desktop = check_input_desktop_winlogon(0);
  if (!desktop)
    return Err{std::move(desktop.error())};
  if (object_name_label(LockCheck<std::string>(sessions.thread_desktop())) != "winlogon")
    return lock_fail(kCaptureThreadNotWinlogon);
  if (station_label() != "winsta0")
    return lock_fail(kCaptureStationChanged);
  return {};
}

}  // namespace kestrovan::lock
