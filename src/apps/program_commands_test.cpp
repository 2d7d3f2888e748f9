// Apps configured as Windows users write their commands, started for a session on the simulated
// machine with real child processes: full Windows paths in their spellings, %NAME% references,
// command lines with arguments, bare names found by the program search and App Paths, and the
// examples of the settings template, each with a kestrovan-sim-app copy at its program's place.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "apps/app_launch.h"
#include "apps/app_matcher.h"
#include "apps/path_texts.h"
#include "apps/process_start.h"
#include "apps/program_paths.h"
#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "platform/processes.h"
#include "platform/program_files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "state/settings_file.h"

namespace kestrovan::apps {
namespace {

using nlohmann::json;
using platform::sim::TestMachine;
namespace fs = std::filesystem;

constexpr char kSlowWindows[] = "C:\\Program Files\\Slow Program\\slow.exe";

json one_window(const std::string& title) {
  return {{"steps",
           {{{"window",
              {{"class", title + "Main"}, {"title", title}, {"frame", {100, 100, 900, 700}}}}}}}};
}

// The started root's arguments after its program name (/proc/PID/cmdline).
std::vector<std::string> arguments_of(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');)
    out.push_back(arg);
  if (!out.empty())
    out.erase(out.begin());
  return out;
}

// Launches the one configured app for a session; the window's launch, or a failure's text.
struct Launched {
  std::optional<Launch> launch;
  std::string failure;
};
Launched launch_app(const state::AppSpec& app) {
  state::AppsSettings settings;
  settings.list.push_back(app);
  AppsManager manager(settings, system_apps_manager_ops());
  std::atomic<bool> ended{false};
  auto result = launch_app_for_session(manager, app_id(app.name), ended);
  if (auto* window = std::get_if<LaunchWindow>(&result))
    return {window->launch, {}};
  if (auto* error = std::get_if<LaunchError>(&result))
    return {std::nullopt, error->text};
  if (auto* none = std::get_if<NoWindow>(&result)) {
    if (none->launch && none->launch->job)
      (void)none->launch->job->terminate(1);
    return {std::nullopt, none->text()};
  }
  return {std::nullopt, "the launch ended otherwise"};
}

// Ends what a launch started, and waits until its window is gone, so that the next launch does
// not find it open.
void stop_started(const std::optional<Launch>& launch) {
  if (!launch || !launch->job)
    return;
  (void)launch->job->terminate(1);
  const uint32_t pid = launch->root.pid;
  EXPECT_TRUE(eventually([&] {
    const auto windows = list_open_windows();
    return std::none_of(windows.begin(), windows.end(),
                        [&](const auto& w) { return window_app_process_id(w.id) == pid; });
  }));
}

// Restores an environment variable at the end of a scope.
class PathVariable {
 public:
  PathVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~PathVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  PathVariable(const PathVariable&) = delete;
  PathVariable& operator=(const PathVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProgramCommands, WindowsPathsAndCommandLinesNameTheMachinesFile) {
  TestMachine m;
  const auto slow = m.sim_app("Program Files/Slow Program/slow.exe", one_window("Slow"));
  ASSERT_EQ(slow.windows_path, kSlowWindows);
  const auto road = m.sim_app("Tools/Road/RoadApp.exe", one_window("Road"));
  // A program planted where the first word of an unquoted path ends does not take its place.
  m.sim_app("Program.exe", one_window("Planted"));
  m.set_registry_value(platform::RegHive::LocalMachine,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Slower.exe", "",
                       platform::reg_string("\"C:\\Program Files\\Slow Program\\slow.exe\""));
  // The machine's PATH holds a Windows folder; the host's own folders stay on it.
  const char* host_path = std::getenv("PATH");
  PathVariable path("PATH", std::string("C:\\Tools\\Road;") + (host_path ? host_path : ""));

  struct Case {
    std::string command;
    std::vector<std::string> args;  // the app's own
    std::string image;              // what the started process reports
    std::vector<std::string> passed;
  };
  const std::string road_image = "C:\\Tools\\Road\\RoadApp.exe";
  const std::vector<Case> cases = {
      {kSlowWindows, {}, kSlowWindows, {}},
      {"C:/Program Files/Slow Program/slow.exe", {}, kSlowWindows, {}},
      {"c:\\PROGRAM FILES\\slow program\\Slow.exe", {}, kSlowWindows, {}},
      {"\"C:\\Program Files\\Slow Program\\slow.exe\"", {}, kSlowWindows, {}},
      {"\"C:\\Program Files\\Slow Program\\slow.exe\" --level \"two words\"",
       {"--own"},
       kSlowWindows,
       {"--level", "two words", "--own"}},
      {"C:\\Program Files\\Slow Program\\slow.exe --level 3", {}, kSlowWindows, {"--level", "3"}},
      {"%ProgramFiles%\\Slow Program\\slow.exe", {}, kSlowWindows, {}},
      {"RoadApp.exe", {}, road_image, {}},
      {"RoadApp", {"-x"}, road_image, {"-x"}},
      {"Slower.exe", {}, kSlowWindows, {}},
      {slow.path.string(), {}, kSlowWindows, {}},  // the host's own path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto started = launch_app({.name = "Slow", .command = c.command, .args = c.args});
    ASSERT_TRUE(started.launch) << started.failure;
    const uint32_t pid = started.launch->root.pid;
    EXPECT_EQ(platform::processes().image_path(pid), c.image);
    EXPECT_EQ(arguments_of(pid), c.passed);
    stop_started(started.launch);
  }

  // Resolution answers Windows paths: as given, or by the search in Windows' form.
  EXPECT_EQ(resolve_program_path("C:/Program Files/Slow Program/slow.exe"),
            fs::path("C:/Program Files/Slow Program/slow.exe"));
  EXPECT_EQ(resolve_program_path("RoadApp.exe"), fs::path(road_image));
  EXPECT_EQ(resolve_program_path("D:\\Slow Program\\slow.exe"), std::nullopt);
  EXPECT_EQ(platform::program_file("C:\\Program Files\\Slow Program\\slow.exe"), slow.path);
  EXPECT_EQ(platform::windows_program_path(slow.path), kSlowWindows);
}

TEST(ProgramCommands, AMissingProgramIsNamedWithThePathLookedAt) {
  TestMachine m;
  for (const std::string& command :
       {std::string(kSlowWindows),
        std::string("\"C:\\Program Files\\Slow Program\\slow.exe\" --level 3")}) {
    const auto started = launch_app({.name = "Slow program", .command = command});
    ASSERT_FALSE(started.launch);
    // Its folder is missing too: "path" (3), not "file" (2).
    EXPECT_EQ(started.failure,
              "cannot start Slow program (" + std::string(command_file_name(command)) +
                  "): The system cannot find the path specified. (looked for " + kSlowWindows +
                  ", the file " +
                  (m.root() / "drive_c/Program Files/Slow Program/slow.exe").string() + ")");
  }
  const auto bare = launch_app({.name = "Road", .command = "RoadApp.exe"});
  EXPECT_EQ(bare.failure,
            "cannot start Road (RoadApp.exe): The system cannot find the file specified. (looked "
            "for RoadApp.exe in this program's folder, the current folder, System32, Windows, the "
            "folders of PATH and App Paths)");
}

// The settings template's example apps, uncommented: with the program at its place each starts
// and shows its window; on a machine without it each fails naming the program and its place.
TEST(ProgramCommands, TheSettingsTemplatesExamplesStartAsWritten) {
  std::string uncommented, line;
  std::istringstream lines(state::example_settings_text());
  bool in_example = false;
  while (std::getline(lines, line)) {
    if (line == "# [[apps.list]]")
      in_example = true;
    if (line.empty())
      in_example = false;
    uncommented += (in_example && line.starts_with("# ") ? line.substr(2) : line) + "\n";
  }
  const fs::path file = fs::path(::testing::TempDir()) / "examples-streamer.toml";
  std::ofstream(file) << uncommented;
  std::vector<state::AppSpec> examples;
  {
    TestMachine reader;
    examples = state::load_settings_file(file).apps.list;
  }
  fs::remove(file);
  ASSERT_FALSE(examples.empty());
  for (const auto& app : examples) {
    SCOPED_TRACE(app.command);
    // The place a program named by its path has, else System32 (where the search finds it).
    const std::string command(app.command);
    const fs::path place = platform::is_full_program_path(command)
                               ? fs::path(command.substr(3))
                               : fs::path("Windows\\System32") / command;
    std::string under = place.string();
    std::replace(under.begin(), under.end(), '\\', '/');
    {
      TestMachine fresh;
      const auto missing = launch_app(app);
      ASSERT_FALSE(missing.launch);
      EXPECT_NE(missing.failure.find(" specified. (looked for "), std::string::npos)
          << missing.failure;
      EXPECT_NE(missing.failure.find(std::string(command_file_name(command))), std::string::npos);
    }
    TestMachine m;
    const auto copy = m.sim_app(under, one_window(app.match_title.value_or(app.name)));
    const auto started = launch_app(app);
    ASSERT_TRUE(started.launch) << started.failure;
    EXPECT_EQ(platform::processes().image_path(started.launch->root.pid), copy.windows_path);
    stop_started(started.launch);
  }
}

}  // namespace
}  // namespace kestrovan::apps
