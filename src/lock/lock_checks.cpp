#include "lock/lock_checks.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/tokens.h"

namespace kestrovan::lock {
namespace {

LockError os_error(std::string_view call, const platform::SysError& e) {
  return LockError::system(e).with_context(std::string(call));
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
  auto locked = platform::sessions().lock_state(session);
  if (!locked)
    return Err{os_error("WTSQuerySessionInformationW", locked.error())};
  return *locked;
}

LockCheck<void> uac_prompt_present(uint32_t session) {
  auto& sessions = platform::sessions();
  for (const auto& p : platform::processes().list_processes()) {
    if (!ascii_iequal(p.name, "consent.exe"))
      continue;
    const auto in = sessions.session_of(p.pid);
    if (in && *in == session)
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

}  // namespace kestrovan::lock
