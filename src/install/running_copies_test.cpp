#include "install/running_copies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "base/testing/recorded_log_test_support.h"
#include "install/testing/install_test_support.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

using namespace std::chrono_literals;
using testing::kUserSid;
using testing::read_text;
using testing::shell_quoted;
using testing::write_script;
using testing::write_text;

constexpr char kAnotherUserSid[] = "S-1-5-21-9-9-9-1001";

std::unique_ptr<platform::Child> start_copy(const std::filesystem::path& program) {
  auto child = platform::processes().spawn({.application = program});
  EXPECT_TRUE(child) << child.error().text;
  return child ? std::move(*child) : nullptr;
}

bool copy_runs(platform::Child& child) {
  auto ended = child.wait(0ms);
  return ended && !ended->has_value();
}

// Gives the process the token `token` (processes.json's overlay for its id and start).
void set_copy_token(platform::sim::TestMachine& m, uint32_t pid, const nlohmann::json& token) {
  auto facts = m.read_json("processes.json");
  if (!facts.contains("overlays"))
    facts["overlays"] = nlohmann::json::array();
  facts["overlays"].push_back(
      {{"pid", pid}, {"start", platform::processes().process_start_time(pid)}, {"token", token}});
  m.write_json("processes.json", facts);
}

// The tray window of `pid`: its menu command 1 ends the process, as the tray's does.
platform::WindowId open_tray_window(platform::sim::TestMachine& m,
                                    uint32_t pid,
                                    bool quits = true) {
  nlohmann::json behaviour = {{"on_close", "exit"}};
  if (quits)
    behaviour["on_command"] = {{"1", "exit"}};
  return m.open_window({.pid = pid,
                        .cls = kTrayWindowClass,
                        .visible = false,
                        .content = nullptr,
                        .more = {{"behaviour", behaviour}}});
}

TEST(RunningCopies, TaskkillArguments) {
  const uint32_t two[] = {4120, 5532};
  EXPECT_EQ(taskkill_arguments("KestrovanAgent.exe", two),
            "/f /fi \"IMAGENAME eq KestrovanAgent.exe\" /pid 4120 /pid 5532");
  EXPECT_EQ(taskkill_arguments("KestrovanAgent.exe", {}),
            "/f /fi \"IMAGENAME eq KestrovanAgent.exe\"");
}

// Real copies of one program: one with a tray window that quits when asked, one without that is
// terminated, an elevated one that is only named, another user's and a kept one that stay.
TEST(RunningCopies, StoppingEndsEachCopyAsItCan) {
  platform::sim::TestMachine m;
  const auto agent =
      m.sim_app("Program Files/Kestrovan/KestrovanAgent.exe", {{"steps", nlohmann::json::array()}});
  const auto other =
      m.sim_app("Program Files/Other/KestrovanAgent.exe", {{"steps", nlohmann::json::array()}});
  auto polite = start_copy(agent.path);
  auto plain = start_copy(agent.path);
  auto elevated = start_copy(agent.path);
  auto foreign = start_copy(agent.path);
  auto kept = start_copy(agent.path);
  auto elsewhere = start_copy(other.path);
  ASSERT_TRUE(polite && plain && elevated && foreign && kept && elsewhere);
  set_copy_token(m, elevated->pid(), {{"elevation", "full"}});
  set_copy_token(m, foreign->pid(), {{"user_sid", kAnotherUserSid}});
  open_tray_window(m, polite->pid());
  // A tray window of another process does not count for this one.
  open_tray_window(m, elsewhere->pid());

  EXPECT_TRUE(process_runs_program(polite->pid(), agent.windows_path));
  EXPECT_TRUE(process_runs_program(polite->pid(), agent.path));
  EXPECT_FALSE(process_runs_program(elsewhere->pid(), agent.path));
  EXPECT_EQ(find_tray_window(polite->pid()).has_value(), true);
  EXPECT_FALSE(find_tray_window(plain->pid()));

  RecordedLog log;
  const uint32_t keep[] = {kept->pid()};
  const auto left = stop_installed_streamer(agent.path, keep, std::string(kUserSid));
  EXPECT_EQ(left, std::vector<uint32_t>{elevated->pid()});
  EXPECT_FALSE(copy_runs(*polite));
  EXPECT_FALSE(copy_runs(*plain));
  EXPECT_TRUE(copy_runs(*elevated));
  EXPECT_TRUE(copy_runs(*foreign));
  EXPECT_TRUE(copy_runs(*kept));
  EXPECT_TRUE(copy_runs(*elsewhere));

  const auto asked = log.with_message("the installed streamer quit when asked");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].field("pid"), std::to_string(polite->pid()));
  const auto stopped = log.with_message("stopped the installed streamer");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].field("pid"), std::to_string(plain->pid()));
  const auto admin =
      log.with_message("the installed streamer runs as administrator: not ended here");
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0].field("pid"), std::to_string(elevated->pid()));
  for (const auto& line : log.with_message("stopping the installed streamer")) {
    EXPECT_EQ(line.field("tray"),
              line.field("pid") == std::to_string(polite->pid()) ? "true" : "false");
  }

  // This user's own copies, from an elevated process: the elevated one ends too, another user's
  // stays.
  m.set_default_identity(platform::Elevation::Full);
  EXPECT_TRUE(stop_own_copies(agent.path).empty());
  EXPECT_FALSE(copy_runs(*elevated));
  EXPECT_FALSE(copy_runs(*kept));
  EXPECT_TRUE(copy_runs(*foreign));
  // Without an owner filter every copy but this process goes.
  EXPECT_TRUE(stop_installed_streamer(agent.windows_path, {}, std::nullopt).empty());
  EXPECT_FALSE(copy_runs(*foreign));
  EXPECT_TRUE(copy_runs(*elsewhere));
  EXPECT_TRUE(elsewhere->terminate(1));
}

// A tray window that does not answer the command: the copy is terminated after the wait.
TEST(RunningCopies, ACopyThatDoesNotQuitIsTerminated) {
  platform::sim::TestMachine m;
  const auto agent =
      m.sim_app("Program Files/Kestrovan/KestrovanAgent.exe", {{"steps", nlohmann::json::array()}});
  auto deaf = start_copy(agent.path);
  ASSERT_TRUE(deaf);
  open_tray_window(m, deaf->pid(), false);
  RecordedLog log;
  EXPECT_TRUE(stop_installed_streamer(agent.path, {}, std::nullopt).empty());
  EXPECT_FALSE(copy_runs(*deaf));
  EXPECT_TRUE(log.with_message("the installed streamer quit when asked").empty());
  EXPECT_EQ(log.with_message("stopped the installed streamer").size(), 1u);
}

TEST(RunningCopies, AnotherCopyInThisSession) {
  platform::sim::TestMachine m;
  const auto agent =
      m.sim_app("Program Files/Kestrovan/KestrovanAgent.exe", {{"steps", nlohmann::json::array()}});
  auto copy = start_copy(agent.path);
  ASSERT_TRUE(copy);
  // Without its tray window it does not count.
  EXPECT_FALSE(another_copy_in_session(agent.path, {}));
  open_tray_window(m, copy->pid());
  EXPECT_TRUE(another_copy_in_session(agent.path, {}));
  const uint32_t keep[] = {copy->pid()};
  EXPECT_FALSE(another_copy_in_session(agent.path, keep));
  // The SID texts are compared without ASCII case.
  set_copy_token(m, copy->pid(), {{"user_sid", "s-1-5-21-1000000001-2000000002-3000000003-1001"}});
  EXPECT_TRUE(another_copy_in_session(agent.path, {}));
  set_copy_token(m, copy->pid(), {{"session", 2}});
  EXPECT_FALSE(another_copy_in_session(agent.path, {}));
  // Seen from session 0 (a service) or an unknown session, there is no interactive copy.
  set_copy_token(m, copy->pid(), {{"session", 0}});
  for (const uint32_t session : {0u, 0xFFFFFFFFu}) {
    set_copy_token(m, platform::processes().self(), {{"session", session}});
    EXPECT_FALSE(another_copy_in_session(agent.path, {})) << session;
  }
  EXPECT_TRUE(copy->terminate(1));
}

TEST(RunningCopies, ElevatedCopiesEndThroughTaskkillOrAreNamed) {
  platform::sim::TestMachine m;
  const std::vector<StopEntry> entries = {
      {"KestrovanAgent.exe", {4120, 5532}}, {"Kestrovan.exe", {}}, {"Other.exe", {77}}};
  ::testing::internal::CaptureStdout();
  stop_elevated_streamer(entries, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Kestrovan runs as administrator (PID [4120, 5532, 77]) and was not stopped: that "
            "takes an administrator.\n");
  ::testing::internal::CaptureStdout();
  stop_elevated_streamer({{"KestrovanAgent.exe", {}}}, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  const auto args_file = m.root() / "taskkill-args.txt";
  write_script(m.root() / "drive_c" / "Windows" / "System32" / "taskkill.exe",
               "printf '%s|' \"$@\" >> " + shell_quoted(args_file.string()) + "\necho >> " +
                   shell_quoted(args_file.string()) + "\nexit 0");
  RecordedLog log;
  stop_elevated_streamer(entries, false);
  EXPECT_EQ(read_text(args_file),
            "/f|/fi|IMAGENAME eq KestrovanAgent.exe|/pid|4120|/pid|5532|\n"
            "/f|/fi|IMAGENAME eq Other.exe|/pid|77|\n");
  const auto ended = log.with_message("the elevated stop ended");
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].field("code"), "0");
  EXPECT_EQ(ended[0].field("pids"), "[4120, 5532]");
  EXPECT_EQ(ended[0].field("image"), "KestrovanAgent.exe");

  m.write_json("shell/uac.json", {{"answer", "decline"}});
  log.clear();
  stop_elevated_streamer({{"KestrovanAgent.exe", {4120}}}, false);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].message.starts_with("the streamer running as administrator stays: "))
      << log.lines()[0].message;
  EXPECT_EQ(log.lines()[0].field("pids"), "[4120]");
}

TEST(RunningCopies, OldInstallsGo) {
  platform::sim::TestMachine m;
  const auto local = platform::machine().known_folder(platform::KnownFolder::LocalAppData);
  const auto roaming = platform::machine().known_folder(platform::KnownFolder::RoamingAppData);
  ASSERT_TRUE(local && roaming);
  const auto old_folder = *local / "Programs" / "KestrovanApp";
  const auto link =
      *roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "KestrovanApp.lnk";
  const auto key_exists = [] {
    return platform::registry()
        .open(platform::RegHive::CurrentUser, kOldUninstallKey, platform::RegAccess::Read)
        .ok();
  };
  const auto running_program = *local / "Programs" / "Kestrovan" / "KestrovanAgent.exe";

  // The Apps & features key of an old install whose folder is gone.
  m.set_registry_value(platform::RegHive::CurrentUser, kOldUninstallKey, "DisplayName",
                       platform::reg_string("KestrovanApp"));
  write_text(link, "{}");
  RecordedLog log;
  remove_old_installs(running_program);
  EXPECT_FALSE(key_exists());
  EXPECT_FALSE(std::filesystem::exists(link));
  const auto entry = log.with_message("removed the Apps & features entry of an old install");
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0].field("name"), "KestrovanApp");

  // The folder, with a running copy of the old program in it.
  const auto old_app =
      m.sim_app("Users/kv-user/AppData/Local/Programs/KestrovanApp/KestrovanApp.exe",
                {{"steps", nlohmann::json::array()}});
  ASSERT_EQ(old_app.path.parent_path(), old_folder);
  write_text(old_folder / "data" / "x.txt", "x");
  auto copy = start_copy(old_app.path);
  ASSERT_TRUE(copy);
  log.clear();
  remove_old_installs(running_program);
  EXPECT_FALSE(copy_runs(*copy));
  EXPECT_FALSE(std::filesystem::exists(old_folder));
  const auto removed = log.with_message("removed the install under its old name");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].field("dir"), old_folder.string());
  EXPECT_TRUE(log.with_message("removed the Apps & features entry of an old install").empty());

  // Run from inside the old folder, it stays.
  write_text(old_folder / "KestrovanApp.exe", "old");
  remove_old_installs(old_folder / "KestrovanApp.exe");
  EXPECT_TRUE(std::filesystem::exists(old_folder / "KestrovanApp.exe"));
}

}  // namespace
}  // namespace kestrovan::install
