#include "apps/run_levels.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/testing/test_programs.h"

namespace kestrovan::apps {
namespace {

using platform::RegHive;
using state::CompatRunLevel;
using state::RequestedExecutionLevel;

constexpr char kLayers[] =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// Real program files with and without a manifest, and the layers the user and the machine set.
TEST(RunLevels, CompatibilityLayersThenManifestPerProgram) {
  if (!platform::sim::windows_toolchain_present())
    GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
  platform::sim::TestMachine m;
  platform::sim::ProgramBuilder b(m.drive_folder("Program Files/Tool"));
  const auto plain = b.build("plain.exe", {.run_level = std::nullopt});
  const auto admin = b.build("admin.exe", {.run_level = "requireAdministrator"});
  const auto highest = b.build("highest.exe", {.run_level = "highestAvailable"});
  ASSERT_FALSE(plain.empty() || admin.empty() || highest.empty());
  // The user asks for administrator rights, the machine for the invoker's: the invoker wins.
  m.set_registry_value(RegHive::CurrentUser, kLayers, plain.string(),
                       platform::reg_string("~ RUNASADMIN"));
  m.set_registry_value(RegHive::LocalMachine, kLayers, plain.string(),
                       platform::reg_string("RUNASINVOKER"));
  // A value longer than 1024 UTF-16 units counts as absent; a number is no text.
  m.set_registry_value(RegHive::CurrentUser, kLayers, admin.string(),
                       platform::reg_string("RUNASINVOKER " + std::string(1100, 'x')));
  m.set_registry_value(RegHive::LocalMachine, kLayers, admin.string(), platform::reg_dword(1));
  m.set_registry_value(RegHive::LocalMachine, kLayers, highest.string(),
                       platform::reg_string("RUNASHIGHEST"));

  EXPECT_EQ(compat_layers_text(plain.string()), " ~ RUNASADMIN RUNASINVOKER");
  EXPECT_EQ(compat_layers_text(admin.string()), "");

  const std::vector<std::string> further = {admin.string(), highest.string(),
                                            (m.drive_folder("Nowhere") / "gone.exe").string()};
  const auto levels = app_run_level_from_compat_layers(plain.string(), further);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0], (ProgramRunLevel{CompatRunLevel::RunAsInvoker, std::nullopt}));
  EXPECT_EQ(levels[1], (ProgramRunLevel{CompatRunLevel::Unset,
                                        RequestedExecutionLevel::RequireAdministrator}));
  EXPECT_EQ(levels[2], (ProgramRunLevel{CompatRunLevel::RunAsAdmin,
                                        RequestedExecutionLevel::HighestAvailable}));
  EXPECT_EQ(levels[3], ProgramRunLevel{});  // not found: unset and no manifest
}

}  // namespace
}  // namespace kestrovan::apps
