// The capture sources through kestrovan-media-probe, judged by an independent reader of its PNG
// pictures (tests/peers/sim_desktop_peer.py): the app's own pixels where the app is shown, the
// exact hatch where another program's window is kept out or no window of the app is.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "media/testing/capture_test_support.h"
#include "media/input_desktop.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using capture_testing::count_of;
using nlohmann::json;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr const char* kPython = "/usr/bin/python3";
constexpr uint32_t kOther = 0x40000801;

struct ProbeRun {
  int status = -1;
  std::string out, err;
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MediaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0) {
      if (std::getenv("CI"))
        FAIL() << kPython << " is needed";
      GTEST_SKIP() << kPython << " is not installed";
    }
    reset_input_desktop_state_for_testing();
    std::filesystem::create_directory(path("pictures"));
  }
  void TearDown() override { reset_input_desktop_state_for_testing(); }

  std::string path(const std::string& name) { return (m_.root() / name).string(); }

  ProbeRun run(const std::vector<std::string>& args, const std::string& env = "") {
    std::string command = env.empty() ? "" : "env " + env + " ";
    for (const auto& a : args)
      command += quoted(a) + " ";
    const std::string out = path("out.txt"), err = path("err.txt");
    const int status = std::system((command + ">" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
  }

  json image(const std::string& name, int w, int h, int seed) {
    const ProbeRun r = run({kPython, peer_, "write-png", path(name), std::to_string(w),
                            std::to_string(h), std::to_string(seed)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return {{"kind", "image"}, {"png", path(name)}};
  }

  ProbeRun probe(WindowId w, int requests, const std::string& env,
                 std::vector<std::string> more = {}) {
    std::vector<std::string> args{KESTROVAN_MEDIA_PROBE, "capture", "--window",
                                  fmt::format("0x{:x}", w), "--requests", std::to_string(requests),
                                  "--png-dir", path("pictures")};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, "KESTROVAN_LOG=kestrovan_streamer=info " + env);
  }

  // The index and line of the last picture the probe printed.
  static std::pair<int, std::string> last_picture(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    std::pair<int, std::string> last{-1, ""};
    for (int i = 0; std::getline(lines, line); ++i) {
      if (line.rfind("picture ", 0) == 0)
        last = {i, line};
    }
    return last;
  }

  void judge(int index, const json& spec) {
    std::ofstream(path("spec.json")) << spec.dump();
    const ProbeRun judged =
        run({kPython, peer_, "check", path(fmt::format("pictures/picture-{}.png", index)),
             path("spec.json")});
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
  }

  TestMachine m_;
  const std::string peer_ = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/sim_desktop_peer.py";
};

TEST_F(MediaProbe, AnotherProgramsWindowIsSeenThroughOrKeptOut) {
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  const WindowId app =
      m_.open_window({.frame = {100, 100, 500, 400}, .content = image("a.png", 400, 300, 3)});
  m_.open_window(
      {.pid = kOther, .frame = {300, 200, 700, 600}, .content = image("o.png", 400, 400, 4)});
  for (const bool own_capture : {true, false}) {
    const ProbeRun r =
        probe(app, own_capture ? 80 : 12, own_capture ? "" : "KESTROVAN_WINDOW_CAPTURE=0");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto [index, line] = last_picture(r.out);
    ASSERT_GE(index, 0) << r.out << r.err;
    EXPECT_EQ(line, "picture 400x300 at 100,100 source duplication");
    json windows = json::array();
    if (!own_capture)
      windows.push_back({{"frame", {300, 200, 500, 400}}, {"hatch", true}});
    windows.push_back({{"frame", {100, 100, 500, 400}}, {"png", path("a.png")}});
    judge(
        index,
        {{"area", {100, 100, 500, 400}}, {"wallpaper", {0x30, 0x30, 0x30}}, {"windows", windows}});
    EXPECT_EQ(count_of(r.err,
                       "another program's window over the app at Rect { left: 300, top: 200, "
                       "right: 500, bottom: 400 }; kept out"),
              1u)
        << r.err;
  }
}

TEST_F(MediaProbe, AWindowAcrossMonitorsIsMadeOfTheAppsOwnWindows) {
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3840, 1080}}});
  const WindowId app =
      m_.open_window({.frame = {1700, 100, 2100, 400}, .content = image("a.png", 400, 300, 5)});
  // The app's pop-up reaches past its main window; another program's window covers both.
  m_.open_window(
      {.frame = {2000, 350, 2200, 500}, .owner = app, .content = image("b.png", 200, 150, 6)});
  m_.open_window(
      {.pid = kOther, .frame = {1800, 200, 2150, 450}, .content = image("o.png", 350, 250, 7)});
  // The app's own windows take a while to give their first picture, longer on a loaded machine:
  // requests go on until one comes from them.
  const ProbeRun r = probe(app, 1000, "", {"--until-source", "scene"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.find("the window lies across monitors (400x300 at 1700,100; its monitor "
                         "1920x1080 at 0,0)") != std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.find("ms: switching to it (500x400)") != std::string::npos) << r.err;
  const auto [index, line] = last_picture(r.out);
  ASSERT_GE(index, 0) << r.out << r.err;
  EXPECT_EQ(line, "picture 500x400 at 1700,100 source scene");
  judge(index, {{"area", {1700, 100, 2200, 500}},
                {"wallpaper", "hatch"},
                {"windows",
                 {{{"frame", {2000, 350, 2200, 500}}, {"png", path("b.png")}},
                  {{"frame", {1700, 100, 2100, 400}}, {"png", path("a.png")}}}}});
}

TEST_F(MediaProbe, TellsWhatItCannotCapture) {
  const ProbeRun none = probe(0x7777, 1, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "error: window 0x7777 does not exist\n");
  const WindowId app = m_.open_window({.frame = {100, 100, 500, 400}});
  m_.window(app).minimize();
  const ProbeRun minimized = probe(app, 2, "");
  EXPECT_EQ(minimized.out, "none: the window is minimized\nnone: the window is minimized\n");
  m_.window(app).close();
  EXPECT_EQ(probe(app, 1, "").status, 1);
  const ProbeRun bad = run({KESTROVAN_MEDIA_PROBE, "capture", "--window", "x"});
  EXPECT_EQ(bad.status, 2);
}

}  // namespace
}  // namespace kestrovan::media
