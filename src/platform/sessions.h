// The sessions family: the Terminal Services sessions of the machine, their lock state, and the
// desktops of the interactive window station (the one that has the keyboard and mouse, and the
// one each thread is on). Thread-safe; the thread desktop is per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/outcome.h"

namespace kestrovan::platform {

namespace win {
// Desktop access rights.
inline constexpr uint32_t kDesktopReadObjects = 0x0001;
inline constexpr uint32_t kGenericAll = 0x10000000;
// WTS_CURRENT_SESSION / the invalid session id.
inline constexpr uint32_t kInvalidSessionId = 0xFFFFFFFF;
// Execution state flags (SetThreadExecutionState).
inline constexpr uint32_t kEsSystemRequired = 0x00000001;
inline constexpr uint32_t kEsDisplayRequired = 0x00000002;
inline constexpr uint32_t kEsContinuous = 0x80000000;
}  // namespace win

// An open desktop handle (OpenInputDesktop). Closing is the destructor.
class DesktopHandle {
 public:
  virtual ~DesktopHandle() = default;
  // GetUserObjectInformationW(UOI_NAME) into a buffer of 64 UTF-16 units: the units as the
  // system filled them (a NUL ends the name; a name of 64 units has none).
  virtual Outcome<std::u16string> name_units() = 0;
};

// What WTSQuerySessionInformationW(WTSSessionInfoEx) answered: the size of the buffer it gave,
// the information's level and its SessionFlags.
struct SessionInfoEx {
  size_t buffer_bytes = 0;
  uint32_t level = 0;
  uint32_t session_flags = 0;
};
// The size of WTSINFOEXW at level 1; the flags' lock values.
inline constexpr size_t kSessionInfoExBytes = 232;
inline constexpr uint32_t kSessionStateLock = 0;
inline constexpr uint32_t kSessionStateUnlock = 1;

class Sessions {
 public:
  virtual ~Sessions() = default;
  // WTSGetActiveConsoleSessionId.
  virtual uint32_t console_session() = 0;
  // ProcessIdToSessionId; 87 for no such process.
  virtual Outcome<uint32_t> session_of(uint32_t pid) = 0;
  // Whether the session is locked (WTSSessionInfoEx); an error when the information cannot be
  // read or names no lock state.
  virtual Outcome<bool> lock_state(uint32_t session) = 0;
  // The extended session information as the system gave it, its size and level unchecked.
  virtual Outcome<SessionInfoEx> session_info_ex(uint32_t session) {
    auto locked = lock_state(session);
    if (!locked)
      return Err{locked.error()};
    return SessionInfoEx{kSessionInfoExBytes, 1, *locked ? kSessionStateLock : kSessionStateUnlock};
  }
  // OpenInputDesktop with `access`: 5 for a process that is not LocalSystem while the secure
  // desktop (Winlogon) has the input.
  virtual Outcome<std::unique_ptr<DesktopHandle>> open_input_desktop(uint32_t access) = 0;
  // The name of the desktop the calling thread is on (GetThreadDesktop).
  virtual std::string thread_desktop() = 0;
  // SetThreadDesktop for the calling thread.
  virtual Outcome<void> set_thread_desktop(DesktopHandle& desktop) = 0;
  // The name of this process's window station (GetProcessWindowStation, UOI_NAME): the
  // interactive one, "WinSta0", where nothing says otherwise.
  virtual Outcome<std::string> window_station_name() { return std::string("WinSta0"); }
  // SetThreadExecutionState for the calling thread: its previous state, 0 when the call fails.
  // With ES_CONTINUOUS the flags become the thread's state until it sets another; without, they
  // act once and the state stays.
  virtual uint32_t set_execution_state(uint32_t flags) = 0;
};

}  // namespace kestrovan::platform
