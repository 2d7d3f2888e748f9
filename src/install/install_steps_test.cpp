#include "install/install_steps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/testing/recorded_log_test_support.h"
#include "install/testing/autostart_test_support.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;
using testing::PlatformPathFactsScope;
using testing::read_text;
using testing::RunningProgramAt;
using testing::ScratchFolder;
using testing::tool_present;
using testing::write_pe_program;
using testing::write_text;

uint32_t icon_u32_at(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

std::string icon_tool_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return out;
  char block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, n);
  ::pclose(pipe);
  return out;
}

std::optional<std::string> entry_value_at(platform::RegHive hive, std::string_view name) {
  auto key = platform::registry().open(hive, kAppsFeaturesKey, platform::RegAccess::Read);
  if (!key)
    return std::nullopt;
  auto value = (*key)->value(name);
  if (!value)
    return std::nullopt;
  if (value->type == platform::RegType::Dword) {
    uint32_t v = 0;
    std::memcpy(&v, value->bytes.data(), 4);
    return std::to_string(v);
  }
  return platform::reg_text(*value);
}

// The icon file: a directory of eight 32-bit entries, each a PNG of its side, as icotool and
// pngcheck read them.
TEST(InstallSteps, IconFileHoldsTheEightPngImages) {
  const std::string icon = icon_file_bytes();
  ASSERT_GE(icon.size(), 6u + 8 * 16);
  EXPECT_EQ(icon.substr(0, 6), std::string("\0\0\1\0\x08\0", 6));
  const int sides[] = {16, 20, 24, 32, 40, 48, 64, 256};
  for (int i = 0; i < 8; ++i) {
    const size_t entry = 6 + 16 * static_cast<size_t>(i);
    EXPECT_EQ(static_cast<uint8_t>(icon[entry]), sides[i] == 256 ? 0 : sides[i]);
    const uint32_t size = icon_u32_at(icon, entry + 8), offset = icon_u32_at(icon, entry + 12);
    ASSERT_LE(offset + size, icon.size());
    EXPECT_EQ(icon.substr(offset, 8), "\x89PNG\r\n\x1a\n");
  }

  platform::sim::TestMachine m;
  ScratchFolder scratch;
  const fs::path program = scratch.path() / "KestrovanAgent.exe";
  write_text(program, "agent");
  write_icon_file(program);
  EXPECT_EQ(read_text(scratch.path() / "Kestrovan.ico"), icon);
  if (tool_present("icotool")) {
    const std::string listed =
        icon_tool_output("icotool -l " + (scratch.path() / "Kestrovan.ico").string());
    for (int side : sides) {
      EXPECT_NE(listed.find(fmt::format("--width={} --height={} --bit-depth=32", side, side)),
                std::string::npos)
          << listed;
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 8) << listed;
    const fs::path out = scratch.path() / "png";
    fs::create_directories(out);
    icon_tool_output("icotool -x -o " + out.string() + " " +
                     (scratch.path() / "Kestrovan.ico").string());
    int checked = 0;
    for (const auto& file : fs::directory_iterator(out)) {
      if (tool_present("pngcheck")) {
        EXPECT_NE(icon_tool_output("pngcheck " + file.path().string()).find("OK"),
                  std::string::npos);
      }
      ++checked;
    }
    EXPECT_EQ(checked, 8);
  }
}

class InstallFolder : public ::testing::Test {
 protected:
  InstallFolder() { m_.services().program_update = std::make_unique<RunningProgramAt>(source_); }

  platform::sim::TestMachine m_;
  PlatformPathFactsScope facts_;
  fs::path source_ = m_.drive_folder("Users/kv-user/Downloads") / "KestrovanSetup.exe";
  fs::path folder_ =
      m_.root() / "drive_c" / "Users" / "kv-user" / "AppData" / "Local" / "Programs" / "Kestrovan";
  fs::path target_ = folder_ / "KestrovanAgent.exe";
};

TEST_F(InstallFolder, CopyKeepsAWholeProgramAtTheTarget) {
  write_text(source_, "new agent");
  // A first install makes the folder.
  EXPECT_FALSE(copy_program_with_backup(source_, target_, folder_));
  EXPECT_EQ(read_text(target_), "new agent");

  // A copy cut short after the old program went aside: it comes back, then is replaced.
  fs::rename(target_, fs::path(target_.string() + ".old"));
  write_text(source_, "newer agent");
  EXPECT_FALSE(copy_program_with_backup(source_, target_, folder_));
  EXPECT_EQ(read_text(target_), "newer agent");
  EXPECT_FALSE(fs::exists(target_.string() + ".old"));
  EXPECT_FALSE(fs::exists(target_.string() + ".copy"));

  // A source that cannot be read: the old program stays, and the error names the step.
  auto failed = copy_program_with_backup(folder_ / "missing.exe", target_, folder_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->chain().front(), "copying to " + target_.string());
  EXPECT_EQ(ui::install_error_kind(*failed).first, uint8_t{2});
  EXPECT_EQ(read_text(target_), "newer agent");

  // The old program cannot be moved aside (its backup name is taken by a folder).
  fs::create_directories(target_.string() + ".old/held");
  failed = copy_program_with_backup(source_, target_, folder_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->chain().front(), "moving the old " + target_.string() + " aside");
  EXPECT_EQ(read_text(target_), "newer agent");

  // A folder that cannot be made is step 0.
  write_text(m_.root() / "drive_c" / "blocked", "a file");
  failed = copy_program_with_backup(source_, m_.root() / "drive_c" / "blocked" / "x" / "A.exe",
                                    m_.root() / "drive_c" / "blocked" / "x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(ui::install_error_kind(*failed).first, uint8_t{0});
}

TEST_F(InstallFolder, SwapPutsTheOldProgramBack) {
  fs::create_directories(folder_);
  const fs::path old = target_.string() + ".old";
  write_text(target_, "broken new");
  write_text(old, "old agent");
  EXPECT_TRUE(swap_program_files(target_, old, true));
  EXPECT_EQ(read_text(target_), "old agent");
  EXPECT_FALSE(fs::exists(old));

  // Without a moved-aside program the new one only goes away.
  EXPECT_TRUE(swap_program_files(target_, old, false));
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(InstallFolder, LauncherIsThisBuildsAndAnOldAgentUnderItsNameGoes) {
  const auto carried = launcher_bytes();
  ASSERT_GT(carried.size(), 1000u);
  const std::string built = read_text(KESTROVAN_LAUNCHER_PATH);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(carried.data()), carried.size()), built);

  // An older install's agent under the launcher's name, and the earlier launcher's name.
  write_pe_program(folder_ / "Kestrovan.exe", 3);
  write_text(folder_ / "KestrovanStart.exe", "old launcher");
  RecordedLog log;
  install_launcher(folder_);
  EXPECT_EQ(read_text(folder_ / "Kestrovan.exe"), built);
  EXPECT_FALSE(fs::exists(folder_ / "KestrovanStart.exe"));
  EXPECT_FALSE(fs::exists(folder_ / "Kestrovan.exe.new"));
  EXPECT_TRUE(log.contains("the launcher is this build's"));

  // Equal bytes: nothing is written again.
  RecordedLog again;
  install_launcher(folder_);
  EXPECT_FALSE(again.contains("the launcher is this build's"));
}

TEST_F(InstallFolder, AppsFeaturesEntryHoldsItsElevenValues) {
  fs::create_directories(folder_);
  write_text(target_, std::string(31'000'000, 'x'));
  ASSERT_TRUE(write_apps_features_entry(platform::RegHive::CurrentUser, target_, folder_));
  const std::pair<std::string_view, std::string> expected[] = {
      {"DisplayName", "Kestrovan"},
      {"DisplayIcon", (folder_ / "Kestrovan.ico").string()},
      {"DisplayVersion", "0.5.11"},
      {"Publisher", "Kestrovan"},
      {"URLInfoAbout", kMakerWebSite},
      {"InstallLocation", folder_.string()},
      {"NoModify", "1"},
      {"NoRepair", "1"},
      {"EstimatedSize", "30273"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(entry_value_at(platform::RegHive::CurrentUser, name), value) << name;
  // The path has no blank here: quoting leaves it as it is.
  const std::string program = quote_command_line_arg(target_.string());
  EXPECT_EQ(entry_value_at(platform::RegHive::CurrentUser, "UninstallString"),
            program + " uninstall");
  EXPECT_EQ(entry_value_at(platform::RegHive::CurrentUser, "QuietUninstallString"),
            program + " uninstall --quiet");

  // A path with a blank is quoted. The machine's entry takes an administrator; the first value
  // that cannot be written ends the writing.
  const fs::path spaced = m_.drive_folder("Program Files/Kestrovan") / "KestrovanAgent.exe";
  write_text(spaced, "agent");
  auto refused =
      write_apps_features_entry(platform::RegHive::LocalMachine, spaced, spaced.parent_path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().chain().front(),
      std::string("could not write DisplayName under HKEY_LOCAL_MACHINE\\") + kAppsFeaturesKey);
  m_.set_default_identity(platform::Elevation::Full);
  ASSERT_TRUE(
      write_apps_features_entry(platform::RegHive::LocalMachine, spaced, spaced.parent_path()));
  EXPECT_EQ(entry_value_at(platform::RegHive::LocalMachine, "UninstallString"),
            "\"" + spaced.string() + "\" uninstall");
  EXPECT_EQ(entry_value_at(platform::RegHive::LocalMachine, "EstimatedSize"), "0");
}

TEST_F(InstallFolder, ShortcutGoesToTheUsersStartMenu) {
  write_pe_program(folder_ / "Kestrovan.exe", 2);
  write_text(target_, "agent");
  AutostartOptions options;
  options.program = target_;
  options.extra_args = {"--server", "https://hub.test"};
  ASSERT_FALSE(spawn_shortcut_thread(options, target_, folder_));
  auto link = start_menu_shortcut_path();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->filename(), "Kestrovan.lnk");
  auto shortcut = platform::shell_items().read_shortcut(*link);
  ASSERT_TRUE(shortcut) << shortcut.error().text;
  EXPECT_EQ(shortcut->target, (folder_ / "Kestrovan.exe").string());
  EXPECT_NE(shortcut->args.find("--server https://hub.test"), std::string::npos) << shortcut->args;
  EXPECT_EQ(shortcut->working_dir, folder_.string());
  EXPECT_EQ(shortcut->icon, (folder_ / "Kestrovan.ico").string());
  EXPECT_EQ(shortcut_description(core::UiLang::Korean), "폰과 태블릿에서 이 PC의 앱을 씁니다");
}

// The administrators' folder after a per-user autostart: it goes only when nothing of the
// pairing or the PIN stays in it alone.
TEST(InstallSteps, ProtectedFolderGoesOnlyWhenNothingIsLost) {
  platform::sim::TestMachine m;
  ScratchFolder scratch;
  const fs::path folder = scratch.path() / "admins";
  const fs::path pairing = scratch.path() / "user" / "streamer.json";
  fs::create_directories(folder);
  EXPECT_TRUE(protected_folder_can_go(folder, pairing));
  write_text(folder / "streamer.json", "{}");
  EXPECT_FALSE(protected_folder_can_go(folder, pairing));
  write_text(pairing, "{}");
  EXPECT_TRUE(protected_folder_can_go(folder, pairing));
  write_text(folder / "direct" / "pin.json", "{}");
  EXPECT_FALSE(protected_folder_can_go(folder, pairing));
  write_text(pairing.parent_path() / "direct" / "pin.json", "{}");
  EXPECT_TRUE(protected_folder_can_go(folder, pairing));
}

}  // namespace
}  // namespace kestrovan::install
