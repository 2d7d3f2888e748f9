#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/program_files.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/sim/sim_shell.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/windows_paths.h"
#include "platform/tokens.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

TEST(SimMachineTest, DefaultMachineHasItsUserFoldersAndNoPackage) {
  TestMachine m;
  auto& machine = platform::machine();
  EXPECT_EQ(machine.user(),
            (MachineUser{"kv-user", "S-1-5-21-1000000001-2000000002-3000000003-1001"}));
  EXPECT_EQ(machine.computer_name(), "KV-SIM-PC");
  EXPECT_EQ(machine.ui_language(), 0x0409);
  EXPECT_EQ(machine.os_version(), "10.0.22631");
  EXPECT_EQ(machine.package_full_name().error().code, win::kNoPackage);
  EXPECT_GE(machine.logical_processors(), 1u);

  const auto profile = m.root() / "drive_c/Users/kv-user";
  EXPECT_EQ(*machine.known_folder(KnownFolder::LocalAppData), profile / "AppData/Local");
  EXPECT_EQ(*machine.known_folder(KnownFolder::ProgramData), m.root() / "drive_c/ProgramData");
  EXPECT_TRUE(std::filesystem::is_directory(*machine.known_folder(KnownFolder::UserPrograms)));
  EXPECT_TRUE(std::filesystem::is_directory(*machine.known_folder(KnownFolder::System)));
}

TEST(SimMachineTest, WindowsVariablesFallBackToTheFolders) {
  TestMachine m;
  auto& machine = platform::machine();
  unsetenv("APPDATA");
  EXPECT_EQ(machine.env("APPDATA"), (m.root() / "drive_c/Users/kv-user/AppData/Roaming").string());
  EXPECT_EQ(machine.env("SystemRoot"), (m.root() / "drive_c/Windows").string());
  setenv("APPDATA", "/elsewhere", 1);
  EXPECT_EQ(machine.env("APPDATA"), "/elsewhere");
  unsetenv("APPDATA");
  EXPECT_EQ(machine.env("KESTROVAN_NOT_SET_ANYWHERE"), std::nullopt);
}

TEST(SimMachineTest, FactsFollowMachineJsonChanges) {
  TestMachine m;
  m.set_ui_language(0x0412);
  m.set_package("Kestrovan_1.0.0.0_x64__abc");
  EXPECT_EQ(platform::machine().ui_language(), 0x0412);
  EXPECT_EQ(*platform::machine().package_full_name(), "Kestrovan_1.0.0.0_x64__abc");
  m.set_dpi_awareness_levels({"system"});
  EXPECT_FALSE(platform::machine().set_dpi_awareness(DpiAwareness::PerMonitorV2));
  EXPECT_TRUE(platform::machine().set_dpi_awareness(DpiAwareness::System));
}

TEST(SimShellTest, BoxesAreAnsweredByTheFirstMatchingRuleAndLogged) {
  TestMachine m({.manual_clock = true});
  m.answer_boxes({.contains = "Uninstall", .answer = Answer::Yes});
  m.answer_boxes({.contains = "Uninstall", .answer = Answer::Cancel});
  BoxStyle yes_no{.buttons = BoxButtons::YesNo, .icon = BoxIcon::Question, .default_button = 1};
  EXPECT_EQ(platform::shell().message_box(0, "Uninstall Kestrovan?", "Kestrovan", yes_no),
            Answer::Yes);
  // No rule: the default button.
  EXPECT_EQ(platform::shell().message_box(0x10012, "Other", "T", yes_no), Answer::No);
  EXPECT_EQ(platform::shell().message_box(0, "Note", "T", {}), Answer::Ok);
  const auto boxes = m.boxes_shown();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0]["text"], "Uninstall Kestrovan?");
  EXPECT_EQ(boxes[0]["answer"], "yes");
  EXPECT_EQ(boxes[0]["buttons"], "yes_no");
  EXPECT_EQ(boxes[1]["owner"], 0x10012);
  EXPECT_EQ(boxes[1]["answer"], "no");
  EXPECT_EQ(boxes[2]["pid"], getpid());
}

TEST(SimShellTest, AWaitingRuleAnswersWhenTheClockHasPassed) {
  TestMachine m({.manual_clock = true});
  m.answer_boxes({.contains = "slow", .answer = Answer::Ok, .wait = 5s});
  std::atomic<bool> answered{false};
  std::thread box([&] {
    platform::shell().message_box(0, "slow box", "T", {});
    answered = true;
  });
  while (m.clock().sleepers() == 0)
    std::this_thread::yield();
  m.clock().advance(4s);
  EXPECT_FALSE(answered);
  m.clock().advance(1s);
  box.join();
  EXPECT_TRUE(answered);
}

TEST(SimTokensTest, DefaultIdentityAndOverlays) {
  TestMachine m;
  auto self = platform::tokens().self_facts();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->elevation, Elevation::Limited);
  EXPECT_TRUE(self->admin_member);
  EXPECT_EQ(self->session, 1u);

  m.set_default_identity(Elevation::Full);
  EXPECT_EQ(platform::tokens().self_facts()->elevation, Elevation::Full);

  m.write_json(
      "processes.json",
      {{"overlays", {{{"pid", 0x40000001}, {"token", {{"local_system", true}, {"session", 0}}}}}}});
  auto phantom = platform::tokens().facts(0x40000001);
  ASSERT_TRUE(phantom);
  EXPECT_TRUE(phantom->local_system);
  EXPECT_EQ(phantom->user_sid, "S-1-5-18");
  EXPECT_EQ(phantom->session, 0u);
}

TEST(TestMachineTest, RootIsRemovedWhenTheTestPasses) {
  std::filesystem::path root;
  {
    TestMachine m;
    root = m.root();
    EXPECT_EQ(std::getenv("KESTROVAN_SIM_ROOT"), root.string());
    EXPECT_TRUE(std::filesystem::exists(root / "machine.json"));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(SimProcessesTest, ImagePathsAreWindowsPaths) {
  TestMachine m;
  const auto c = m.root() / "drive_c";
  struct Case {
    std::filesystem::path host;
    const char* windows;
  } cases[] = {
      {c / "Program Files/Acme/App.exe", "C:\\Program Files\\Acme\\App.exe"},
      {c / "Windows/../Tools/./x.exe", "C:\\Tools\\x.exe"},
      {"/usr/bin/python3", "Z:\\usr\\bin\\python3"},
      {m.root() / "drive_cx/a.exe", nullptr},  // a sibling folder is not drive C:
  };
  for (const auto& k : cases) {
    const std::string windows = windows_path_of(c, k.host);
    if (k.windows) {
      EXPECT_EQ(windows, k.windows);
      EXPECT_EQ(host_path_of(c, windows), k.host.lexically_normal());
    } else {
      EXPECT_TRUE(windows.starts_with("Z:\\")) << windows;
    }
  }
  // Nothing leaves its drive, as on Windows; other drives have no files here.
  EXPECT_EQ(host_path_of(c, "C:\\..\\..\\etc\\passwd"), c / "etc/passwd");
  EXPECT_EQ(host_path_of(c, "c:/Users/../../x"), c / "x");
  EXPECT_EQ(host_path_of(c, "D:\\x"), std::nullopt);
  EXPECT_EQ(host_path_of(c, "x.exe"), std::nullopt);

  // The file a program path names: the drive's own spelling of names that differ in letter case
  // only, a known folder's host path with a Windows tail, host paths and bare names as they are.
  const auto app = c / "Program Files/Acme/App.exe";
  std::filesystem::create_directories(app.parent_path());
  std::ofstream(app) << "MZ";
  struct FileCase {
    std::string text;
    std::filesystem::path file;
  } files[] = {
      {R"(c:\PROGRAM FILES\acme\app.EXE)", app},
      {"C:/Program Files/Acme/App.exe", app},
      {(c / "Program Files").string() + "\\Acme\\App.exe", app},
      {R"(c:\program files\acme\missing.exe)", c / "Program Files/Acme/missing.exe"},
      {"Z:\\usr\\bin", "/usr/bin"},
      {app.string(), app},
      {"notepad.exe", "notepad.exe"},
  };
  for (const auto& f : files)
    EXPECT_EQ(machine_file_of(c, f.text), f.file) << f.text;
  EXPECT_EQ(platform::program_file("\"C:\\Program Files\\Acme\\App.exe\""), app);
  EXPECT_EQ(platform::windows_program_path(app), "C:\\Program Files\\Acme\\App.exe");
  EXPECT_TRUE(platform::is_full_program_path("c:/x.exe"));
  EXPECT_TRUE(platform::is_full_program_path("\\\\server\\share\\x.exe"));
  EXPECT_TRUE(platform::is_full_program_path("/usr/bin/python3"));
  EXPECT_FALSE(platform::is_full_program_path("x.exe"));
  EXPECT_FALSE(platform::is_full_program_path("C:x.exe"));
  EXPECT_FALSE(platform::is_full_program_path("Tools\\x.exe"));

  auto& processes = platform::processes();
  EXPECT_EQ(processes.self(), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(processes.image_path(0x40000000), "C:\\Windows\\explorer.exe");  // the shell
  m.add_phantom({.pid = 0x40000007, .exe = "consent.exe"});
  EXPECT_EQ(processes.image_path(0x40000007), "C:\\Windows\\System32\\consent.exe");
  EXPECT_EQ(processes.image_path(0x40000008), std::nullopt);
  EXPECT_EQ(processes.app_user_model_id(0x40000007).error().code, win::kAppModelNoApplication);
  EXPECT_EQ(processes.app_user_model_id(0x3ffffff0).error().code, 87);
}

// Start times and "now" share one scale: a process started later is never below it.
TEST(SimProcessesTest, LaterStartsAreNotBelowTheStartTimeNow) {
  TestMachine m;
  auto& processes = platform::processes();
  for (int i = 0; i < 20; ++i) {
    const uint64_t now = processes.start_time_now();
    auto child = m.spawn({"/bin/sleep", "5"});
    EXPECT_GE(processes.process_start_time(child.pid()), now) << i;
  }
}

// A start under another process is that process's child, as the machine reports it, and the
// final path of a file is its Windows path whichever form names it.
TEST(SimProcessesTest, ReportedParentsAndFinalPaths) {
  TestMachine m;
  auto& processes = platform::processes();
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", nlohmann::json::array()}});
  auto child = processes.spawn({.application = app.path, .parent = 0x40000000});
  ASSERT_TRUE(child);
  bool listed = false;
  for (const auto& entry : processes.child_processes(0x40000000))
    listed = listed || (entry.pid == (*child)->pid() && entry.parent == 0x40000000u);
  EXPECT_TRUE(listed);
  EXPECT_TRUE((*child)->terminate(1));

  auto& machine = platform::machine();
  EXPECT_EQ(machine.final_path(app.path.string()), app.windows_path);
  EXPECT_EQ(machine.final_path("c:/program files/../Program Files/Acme/App.exe"), app.windows_path);
  EXPECT_EQ(machine.final_path(R"(C:\Program Files\Acme\Missing.exe)"), std::nullopt);
}

// Elevated runs follow the UAC answer; Explorer's starts run under the shell with its identity.
TEST(SimShellTest, ElevatedRunsAndExplorerStarts) {
  TestMachine m;
  auto& shell = platform::shell();
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", {{{"exit", 4}}}}});
  auto elevated = shell.run_elevated(app.windows_path, "", std::nullopt);
  ASSERT_TRUE(elevated);
  const auto ran = m.read_json("processes.json")["overlays"].back();
  EXPECT_EQ(ran["pid"], (*elevated)->pid());
  EXPECT_EQ(ran["token"]["elevation"], "full");
  EXPECT_EQ(*(*elevated)->wait(20s), std::optional<int32_t>(4));
  m.write_json("shell/uac.json", {{"answer", "decline"}});
  EXPECT_EQ(shell.run_elevated(app.path, "", std::nullopt).error().code, win::kCancelled);
  m.write_json("shell/uac.json", {{"answer", "accept"}});
  m.fault({.point = "shell.runas", .error = 5u, .times = 1});
  EXPECT_EQ(shell.run_elevated(app.path, "", std::nullopt).error().code, win::kAccessDenied);

  EXPECT_TRUE(shell.execute_via_explorer(app.path, "", std::nullopt));
  const auto overlay = m.read_json("processes.json")["overlays"].back();
  EXPECT_EQ(overlay["parent"], 0x40000000u);
  EXPECT_EQ(overlay["token"]["elevation"], "limited");
  m.fault({.point = "shell.explorer", .error = 5u, .times = 1});
  EXPECT_EQ(shell.execute_via_explorer(app.path, "", std::nullopt).error().code,
            win::kAccessDenied);
}

// Activation starts a Store package's program under the Store host with the shell's identity and
// the package's AppUserModelID; a running package is activated again; unknown ones fail.
TEST(SimShellTest, StoreAppsAreActivated) {
  TestMachine m;
  auto& shell = platform::shell();
  const auto app =
      m.sim_app("Program Files/WindowsApps/Acme/Acme.exe", {{"steps", nlohmann::json::array()}});
  m.add_store_app({{"aumid", "Acme_8wekyb3d8bbwe!App"}, {"program", app.windows_path}});
  m.add_store_app({{"aumid", "NoProgram!App"}});
  auto pid = shell.activate_store_app("acme_8wekyb3d8bbwe!app", "");
  ASSERT_TRUE(pid) << pid.error().text;
  const auto facts = m.read_json("processes.json");
  const auto overlay = facts["overlays"].back();
  EXPECT_EQ(overlay["pid"], *pid);
  EXPECT_EQ(overlay["parent"], kStoreHostPid);
  EXPECT_EQ(overlay["token"]["elevation"], "limited");
  EXPECT_EQ(overlay["aumid"], "Acme_8wekyb3d8bbwe!App");
  bool host_listed = false;
  for (const auto& p : platform::processes().list_processes())
    host_listed = host_listed || (p.pid == kStoreHostPid && p.name == "svchost.exe");
  EXPECT_TRUE(host_listed);
  EXPECT_EQ(*platform::processes().app_user_model_id(*pid), "Acme_8wekyb3d8bbwe!App");
  // Running: the same process again.
  auto again = shell.activate_store_app("Acme_8wekyb3d8bbwe!App", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pid);

  struct Case {
    const char* aumid;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"Nobody!App", 0x80070490u, "the activation manager did not start it: Element not found."},
      {"NoProgram!App", 0x80070002u,
       "the activation manager did not start it: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    auto failed = shell.activate_store_app(c.aumid, "");
    ASSERT_FALSE(failed) << c.aumid;
    EXPECT_EQ(static_cast<uint32_t>(failed.error().code), c.code) << c.aumid;
    EXPECT_EQ(failed.error().text, c.text);
  }
  m.fault({.point = "shell.activate", .error = 5u, .times = 1});
  EXPECT_EQ(shell.activate_store_app("Acme_8wekyb3d8bbwe!App", "").error().code,
            win::kAccessDenied);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace
}  // namespace kestrovan::platform::sim
