// The tokens family on the simulated machine. A process has the machine's default identity
// (machine.json "user" and "identity") unless processes.json holds an overlay for its pid
// ({"overlays": [{"pid": 4711, "token": {"elevation": "full", ...}}]}) or, for this process, the
// identity its spawner passed in KESTROVAN_SIM_IDENTITY (taken when the host services are made).
// LocalSystem holds every privilege; another token those its identity lists ("privileges":
// ["SeTcbPrivilege", ...] in machine.json "identity" or the passed identity).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/sim/state_file.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {

class SimTokens final : public Tokens {
 public:
  explicit SimTokens(std::filesystem::path root, std::optional<nlohmann::json> self_identity);
  Outcome<TokenFacts> facts(uint32_t pid) override;
  Outcome<TokenFacts> self_facts() override;
  Outcome<std::unique_ptr<PrivilegeGuard>> enable_privilege(std::string_view name) override;
  // The machine's user (by name, also behind the computer's name and a backslash), SYSTEM and
  // Administrators.
  Outcome<std::string> lookup_account(std::string_view name) override;

 private:
  TokenFacts apply(TokenFacts facts, const nlohmann::json& token) const;
  TokenFacts default_facts();
  TokenFacts overlaid(uint32_t pid);

  std::filesystem::path root_;
  std::optional<nlohmann::json> self_identity_;
  CachedJsonFile machine_;
  CachedJsonFile processes_;
};

std::string_view elevation_name(Elevation e);  // "default", "full", "limited"

}  // namespace kestrovan::platform::sim
