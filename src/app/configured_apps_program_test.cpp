// Apps configured as Windows users write them, from outside: the real program's `run` on a
// simulated machine whose programs sit under Program Files and System32, a hub double asking for
// each app in turn, and headless Chromium decoding what it streams. Then `list-apps` shows the
// running app labelled by its settings.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "app/testing/built_program.h"
#include "app/testing/viewer_test_harness.h"
#include "base/path_text.h"

namespace kestrovan {
namespace {

using hub::testing::ChromiumViewer;
using hub::testing::StreamerUnderTest;
using namespace std::chrono_literals;

nlohmann::json pattern_window(const std::string& title) {
  return {{"steps",
           {{{"window",
              {{"class", title + "Main"},
               {"title", title},
               {"frame", {100, 100, 740, 580}},
               {"content", {{"kind", "pattern"}}}}}}}}};
}

// `run`'s output of the built program with `args`, with its exit code.
std::pair<int, std::string> run_program(const std::string& args) {
  return app::testing::run_built("src/app/kestrovan-streamer", args);
}

TEST(ConfiguredAppsProgram, CommandsAsWindowsUsersWriteThemStartAndStream) {
  KESTROVAN_REQUIRE_CHROMIUM_PEER();
  StreamerUnderTest pc;
  auto& m = pc.machine();
  // One program for each form, so that no form finds another's window open.
  m.sim_app("Program Files/Slow Program/slow.exe", pattern_window("Slow"));
  m.sim_app("Program Files/Forward/forward.exe", pattern_window("Forward"));
  m.sim_app("Program Files/Quoted App/quoted.exe", pattern_window("Quoted"));
  m.sim_app("Program Files/From Env/env.exe", pattern_window("Env"));
  m.sim_app("Windows/System32/RoadApp.exe", pattern_window("Road"));
  struct Form {
    std::string name;
    std::string command;  // a TOML literal text
    std::string image;
  };
  const std::vector<Form> forms = {
      {"Slow program", R"(C:\Program Files\Slow Program\slow.exe)",
       R"(C:\Program Files\Slow Program\slow.exe)"},
      {"Forward", "C:/Program Files/Forward/forward.exe",
       R"(C:\Program Files\Forward\forward.exe)"},
      {"Quoted", R"("C:\Program Files\Quoted App\quoted.exe" --level 3)",
       R"(C:\Program Files\Quoted App\quoted.exe)"},
      {"Env", R"(%ProgramFiles%\From Env\env.exe)", R"(C:\Program Files\From Env\env.exe)"},
      {"Road", "RoadApp.exe", R"(C:\Windows\System32\RoadApp.exe)"},
  };
  std::string toml = "[apps]\nclose_on_disconnect = \"never\"\n\n";
  for (const auto& f : forms)
    toml += "[[apps.list]]\nname = \"" + f.name + "\"\ncommand = '" + f.command + "'\n\n";
  pc.add_settings(toml);
  pc.start();
  ASSERT_TRUE(pc.connect());

  size_t ended = 0;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    const uint64_t app = pc.app_id(f.name);
    ASSERT_NE(app, 0u) << pc.log_tail();
    ChromiumViewer viewer(pc);
    ASSERT_TRUE(viewer.ready());
    pc.request_session(app);
    ASSERT_TRUE(viewer.run_until(
        [&] {
          return viewer.saw("channelOpen", "label", "input") &&
                 !viewer.input_events("frame_size").empty();
        },
        60s))
        << pc.log_tail();
    ASSERT_TRUE(hub::testing::decodes_more(viewer, 3, 30s)) << pc.log_tail();
    EXPECT_TRUE(pc.logged("started " + std::string(file_name_of(f.image)))) << pc.log_tail();
    // The started process reports its Windows path, and the window is the app's by it.
    EXPECT_TRUE(pc.logged("program=" + f.image)) << pc.log_tail();
    pc.end_session("viewer left");
    ++ended;
    ASSERT_TRUE(viewer.run_until(
        [&] {
          const std::string log = pc.log();
          size_t count = 0;
          for (size_t at = 0;
               (at = log.find("session: session ended id=", at)) != std::string::npos; ++at)
            ++count;
          return count >= ended;
        },
        20s));
  }

  // The apps stay open ("never"): list-apps labels each running app's window by its settings.
  const auto [code, out] =
      run_program("list-apps --settings '" + (pc.root() / "streamer.toml").string() + "'");
  ASSERT_EQ(code, 0) << out;
  for (const auto& f : forms) {
    const auto at = out.find(f.name);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(line.find("not running"), std::string::npos) << line;
  }
  EXPECT_EQ(pc.stop(), 0);
}

}  // namespace
}  // namespace kestrovan
