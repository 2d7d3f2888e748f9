#include "platform/sim/sim_run_value.h"

#include "platform/sim/state_file.h"

namespace kestrovan::platform::sim {

std::optional<std::string> SimRunValue::read() {
  auto registry = read_json_file(root_ / "registry.json");
  if (!registry || !registry->is_object())
    return std::nullopt;
  const auto hive = registry->find("HKCU");
  if (hive == registry->end() || !hive->is_object())
    return std::nullopt;
  const auto key = hive->find(kRunKey);
  if (key == hive->end() || !key->is_object())
    return std::nullopt;
  const auto value = key->find(kRunValueName);
  if (value == key->end() || !value->is_object())
    return std::nullopt;
  if (value->value("type", "") != "REG_SZ")
    return std::nullopt;
  const auto data = value->find("data");
  if (data == value->end() || !data->is_string())
    return std::nullopt;
  return data->get<std::string>();
}

Outcome<> SimRunValue::write(std::string_view command_line) {
  try {
    RootLock lock(root_);
    auto registry = read_json_file(root_ / "registry.json").value_or(nlohmann::json::object());
    if (!registry.is_object())
      registry = nlohmann::json::object();
    registry["HKCU"][kRunKey][kRunValueName] = {{"type", "REG_SZ"},
                                                {"data", std::string(command_line)}};
    write_json_file(root_ / "registry.json", registry);
  } catch (const std::exception& e) {
    return sys_error(win::kAccessDenied, std::string("could not write the Run key: ") + e.what());
  }
  return {};
}

}  // namespace kestrovan::platform::sim
