#include "install/autostart.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "base/testing/recorded_log_test_support.h"
#include "install/testing/autostart_test_support.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

using testing::PlatformPathFactsScope;
using testing::write_pe_program;
using testing::write_text;

// The per-user install's program with the launcher (a window program) and the console host.
struct UserInstall {
  std::filesystem::path folder;
  std::filesystem::path program;
  std::filesystem::path launcher;
  std::filesystem::path conhost;
  std::filesystem::path log;
};

UserInstall user_install(platform::sim::TestMachine& m, uint16_t launcher_subsystem = 2) {
  UserInstall u;
  u.folder = m.drive_folder("Users/kv-user/AppData/Local/Programs/Kestrovan");
  u.program = u.folder / "KestrovanAgent.exe";
  u.launcher = u.folder / "Kestrovan.exe";
  write_text(u.program, "agent");
  write_pe_program(u.launcher, launcher_subsystem);
  u.conhost = *platform::machine().known_folder(platform::KnownFolder::System) / "conhost.exe";
  write_text(u.conhost, "conhost");
  u.log = streamer_log_path();
  return u;
}

std::optional<std::string> run_value_in_registry_file(platform::sim::TestMachine& m,
                                                      const std::string& name) {
  const auto file = m.read_json("registry.json");
  const auto hkcu = file.value("HKCU", nlohmann::json::object());
  for (const auto& [key, values] : hkcu.items()) {
    if (key == kRunKeyPath && values.contains(name))
      return values[name].value("data", std::string());
  }
  return std::nullopt;
}

TEST(AutostartCommandLine, ArgumentsInOrderAndQuoted) {
  AutostartOptions options;
  options.extra_args = {"--server", "https://hub.test"};
  options.pairing_file = "C:\\cfg\\streamer.json";
  options.settings_file = "C:\\cfg\\streamer.toml";
  EXPECT_EQ(
      logon_run_arguments("C:\\k.exe", "C:\\l.log", options),
      (std::vector<std::string>{"C:\\k.exe", "--log-file", "C:\\l.log", "--config",
                                "C:\\cfg\\streamer.json", "--settings", "C:\\cfg\\streamer.toml",
                                "run", "--tray", "--server", "https://hub.test"}));
  EXPECT_EQ(logon_run_arguments("C:\\k.exe", "C:\\l.log", {}),
            (std::vector<std::string>{"C:\\k.exe", "--log-file", "C:\\l.log", "run", "--tray"}));

  const std::vector<std::string> args = {"C:\\a b\\", "a\\\\\"b", "", "run"};
  EXPECT_EQ(command_line_text("C:\\k.exe", args),
            "C:\\k.exe \"C:\\a b\\\\\" a\\\\\\\\\\\"b \"\" run");

  const core::cmd::InstallAutostart command{.elevated = false,
                                            .server = "https://hub.test",
                                            .codec = core::CodecChoice::Vp9With444,
                                            .audio_out = "Speakers"};
  const auto from_cli = autostart_options_for(command, std::nullopt, "C:\\s.toml");
  EXPECT_EQ(from_cli.extra_args,
            (std::vector<std::string>{"--server", "https://hub.test", "--codec", "vp9-444",
                                      "--audio-out", "Speakers"}));
  EXPECT_FALSE(from_cli.pairing_file);
  EXPECT_EQ(from_cli.settings_file, std::filesystem::path("C:\\s.toml"));
  EXPECT_FALSE(from_cli.program || from_cli.log_file);
}

TEST(AutostartCommandLine, LauncherConsoleHostOrTheProgram) {
  platform::sim::TestMachine m;
  PlatformPathFactsScope folders;
  const UserInstall u = user_install(m);
  AutostartOptions options;
  options.program = u.program;
  options.extra_args = {"--server", "https://hub.test"};
  const std::vector<std::string> tail = {u.program.string(), "--log-file", u.log.string(),    "run",
                                         "--tray",           "--server",   "https://hub.test"};
  std::vector<std::string> headless_args{"--headless"};
  headless_args.insert(headless_args.end(), tail.begin(), tail.end());
  const LogonCommand headless{u.conhost.string(), headless_args};
  std::vector<std::string> launcher_args{u.conhost.string()};
  launcher_args.insert(launcher_args.end(), headless_args.begin(), headless_args.end());

  auto command = autostart_command(options);
  ASSERT_TRUE(command) << command.error().joined();
  EXPECT_EQ(*command, (LogonCommand{u.launcher.string(), launcher_args}));
  EXPECT_TRUE(std::filesystem::is_directory(u.log.parent_path()));

  // The launcher never starts itself.
  AutostartOptions of_launcher = options;
  of_launcher.program = u.launcher;
  command = autostart_command(of_launcher);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, u.conhost.string());
  EXPECT_EQ(command->arguments.at(1), u.launcher.string());

  // A console-subsystem launcher, or none, is not used.
  write_pe_program(u.launcher, 3);
  EXPECT_EQ(*autostart_command(options), headless);
  std::filesystem::remove(u.launcher);
  EXPECT_EQ(*autostart_command(options), headless);

  // Without the console host the program comes first, with a warning.
  std::filesystem::remove(u.conhost);
  RecordedLog log;
  EXPECT_EQ(
      *autostart_command(options),
      (LogonCommand{u.program.string(), std::vector<std::string>(tail.begin() + 1, tail.end())}));
  EXPECT_EQ(log.with_message("no conhost.exe with --headless (Windows before 10 1809): the console "
                             "will be visible")
                .size(),
            1u);

  // The log's folder cannot be made.
  options.log_file = u.program / "streamer.log";
  command = headless_console_command(options);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().chain().front(), "creating " + u.program.string());
}

TEST(AutostartRunValue, ReadWriteRemoveAndTheSizeLimit) {
  platform::sim::TestMachine m;
  PlatformPathFactsScope folders;
  EXPECT_FALSE(read_run_value());
  ASSERT_TRUE(write_run_value("\"C:\\k k.exe\" run 한글"));
  EXPECT_EQ(read_run_value(), "\"C:\\k k.exe\" run 한글");
  EXPECT_EQ(run_value_in_registry_file(m, "Kestrovan"), "\"C:\\k k.exe\" run 한글");

  // 8,192 bytes with the NUL fit; one byte more, or a missing NUL that does not fit, do not.
  const std::string fits(4095, 'a');
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "Kestrovan",
                       platform::reg_string(fits));
  EXPECT_EQ(read_run_value(), fits);
  const std::string too_long(4096, 'a');
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "Kestrovan",
                       platform::reg_string(too_long));
  EXPECT_FALSE(read_run_value());
  // An unpaired surrogate becomes U+FFFD; another type reads as none.
  platform::RegValue lone{
      platform::RegType::String,
      {std::byte{'a'}, std::byte{0}, std::byte{0x00}, std::byte{0xd8}, std::byte{0}, std::byte{0}}};
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "Kestrovan", lone);
  EXPECT_EQ(read_run_value(), "a\xef\xbf\xbd");
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "Kestrovan",
                       platform::reg_dword(1));
  EXPECT_FALSE(read_run_value());
  // Too long reads as absent, so there is nothing to refresh.
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "Kestrovan",
                       platform::reg_string(too_long));
  EXPECT_TRUE(refresh_run_value({}));
  EXPECT_EQ(run_value_in_registry_file(m, "Kestrovan"), too_long);

  // Removing: absent names are no error; true once one went.
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "KestrovanApp",
                       platform::reg_string("x"));
  auto removed = remove_run_value(kLegacyRunValueNames);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  removed = remove_run_value(kLegacyRunValueNames);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  removed = remove_all_run_values();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(run_value_in_registry_file(m, "Kestrovan"));
}

TEST(AutostartRunValue, RefreshRewritesOnlyAValueThatDiffers) {
  platform::sim::TestMachine m;
  PlatformPathFactsScope folders;
  const UserInstall u = user_install(m);
  AutostartOptions options;
  options.program = u.program;
  // No value: nothing is written.
  ASSERT_TRUE(refresh_run_value(options));
  EXPECT_FALSE(read_run_value());
  ASSERT_TRUE(write_run_value("old"));
  RecordedLog log;
  ASSERT_TRUE(refresh_run_value(options));
  const std::string now = command_line_text(*autostart_command(options));
  EXPECT_EQ(read_run_value(), now);
  EXPECT_EQ(log.with_message("the logon entry now reads " + now).size(), 1u);
  log.clear();
  ASSERT_TRUE(refresh_run_value(options));
  EXPECT_TRUE(log.with_message("the logon entry now reads " + now).empty());
}

// install-autostart --server https://hub.test and uninstall-autostart for one user, twice.
TEST(AutostartCommands, PerUserInstallThenUninstall) {
  platform::sim::TestMachine m;
  PlatformPathFactsScope folders;
  const UserInstall u = user_install(m);
  m.set_registry_value(platform::RegHive::CurrentUser, kRunKeyPath, "Corvalith Streamer",
                       platform::reg_string("old"));
  AutostartOptions options = autostart_options_for(
      {.elevated = false, .server = "https://hub.test"}, std::nullopt, std::nullopt);
  options.program = u.program;
  auto text = install_autostart(options, false);
  ASSERT_TRUE(text) << text.error().joined();
  EXPECT_EQ(*text, "The streamer starts at logon, without a window. Log: " + u.log.string());
  const auto value = run_value_in_registry_file(m, "Kestrovan");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, command_line_text(
                        u.launcher.string(),
                        std::vector<std::string>{u.conhost.string(), "--headless",
                                                 u.program.string(), "--log-file", u.log.string(),
                                                 "run", "--tray", "--server", "https://hub.test"}));
  EXPECT_FALSE(run_value_in_registry_file(m, "Corvalith Streamer"));

  text = uninstall_autostart();
  ASSERT_TRUE(text) << text.error().joined();
  EXPECT_EQ(*text, "The streamer no longer starts at logon.");
  EXPECT_FALSE(read_run_value());
  text = uninstall_autostart();
  ASSERT_TRUE(text) << text.error().joined();
  EXPECT_EQ(*text, "The streamer was not set to start at logon.");
  EXPECT_EQ(uninstall_autostart_command(), "The streamer was not set to start at logon.\n");
}

}  // namespace
}  // namespace kestrovan::install
