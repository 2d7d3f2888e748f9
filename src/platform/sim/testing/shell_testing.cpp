// TestMachine helpers for the registry, signatures and the shell's items.
#include <fstream>
#include <iterator>

#include "base/check.h"
#include "platform/sim/default_machine.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_signatures.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

void append_to_list(const std::filesystem::path& root,
                    const std::filesystem::path& relative,
                    const char* member,
                    const nlohmann::json& item) {
  change_json_object(root, relative, [&](nlohmann::json& value) {
    if (!value[member].is_array())
      value[member] = nlohmann::json::array();
    value[member].push_back(item);
  });
}

}  // namespace

void TestMachine::set_registry_value(RegHive hive,
                                     const std::string& key,
                                     const std::string& name,
                                     const RegValue& value) {
  change_json_object(root_, "registry.json", [&](nlohmann::json& all) {
    all[hive == RegHive::LocalMachine ? "HKLM" : "HKCU"][key][name] = registry_value_json(value);
  });
}

void TestMachine::trust_root(const std::filesystem::path& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  CHECK(add_trusted_root(root_, pem));
}

void TestMachine::add_signature_entry(const nlohmann::json& entry) {
  sim::add_signature_entry(root_, entry);
}

void TestMachine::add_store_app(const nlohmann::json& app) {
  append_to_list(root_, "shell/store.json", "apps", app);
}

void TestMachine::add_alias(const nlohmann::json& alias) {
  append_to_list(root_, "shell/aliases.json", "aliases", alias);
}

std::filesystem::path TestMachine::drive_folder(const std::filesystem::path& relative) {
  const auto folder = drive_c(root_) / relative;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace kestrovan::platform::sim
