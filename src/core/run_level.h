// The run level of the `run` mode: ordinary, or the protected state in the administrators'
// folder (decided from the token's elevation and `--protected-state`), or refused.
#pragma once

namespace kestrovan::core {

// The first two are the protected state.
enum class StartupRunLevel { Protected, ProtectedByFlag, Ordinary, Refused };

inline bool is_protected_level(StartupRunLevel level) {
  return level == StartupRunLevel::Protected || level == StartupRunLevel::ProtectedByFlag;
}

}  // namespace kestrovan::core
