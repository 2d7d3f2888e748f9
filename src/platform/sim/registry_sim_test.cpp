#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/run_value.h"
#include "platform/services.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

constexpr char kAppPaths[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

std::vector<std::string> subkeys_of(RegHive hive, const std::string& path) {
  auto key = registry().open(hive, path, RegAccess::Read);
  if (!key)
    return {"<" + key.error().text + ">"};
  auto names = (*key)->subkeys();
  return names ? *names : std::vector<std::string>{};
}

TEST(SimRegistry, KeysAndValuesIgnoreCaseAndKeepTheirSpelling) {
  TestMachine m;
  m.set_registry_value(RegHive::CurrentUser, std::string(kAppPaths) + "\\Tool.exe", "",
                       reg_string("C:\\Tools\\tool.exe"));
  m.set_registry_value(RegHive::CurrentUser, std::string(kAppPaths) + "\\Other.exe\\Deep", "x",
                       reg_dword(7));

  auto key = registry().open(RegHive::CurrentUser,
                             "software\\microsoft\\windows\\currentversion"
                             "\\app paths\\TOOL.EXE",
                             RegAccess::Read);
  ASSERT_TRUE(key);
  EXPECT_EQ(reg_text((*key)->value("").value()), "C:\\Tools\\tool.exe");
  EXPECT_EQ((*key)->value("missing").error().code, win::kFileNotFound);
  // A key above a listed key exists, with the listed spelling of its subkeys.
  EXPECT_EQ(subkeys_of(RegHive::CurrentUser, kAppPaths),
            (std::vector<std::string>{"Other.exe", "Tool.exe"}));
  EXPECT_EQ(subkeys_of(RegHive::CurrentUser, std::string(kAppPaths) + "\\other.exe"),
            std::vector<std::string>{"Deep"});
  EXPECT_EQ(registry().open(RegHive::LocalMachine, kAppPaths, RegAccess::Read).error().code,
            win::kFileNotFound);
  // Reading a key opened for reading never writes.
  EXPECT_EQ((*key)->set("v", reg_dword(1)).error().code, win::kAccessDenied);
}

TEST(SimRegistry, WritesBelowTheMachineHiveNeedAnElevatedIdentity) {
  TestMachine m;
  EXPECT_EQ(registry().open(RegHive::LocalMachine, "", RegAccess::ReadWrite).error().code,
            win::kAccessDenied);
  m.set_default_identity(Elevation::Full);
  auto hive = registry().open(RegHive::LocalMachine, "", RegAccess::ReadWrite);
  ASSERT_TRUE(hive);
  auto key = (*hive)->create("Software\\Kestrovan\\Test");
  ASSERT_TRUE(key);
  RegValue binary{RegType::Binary, {std::byte{1}, std::byte{0xfe}}};
  RegValue multi{RegType::MultiString, {}};
  for (const char* part : {"a", "bc"}) {
    auto s = reg_string(part);
    multi.bytes.insert(multi.bytes.end(), s.bytes.begin(), s.bytes.end());
  }
  multi.bytes.insert(multi.bytes.end(), {std::byte{0}, std::byte{0}});
  for (const auto& [name, value] : std::vector<std::pair<std::string, RegValue>>{
           {"bin", binary},
           {"multi", multi},
           {"dword", reg_dword(0x12345678)},
           {"path", reg_string("%SystemRoot%\\x", RegType::ExpandString)}}) {
    ASSERT_TRUE((*key)->set(name, value));
    EXPECT_EQ((*key)->value(name).value(), value) << name;
  }
  EXPECT_EQ(m.read_json("registry.json")["HKLM"]["Software\\Kestrovan\\Test"]["multi"]["data"],
            nlohmann::json({"a", "bc"}));
  EXPECT_EQ((*key)->values().value().size(), 4u);
  ASSERT_TRUE((*key)->remove("bin"));
  EXPECT_FALSE((*key)->value("bin"));
  ASSERT_TRUE((*hive)->remove_tree("software\\kestrovan"));
  EXPECT_FALSE(registry().open(RegHive::LocalMachine, "Software\\Kestrovan", RegAccess::Read));
  EXPECT_EQ((*hive)->remove_tree("Software\\Kestrovan").error().code, win::kFileNotFound);
}

TEST(SimRegistry, TheRunValueLivesInTheRegistry) {
  TestMachine m;
  EXPECT_FALSE(run_value().read());
  ASSERT_TRUE(run_value().write("\"C:\\Kestrovan\\Kestrovan.exe\" run"));
  EXPECT_EQ(run_value().read(), "\"C:\\Kestrovan\\Kestrovan.exe\" run");
  auto key = registry().open(RegHive::CurrentUser,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Run", RegAccess::Read);
  ASSERT_TRUE(key);
  EXPECT_EQ(reg_text((*key)->value("kestrovan").value()), "\"C:\\Kestrovan\\Kestrovan.exe\" run");
  // Any other type is not the program's value.
  m.set_registry_value(RegHive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                       "Kestrovan", reg_dword(1));
  EXPECT_FALSE(run_value().read());
}

TEST(SimRegistry, ValuesThatDoNotReadAreRefusedNotGuessed) {
  EXPECT_FALSE(registry_value_from_json({{"type", "REG_SZ"}, {"data", 5}}));
  EXPECT_FALSE(registry_value_from_json({{"type", "REG_WHAT"}, {"data", ""}}));
  EXPECT_FALSE(registry_value_from_json({{"type", "REG_BINARY"}, {"data", "0g"}}));
  // A string that is no well-formed UTF-16 is kept as hex.
  RegValue odd{RegType::String, {std::byte{0x00}, std::byte{0xd8}}};
  const auto json = registry_value_json(odd);
  EXPECT_EQ(json["hex"], true);
  EXPECT_EQ(registry_value_from_json(json), odd);
}

}  // namespace
}  // namespace kestrovan::platform::sim
