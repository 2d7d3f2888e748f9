// The checks of the lock-screen side that the window scene runs before it shows anything: who
// the streamer runs as, whether the session is locked, whether a UAC prompt is up, whether a
// process is in an interactive session, and the byte length of a lock frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lock/lock_error.h"
#include "lock/lock_protocol.h"

namespace kestrovan::lock {

template <class T>
using LockCheck = LockResult<T>;

inline constexpr std::string_view kUacNotSupported = "UAC is not supported by the lock service";
inline constexpr std::string_view kNotInteractive = "not an interactive session";

// Whether the process's token user is LocalSystem.
LockCheck<bool> token_identity(uint32_t pid);
// Whether the session is locked.
LockCheck<bool> session_lock_state(uint32_t session);
// Fails with "UAC is not supported by the lock service" while consent.exe (any ASCII case) runs
// in the session.
LockCheck<void> uac_prompt_present(uint32_t session);
// The process's session; "not an interactive session" for session 0 and the invalid session id.
LockCheck<uint32_t> require_interactive_session(uint32_t pid);

// Whether a session id is one a user works in (neither 0 nor the invalid id).
bool is_interactive_session(uint32_t session);

}  // namespace kestrovan::lock
