#include "platform/sim/sim_tokens.h"

#include <unistd.h>

#include <string>

#include "base/ascii.h"
#include "platform/sim/default_machine.h"

namespace kestrovan::platform::sim {
namespace {
constexpr char kSystemSid[] = "S-1-5-18";
}

std::string_view elevation_name(Elevation e) {
  switch (e) {
    case Elevation::Default:
      return "default";
    case Elevation::Full:
      return "full";
    case Elevation::Limited:
      return "limited";
  }
  return "default";
}

SimTokens::SimTokens(std::filesystem::path root, std::optional<nlohmann::json> self_identity)
    : root_(std::move(root)),
      self_identity_(std::move(self_identity)),
      machine_(root_ / "machine.json"),
      processes_(root_ / "processes.json") {}

TokenFacts SimTokens::apply(TokenFacts facts, const nlohmann::json& token) const {
  if (!token.is_object())
    return facts;
  if (auto it = token.find("user_sid"); it != token.end() && it->is_string())
    facts.user_sid = *it;
  if (auto it = token.find("session"); it != token.end() && it->is_number_unsigned())
    facts.session = it->get<uint32_t>();
  if (auto it = token.find("elevation"); it != token.end() && it->is_string()) {
    for (Elevation e : {Elevation::Default, Elevation::Full, Elevation::Limited})
      if (*it == elevation_name(e))
        facts.elevation = e;
  }
  if (auto it = token.find("admin_member"); it != token.end() && it->is_boolean())
    facts.admin_member = *it;
  if (auto it = token.find("ui_access"); it != token.end() && it->is_boolean())
    facts.ui_access = *it;
  if (auto it = token.find("local_system"); it != token.end() && it->is_boolean()) {
    facts.local_system = *it;
    if (facts.local_system) {
      facts.user_sid = kSystemSid;
      facts.session = token.value("session", 0u);
    }
  }
  return facts;
}

TokenFacts SimTokens::default_facts() {
  auto machine = machine_.get();
  TokenFacts facts;
  facts.user_sid = kDefaultUserSid;
  if (auto it = machine.find("user"); it != machine.end() && it->is_object())
    facts.user_sid = it->value("sid", facts.user_sid);
  facts.session = 1;
  facts.elevation = Elevation::Limited;
  facts.admin_member = true;
  if (auto it = machine.find("identity"); it != machine.end())
    facts = apply(facts, *it);
  return facts;
}

TokenFacts SimTokens::overlaid(uint32_t pid) {
  TokenFacts facts = default_facts();
  auto processes = processes_.get();
  if (auto it = processes.find("overlays"); it != processes.end() && it->is_array()) {
    for (const auto& overlay : *it) {
      if (overlay.is_object() && overlay.value("pid", 0u) == pid)
        facts = apply(facts, overlay.value("token", nlohmann::json::object()));
    }
  }
  return facts;
}

Outcome<TokenFacts> SimTokens::facts(uint32_t pid) {
  if (pid == static_cast<uint32_t>(getpid()))
    return self_facts();
  // Phantom processes (ids from 0x40000000) exist only in processes.json.
  if (pid < 0x40000000 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
    return sys_error(87, "The parameter is incorrect.");
  return overlaid(pid);
}

Outcome<TokenFacts> SimTokens::self_facts() {
  TokenFacts facts = overlaid(static_cast<uint32_t>(getpid()));
  if (self_identity_)
    facts = apply(facts, *self_identity_);
  return facts;
}

namespace {

class SimPrivilegeGuard final : public PrivilegeGuard {};

bool lists_privilege(const nlohmann::json& identity, std::string_view name) {
  if (!identity.is_object())
    return false;
  const auto it = identity.find("privileges");
  if (it == identity.end() || !it->is_array())
    return false;
  for (const auto& p : *it)
    if (p.is_string() && p.get<std::string>() == name)
      return true;
  return false;
}

}  // namespace

Outcome<std::string> SimTokens::lookup_account(std::string_view name) {
  auto machine = machine_.get();
  std::string user = "kv-user";
  std::string sid = kDefaultUserSid;
  std::string computer = "KV-SIM-PC";
  if (auto it = machine.find("user"); it != machine.end() && it->is_object()) {
    user = it->value("name", user);
    sid = it->value("sid", sid);
  }
  if (auto it = machine.find("computer_name"); it != machine.end() && it->is_string())
    computer = it->get<std::string>();
  std::string_view account = name;
  if (const size_t slash = account.find('\\'); slash != std::string_view::npos) {
    const std::string_view domain = account.substr(0, slash);
    if (!ascii_iequal(domain, computer) && !ascii_iequal(domain, "NT AUTHORITY") &&
        !ascii_iequal(domain, "BUILTIN") && domain != ".")
      return sys_error(win::kNoneMapped,
                       "No mapping between account names and security IDs was done.");
    account = account.substr(slash + 1);
  }
  if (ascii_iequal(account, user))
    return sid;
  if (ascii_iequal(account, "SYSTEM"))
    return std::string("S-1-5-18");
  if (ascii_iequal(account, "Administrators"))
    return std::string("S-1-5-32-544");
  return sys_error(win::kNoneMapped, "No mapping between account names and security IDs was done.");
}

Outcome<std::unique_ptr<PrivilegeGuard>> SimTokens::enable_privilege(std::string_view name) {
  auto self = self_facts();
  if (!self)
    return Err{self.error()};
  const auto machine = machine_.get();
  const bool held = self->local_system ||
                    lists_privilege(machine.value("identity", nlohmann::json::object()), name) ||
                    (self_identity_ && lists_privilege(*self_identity_, name));
  if (!held)
    return sys_error(win::kNotAllAssigned,
                     "Not all privileges or groups referenced are assigned to the caller.");
  return std::unique_ptr<PrivilegeGuard>(std::make_unique<SimPrivilegeGuard>());
}

}  // namespace kestrovan::platform::sim
