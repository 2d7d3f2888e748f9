// The checks of the lock-screen side that the window scene runs before it shows anything: who
// the streamer runs as, whether the session is locked, whether a UAC prompt is up, whether a
// process is in an interactive session, and the byte length of a lock frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lock/lock_error.h"
#include "lock/lock_protocol.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/sessions.h"
#include "platform/tokens.h"

namespace kestrovan::lock {

template <class T>
using LockCheck = LockResult<T>;

inline constexpr std::string_view kUacNotSupported = "UAC is not supported by the lock service";
inline constexpr std::string_view kNotInteractive = "not an interactive session";

inline constexpr std::string_view kSessionNotLocked = "session is not locked";
inline constexpr std::string_view kInvalidSessionInformation = "invalid session information";
inline constexpr std::string_view kUnknownSessionLevel = "unknown session information level";
inline constexpr std::string_view kUnknownLockState = "unknown lock state";
inline constexpr std::string_view kNotWinlogon = "input desktop is not Winlogon";
inline constexpr std::string_view kInvalidDesktopName = "invalid desktop name";
inline constexpr std::string_view kPeerNotInstalledAgent = "peer is not the installed agent";
inline constexpr std::string_view kPeerExited = "peer exited";
inline constexpr std::string_view kInstalledAgentUnavailable = "installed agent unavailable";

inline constexpr std::string_view kLockServiceName = "KestrovanLock";
inline constexpr std::string_view kLockServiceNotRunning = "lock service is not running";
inline constexpr std::string_view kNotScmService = "pipe server is not the SCM service";
inline constexpr std::string_view kServiceNotLocalSystem = "service is not LocalSystem";
inline constexpr std::string_view kServiceRestarted = "service restarted during connection";

// The process id of the running lock service: "lock service is not running" unless it runs with
// a process.
LockCheck<uint32_t> query_lock_service_pid();
// The pipe's server is the running lock service, the installed program, LocalSystem, and was so
// before and after its checks: an open handle of its process.
LockCheck<std::unique_ptr<platform::Child>> check_pipe_server_is_service(platform::PipeConn& pipe);

inline constexpr std::string_view kCaptureRequiresSystem = "capture requires SYSTEM";
inline constexpr std::string_view kCaptureSessionChanged = "capture session changed";
inline constexpr std::string_view kCaptureConsoleChanged = "capture console changed";
inline constexpr std::string_view kCaptureThreadNotWinlogon = "capture thread is not Winlogon";
inline constexpr std::string_view kCaptureStationChanged = "capture station changed";

// Moves the calling thread onto the Winlogon desktop of the locked session (`for_input` adds
// the right injected input needs): the session must be locked, show no UAC prompt, and have
// Winlogon as its input desktop. The desktop handle, which the thread keeps while it works there.
LockCheck<std::unique_ptr<platform::DesktopHandle>> attach_to_winlogon_desktop(uint32_t session,
                                                                               bool for_input);
// The capture still runs where it must: as LocalSystem, in `session`, which is the interactive
// console session, locked without a UAC prompt, with Winlogon the input desktop (the cover mark
// passes through) and the calling thread on it, in WinSta0.
LockCheck<void> check_capture_context(uint32_t session);

inline constexpr std::string_view kPrivilegeUnavailable =
    "required service privilege is unavailable";

// Enables one privilege on this process's token for as long as the guard lives: "required
// service privilege is unavailable" when the token does not hold it.
LockCheck<std::unique_ptr<platform::PrivilegeGuard>> enable_service_privilege(
    std::string_view name);

// The rights a peer process is opened with: synchronize and limited query, and the
// duplicate-handle right when handles will be duplicated into it.
uint32_t peer_process_access(bool duplicate_into);
// Opens the process, not inheritable, with peer_process_access's rights; "invalid Windows handle"
// when the system answers no handle. (A process descriptor carries no rights here: the rights
// matter where handles do.)
LockCheck<std::unique_ptr<platform::Child>> open_peer_process(uint32_t pid, bool duplicate_into);
// Duplicates `handle` of this process into `target` with exactly `access`, not inheritable,
// `handle` left open: the copy, whose value() is the value valid in the target. On this build
// handles reach another process as descriptors carried by the handles message
// (send_lock_handles), so the copy is a new descriptor of this process to send, and the value
// the message carries is its own; the receiver's descriptor takes that value's place
// (read_lock_handles).
LockCheck<platform::OwnedHandle> duplicate_handle_into(int handle,
                                                       platform::Child& target,
                                                       uint32_t access);

// Whether the process's token is elevated.
LockCheck<bool> token_is_elevated(uint32_t pid);
// The installed program (the whole-PC install folder's agent) as its final path, the form paths
// are compared in (the system's form, links resolved); "installed agent unavailable" over the
// cause, which includes no program being installed there.
LockCheck<std::string> installed_agent_path();
// The process's image path in the same form.
LockCheck<std::string> peer_image_path(uint32_t pid);
// The process runs the installed program and has not exited: "peer is not the installed agent",
// "peer exited", "installed agent unavailable".
LockCheck<void> check_installed_agent_peer(uint32_t pid);
// "session is not locked" unless it is; then the UAC prompt check.
LockCheck<void> require_session_locked(uint32_t session);
// The label of a window station's or desktop's name: "winsta0", "default", "winlogon" (ASCII
// case ignored), "other", or "unavailable" when the name cannot be read.
std::string_view object_name_label(const LockCheck<std::string>& name);
// The input desktop, open, when it is Winlogon (any case). The Default desktop gives the cover
// mark (LockError::is_cover_desktop); any other name logs "lock desktop mismatch" and gives the
// plain "input desktop is not Winlogon"; a name that fills its buffer "invalid desktop name".
LockCheck<std::unique_ptr<platform::DesktopHandle>> check_input_desktop_winlogon(
    uint32_t extra_access);

// Whether the process's token user is LocalSystem.
LockCheck<bool> token_identity(uint32_t pid);
// Whether the session is locked: the extended session information must be whole (232 bytes,
// "invalid session information"), of level 1 ("unknown session information level") and name a
// lock state ("unknown lock state").
LockCheck<bool> session_lock_state(uint32_t session);
// Fails with "UAC is not supported by the lock service" while consent.exe (any ASCII case) runs
// in the session; a process whose session cannot be read gives the system's error.
LockCheck<void> uac_prompt_present(uint32_t session);
// The process's session; "not an interactive session" for session 0 and the invalid session id.
LockCheck<uint32_t> require_interactive_session(uint32_t pid);

// Whether a session id is one a user works in (neither 0 nor the invalid id).
bool is_interactive_session(uint32_t session);

}  // namespace kestrovan::lock
