// kestrovan-sim against the machine it arranges, and its pictures against an independent PNG
// reader (python3 with zlib and struct).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/input.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class SimTool : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& args, const char* program = KESTROVAN_SIM_TOOL) {
    std::string command = quoted(program);
    for (const auto& a : args)
      command += " " + quoted(a);
    const auto out = m_.root() / "out.txt", err = m_.root() / "err.txt";
    const int status = std::system((command + " >" + out.string() + " 2>" + err.string()).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out), read_all(err)};
  }
  WindowId open(const json& spec) {
    const ToolRun r = run({"window", "open", spec.dump()});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::stoull(r.out, nullptr, 16);
  }
  std::string path(const std::string& name) { return (m_.root() / name).string(); }

  TestMachine m_;
};

TEST_F(SimTool, BadArgumentsExitTwoWithOneLine) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"launch"},
      {"window", "move", "0x10014", "1,2,3"},
      {"window", "move", "0x10014", "10,10,5,5"},
      {"window", "move", "window", "1,2,3,4"},
      {"window", "open", "{\"id\":\"0x1\"}"},
      {"window", "open", "{\"frame\":[1,2]}"},
      {"window", "open", "{\"colour\":1}"},
      {"window", "open", "not json"},
      {"window", "front"},
      {"window", "set", "0x10010", "{\"title\":\"renamed\"}"},
      {"monitor", "set", "{\"rect\":[0,0]}"},
      {"monitor", "set", "{\"rect\":[0,0,100,100]}", "{\"rect\":[50,0,150,100]}"},
      {"show"},
      {"show", "--png", path("x.png"), "--rect", "0,0,0,10"},
      {"duplicate", "--frames", "0"},
      {"duplicate", "--timeout-ms", "-1"},
      {"duplicate", "--monitor"},
      {"duplicate", "--png-dir", path("missing")},
      {"lock", "--cover"},
      {"unlock", "now"},
      {"uac"},
      {"screensaver", "true"},
      {"service", "create", "Only"},
      {"service", "pause", "Sleeper"},
  };
  for (const auto& args : bad) {
    const ToolRun r = run(args);
    std::string joined;
    for (const auto& a : args)
      joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << joined << r.err;
    EXPECT_TRUE(r.err.starts_with("kestrovan-sim: ")) << r.err;
  }
  EXPECT_EQ(run({"duplicate", "--monitor", "1"}).err,
            "kestrovan-sim: duplicate: there is no monitor 1 (1 monitor)\n");
  const ToolRun gone = run({"window", "close", "0x99998"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "kestrovan-sim: no window 0x99998\n");
}

TEST_F(SimTool, SessionFormsChangeTheSession) {
  const auto input = [&] { return m_.read_json("session.json").value("input_desktop", ""); };
  EXPECT_EQ(run({"lock", "--no-cover"}).status, 0);
  EXPECT_EQ(input(), "Winlogon");
  EXPECT_EQ(run({"unlock"}).status, 0);
  EXPECT_EQ(input(), "Default");
  EXPECT_EQ(run({"screensaver", "on"}).status, 0);
  EXPECT_EQ(input(), "Screen-saver");
  EXPECT_EQ(run({"uac", "on"}).status, 0);
  EXPECT_EQ(input(), "Winlogon");
  EXPECT_EQ(run({"uac", "off"}).status, 0);
  EXPECT_EQ(run({"screensaver", "off"}).status, 0);
  EXPECT_EQ(input(), "Default");
  EXPECT_EQ(run({"lock"}).status, 0);
  EXPECT_EQ(input(), "Default");
  EXPECT_TRUE(m_.read_json("session.json").value("locked", false));
}

TEST_F(SimTool, ServiceFormsRunAServiceAsARealProcess) {
  std::filesystem::copy_file("/bin/sleep", m_.drive_folder("Tools") / "sleep.exe");
  EXPECT_EQ(run({"service", "query", "Sleeper"}).status, 1);
  EXPECT_EQ(run({"service", "create", "Sleeper", R"("C:\Tools\sleep.exe" 30)"}).status, 0);
  EXPECT_EQ(run({"service", "query", "Sleeper"}).out, "stopped 0 0 0\n");
  EXPECT_EQ(run({"service", "start", "Sleeper"}).status, 0);
  const ToolRun started = run({"service", "query", "Sleeper"});
  ASSERT_TRUE(started.out.starts_with("start_pending ")) << started.out;
  const auto pid = std::stoul(started.out.substr(started.out.find(' ') + 1));
  EXPECT_NE(pid, 0u);
  const ToolRun again = run({"service", "start", "Sleeper"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("(1056)"), std::string::npos) << again.err;
  // It accepts no stop; killed, it is stopped.
  EXPECT_NE(run({"service", "stop", "Sleeper"}).err.find("(1061)"), std::string::npos);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ToolRun stopped;
  for (int i = 0; i < 250; ++i) {
    stopped = run({"service", "query", "Sleeper"});
    if (stopped.out.starts_with("stopped"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(stopped.out, "stopped 0 1067 0\n");
  EXPECT_NE(run({"service", "stop", "Sleeper"}).err.find("(1062)"), std::string::npos);
}

TEST_F(SimTool, WindowFormsChangeTheMachine) {
  auto& d = desktop();
  // Without a pid the window belongs to whoever ran the tool (here the shell std::system made,
  // which has ended) and stays until it is closed; with the pid of a process that ends, it goes.
  const WindowId kept = open({{"class", "Notepad"}, {"frame", {100, 100, 500, 400}}});
  ASSERT_TRUE(d.is_window(kept));
  EXPECT_EQ(d.facts(kept)->cls, "Notepad");
  EXPECT_NE(d.facts(kept)->pid, static_cast<uint32_t>(::getpid()));
  const ToolRun shell =
      run({"-c", R"(exec $0 window open "{\"pid\":$$}")", KESTROVAN_SIM_TOOL}, "/bin/sh");
  ASSERT_EQ(shell.status, 0) << shell.err;
  EXPECT_FALSE(d.is_window(std::stoull(shell.out, nullptr, 16)));
  const WindowId mine = open({{"pid", ::getpid()}, {"frame", {100, 100, 500, 400}}});
  ASSERT_TRUE(d.is_window(mine));
  EXPECT_EQ(d.facts(mine)->cls, "KvSimWindow");
  EXPECT_EQ(run({"window", "move", fmt::format("0x{:x}", mine), "-10,20,300,400"}).status, 0);
  EXPECT_EQ(d.facts(mine)->frame, (Rect{-10, 20, 300, 400}));
  EXPECT_EQ(run({"window", "set", fmt::format("0x{:x}", mine),
                 R"({"placement":"maximized","topmost":true,"alpha":200})"})
                .status,
            0);
  EXPECT_EQ(d.facts(mine)->frame, (Rect{0, 0, 1920, 1032}));
  EXPECT_EQ(d.facts(mine)->layered->alpha, 200);
  EXPECT_EQ(d.top_level_windows().windows.front(), mine);
  EXPECT_EQ(run({"window", "front", fmt::format("0x{:x}", mine)}).status, 0);
  EXPECT_EQ(d.foreground(), mine);
  EXPECT_EQ(run({"window", "close", fmt::format("0x{:x}", mine)}).status, 0);
  EXPECT_FALSE(d.is_window(mine));
  EXPECT_EQ(d.foreground(), 0u);

  const ToolRun monitors = run({"monitor", "set", R"({"rect":[0,0,1920,1080],"scale":125})",
                                R"({"rect":[1920,0,3840,1080],"rotation":1})"});
  EXPECT_EQ(monitors.status, 0) << monitors.err;
  EXPECT_EQ(d.monitors().size(), 2u);
  EXPECT_EQ(d.monitors()[0].dpi, 120u);
  EXPECT_EQ(d.monitors()[1].rotation, 1);
  const ToolRun shown = run({"show", "--png", path("all.png")});
  EXPECT_EQ(shown.out, "3840x1080\n") << shown.err;
}

TEST_F(SimTool, ShowIsTheComposedDesktopAsAnIndependentReaderSeesIt) {
  if (::access(kPython, X_OK) != 0) {
    if (std::getenv("CI"))
      FAIL() << kPython << " is needed";
    GTEST_SKIP() << kPython << " is not installed";
  }
  const std::string peer = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/sim_desktop_peer.py";
  auto image = [&](const std::string& name, int w, int h, int seed) {
    const ToolRun r = run(
        {peer, "write-png", path(name), std::to_string(w), std::to_string(h), std::to_string(seed)},
        kPython);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return json{{"kind", "image"}, {"png", path(name)}};
  };
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const json a = image("a.png", 300, 200, 1), b = image("b.png", 200, 300, 2);
  const WindowId lower = open({{"pid", pid}, {"frame", {100, 100, 400, 300}}, {"content", a}});
  // The upper window is larger than its image: white beyond it.
  const WindowId upper = open({{"pid", pid}, {"frame", {250, 200, 480, 520}}, {"content", b}});
  // Windows that show nothing, over both.
  for (const char* change : {R"({"placement":"minimized"})", R"({"cloak":2})", R"({"alpha":0})",
                             R"({"visible":false})", R"({"exclude_capture":true})"}) {
    const WindowId w = open({{"pid", pid}, {"frame", {0, 0, 600, 500}}});
    ASSERT_EQ(run({"window", "set", fmt::format("0x{:x}", w), change}).status, 0) << change;
  }
  auto check = [&](const std::vector<std::pair<Rect, std::string>>& windows) {
    const ToolRun shown = run({"show", "--png", path("shown.png"), "--rect", "50,50,550,500"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "500x450\n");
    json spec = {{"area", {50, 50, 550, 500}},
                 {"wallpaper", {0x30, 0x30, 0x30}},
                 {"windows", json::array()}};
    for (const auto& [frame, png] : windows)
      spec["windows"].push_back(
          {{"frame", {frame.left, frame.top, frame.right, frame.bottom}}, {"png", path(png)}});
    std::ofstream(path("spec.json")) << spec.dump();
    const ToolRun judged = run({peer, "check", path("shown.png"), path("spec.json")}, kPython);
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
  };
  check({{{250, 200, 480, 520}, "b.png"}, {{100, 100, 400, 300}, "a.png"}});
  // Brought to the front, the lower window is drawn over the other.
  ASSERT_EQ(run({"window", "front", fmt::format("0x{:x}", lower)}).status, 0);
  check({{{100, 100, 400, 300}, "a.png"}, {{250, 200, 480, 520}, "b.png"}});
  (void)upper;
}

TEST_F(SimTool, DuplicateOfAStillDesktopIsWhatShowShowsByteForByte) {
  if (::access(kPython, X_OK) != 0) {
    if (std::getenv("CI"))
      FAIL() << kPython << " is needed";
    GTEST_SKIP() << kPython << " is not installed";
  }
  const std::string peer = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/sim_desktop_peer.py";
  ASSERT_EQ(run({"monitor", "set", R"({"rect":[0,0,640,480]})"}).status, 0);
  ASSERT_EQ(run({peer, "write-png", path("a.png"), "300", "200", "7"}, kPython).status, 0);
  open({{"frame", {50, 40, 400, 300}}, {"content", {{"kind", "image"}, {"png", path("a.png")}}}});
  open({{"frame", {300, 200, 600, 420}}, {"content", {{"kind", "still"}}}});
  std::filesystem::create_directory(path("frames"));
  const ToolRun dup =
      run({"duplicate", "--frames", "2", "--timeout-ms", "20", "--png-dir", path("frames")});
  ASSERT_EQ(dup.status, 0) << dup.err;
  std::istringstream lines(dup.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const json frame = json::parse(first);
  EXPECT_EQ(frame["result"], "frame");
  EXPECT_EQ(frame["pointer_only"], false);
  EXPECT_EQ(frame["dirty"], json::parse("[[0,0,640,480]]"));
  EXPECT_EQ(frame["width"], 640);
  EXPECT_EQ(frame["height"], 480);
  EXPECT_GT(frame["pitch"].get<int>(), 640 * 4);
  EXPECT_EQ(json::parse(second), json::parse(R"({"result":"timeout"})"));
  EXPECT_FALSE(std::filesystem::exists(path("frames/frame-1.png")));

  ASSERT_EQ(run({"show", "--png", path("shown.png")}).status, 0);
  const ToolRun judged =
      run({peer, "same", path("frames/frame-0.png"), path("shown.png")}, kPython);
  EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
  EXPECT_EQ(judged.out, "ok\n");

  // With the input on another desktop the tool duplicates from a thread put on that desktop.
  std::ofstream(m_.root() / "session.json") << R"({"input_desktop":"Winlogon"})";
  const ToolRun secure = run({"duplicate", "--timeout-ms", "0"});
  ASSERT_EQ(secure.status, 0) << secure.err;
  EXPECT_EQ(json::parse(secure.out)["result"], "frame");
}

TEST_F(SimTool, InputAndClipboardForms) {
  const InputRecord moves[] = {MouseInput{0, 0, 0, win::kMouseEventMove},
                               MouseInput{1, 1, 0, win::kMouseEventMove}};
  ASSERT_EQ(input().send(moves), 2u);
  const ToolRun since = run({"input", "--since", "2"});
  ASSERT_EQ(since.status, 0) << since.err;
  EXPECT_EQ(json::parse(since.out)["seq"], 2);
  EXPECT_EQ(std::count(since.out.begin(), since.out.end(), '\n'), 1);

  ASSERT_EQ(run({"clipboard", "set", "from the shell"}).status, 0);
  EXPECT_EQ(m_.clipboard()["text"], "from the shell");
  ASSERT_EQ(run({"clipboard", "hold", "4242", "60000"}).status, 0);
  EXPECT_FALSE(clipboard().open().ok());
  const ToolRun shown = run({"clipboard"});
  EXPECT_EQ(json::parse(shown.out)["holder"]["pid"], 4242);
  for (const auto& bad : std::vector<std::vector<std::string>>{{"input", "--since"},
                                                               {"input", "--since", "x"},
                                                               {"clipboard", "hold", "1"},
                                                               {"clipboard", "set"}}) {
    EXPECT_EQ(run(bad).status, 2) << bad[0];
  }
}

}  // namespace
}  // namespace kestrovan::platform::sim
