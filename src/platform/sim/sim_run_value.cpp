#include "platform/sim/sim_run_value.h"

namespace kestrovan::platform::sim {

std::optional<std::string> SimRunValue::read() {
  auto key = registry_.open(RegHive::CurrentUser, kRunKey, RegAccess::Read);
  if (!key)
    return std::nullopt;
  auto value = (*key)->value(kRunValueName);
  if (!value || value->type != RegType::String)
    return std::nullopt;
  return reg_text(*value);
}

Outcome<> SimRunValue::write(std::string_view command_line) {
  auto hive = registry_.open(RegHive::CurrentUser, "", RegAccess::ReadWrite);
  if (!hive)
    return Err{hive.error()};
  auto key = (*hive)->create(kRunKey);
  if (!key)
    return Err{key.error()};
  return (*key)->set(kRunValueName, reg_string(command_line));
}

}  // namespace kestrovan::platform::sim
