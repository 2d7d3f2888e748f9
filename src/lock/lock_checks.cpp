#include "media/lock_checks.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/tokens.h"

namespace kestrovan::media {
namespace {

Error os_error(std::string_view call, const platform::SysError& e) {
  return Error(fmt::format("{} (os error {})", e.text, e.code)).with_context(std::string(call));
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
      return Err{Error(std::string(kUacNotSupported))};
  }
  return {};
}

LockCheck<uint32_t> require_interactive_session(uint32_t pid) {
  auto session = platform::sessions().session_of(pid);
  if (!session)
    return Err{os_error("ProcessIdToSessionId", session.error())};
  if (!is_interactive_session(*session))
    return Err{Error(std::string(kNotInteractive))};
  return *session;
}

LockCheck<size_t> lock_frame_byte_length(uint32_t width, uint32_t height) {
  const uint64_t bytes = uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || bytes > kMaxLockFrameBytes)
    return Err{Error(std::string(kInvalidLockProtocol))};
  return static_cast<size_t>(bytes);
}

}  // namespace kestrovan::media
