#include "apps/window_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using nlohmann::json;
using platform::Guid;
using platform::sim::PhantomSpec;
using platform::sim::TestMachine;

// Other programs, as phantom processes.
constexpr uint32_t kOther = 0x40000101;
constexpr uint32_t kFrameHost = 0x40000102;
constexpr uint32_t kCalculator = 0x40000103;

const Guid kHere = *Guid::parse("{11111111-2222-3333-4444-555555555555}");
const Guid kThere = *Guid::parse("{66666666-7777-8888-9999-AAAAAAAAAAAA}");

std::string hex(WindowId w) {
  return fmt::format("0x{:x}", w);
}

std::vector<std::string> titles(const std::vector<protocol::AppInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps)
    out.push_back(a.title);
  return out;
}

TEST(OpenWindows, OnlyWindowsAUserCouldPickInTitleOrder) {
  TestMachine m;
  m.set_virtual_desktops({kHere, kThere}, kHere);
  const WindowId b = m.open_window({.pid = kOther, .title = "b"});
  const WindowId lower_a = m.open_window({.pid = kOther, .title = "a"});
  const WindowId upper_a = m.open_window({.pid = kOther, .title = "A"});  // above "a"
  const WindowId tool = m.open_window({.pid = kOther, .title = "tool", .ex_style = 0x80});
  m.open_window({.pid = kOther, .title = "dialog", .owner = b});
  m.open_window({.pid = kOther, .cls = "Ghost", .title = "ghost"});
  const WindowId cloaked = m.open_window({.pid = kOther, .title = "cloaked here"});
  m.window(cloaked).set({{"cloak", 1}});
  m.open_window({.title = "mine"});
  const WindowId elsewhere = m.open_window({.pid = kOther, .title = "on another desktop"});
  m.window(elsewhere).set({{"desktop", kThere.text()}});
  m.open_window({.pid = kOther, .title = "hidden", .visible = false});
  m.open_window({.pid = kOther, .title = ""});

  const auto open = list_open_windows();
  EXPECT_EQ(titles(open), (std::vector<std::string>{"A", "a", "b", "on another desktop"}));
  ASSERT_EQ(open.size(), 4u);
  EXPECT_EQ(open[0].id, upper_a);
  EXPECT_EQ(open[1].id, lower_a);
  EXPECT_EQ(open[0].exe, "");  // a phantom without a program file
  EXPECT_FALSE(open[0].registered || open[0].icon || open[0].entry || open[0].window_title);

  // The user-window test by itself.
  EXPECT_TRUE(is_user_window(b));
  EXPECT_FALSE(is_user_window(tool));
  EXPECT_FALSE(is_user_window(cloaked));
  EXPECT_TRUE(is_user_window(elsewhere));
  EXPECT_FALSE(is_user_window(0x99998));
  // The shell's desktop window is never described.
  const auto shell = platform::desktop().top_level_windows().windows.back();
  EXPECT_EQ(platform::desktop().facts(shell)->title, "Program Manager");
  EXPECT_EQ(describe_window(shell), std::nullopt);
}

TEST(OpenWindows, TitlesOfOneSpaceCountAndNamesAreTheProgramFiles) {
  TestMachine m;
  const WindowId space = m.open_window({.pid = kOther, .title = " "});
  m.open_window({.pid = kOther, .title = "\u00c9t\u00e9"});
  m.open_window({.pid = kOther, .title = "\u00e9clair"});
  m.open_window({.pid = kOther, .title = "Zeta"});
  EXPECT_EQ(titles(list_open_windows()),
            (std::vector<std::string>{" ", "Zeta", "\u00e9clair", "\u00c9t\u00e9"}));
  EXPECT_EQ(describe_window(space)->id, space);

  // A real process's window names its program file.
  const auto app = m.sim_app("Program Files/Acme/App.exe", {{"steps", json::array()}});
  auto child = m.spawn({app.path.string()});
  const WindowId w = m.open_window({.pid = child.pid(), .title = "Acme"});
  EXPECT_EQ(describe_window(w)->exe, "App.exe");
  EXPECT_EQ(process_image_path(child.pid()), "C:\\Program Files\\Acme\\App.exe");
}

TEST(OpenWindows, AStoreFrameIsItsHostedProgram) {
  TestMachine m;
  m.add_phantom({.pid = kFrameHost,
                 .exe = "ApplicationFrameHost.exe",
                 .path = "C:\\Windows\\System32\\ApplicationFrameHost.exe"});
  m.add_phantom({.pid = kCalculator,
                 .exe = "CalculatorApp.exe",
                 .path = "C:\\Program Files\\WindowsApps\\Microsoft.WindowsCalculator_11.2_x64__"
                         "8wekyb3d8bbwe\\CalculatorApp.exe",
                 .aumid = "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"});
  const WindowId frame =
      m.open_window({.pid = kFrameHost, .cls = "ApplicationFrameWindow", .title = "Calculator"});
  // Not there yet: the frame host's own.
  EXPECT_EQ(describe_window(frame)->exe, "ApplicationFrameHost.exe");
  EXPECT_EQ(window_app_process_id(frame), kFrameHost);
  // The hosted window is another process's: a core window of the frame host's own, enumerated
  // first (opened last, so on top), does not count.
  m.open_window(
      {.pid = kCalculator, .cls = "Windows.UI.Core.CoreWindow", .more = {{"parent", hex(frame)}}});
  m.open_window(
      {.pid = kFrameHost, .cls = "Windows.UI.Core.CoreWindow", .more = {{"parent", hex(frame)}}});
  ASSERT_EQ(platform::desktop().facts(platform::desktop().children(frame)[0])->pid, kFrameHost);
  EXPECT_EQ(hosted_app_process_id(frame), kCalculator);
  EXPECT_EQ(window_app_process_id(frame), kCalculator);
  EXPECT_EQ(describe_window(frame)->exe, "CalculatorApp.exe");
  const auto listed = list_open_windows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].exe, "CalculatorApp.exe");
  const auto top = list_top_level_windows();
  const auto entry =
      std::find_if(top.begin(), top.end(), [&](auto& t) { return t.window == frame; });
  ASSERT_NE(entry, top.end());
  EXPECT_EQ(*entry, (TopLevelWindow{frame, kCalculator, true}));
  // A hidden frame keeps its owner.
  m.window(frame).hide();
  const auto hidden = list_top_level_windows();
  EXPECT_EQ(*std::find_if(hidden.begin(), hidden.end(), [&](auto& t) { return t.window == frame; }),
            (TopLevelWindow{frame, kFrameHost, false}));

  EXPECT_EQ(process_app_user_model_id(kCalculator).aumid,
            "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App");
}

TEST(OpenWindows, AFailedEnumerationIsToldOnceWithWhatItListed) {
  TestMachine m;
  m.open_window({.pid = kOther, .title = "one"});
  m.open_window({.pid = kOther, .title = "two"});
  RecordedLog log;
  // The taskbar (topmost) and "two" are listed before the failure.
  m.fault({.point = "desktop.enum", .error = 31, .times = 1, .more = {{"keep", 2}}});
  EXPECT_EQ(titles(list_open_windows()), (std::vector<std::string>{"two"}));
  const auto warned = log.lines();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "kestrovan_streamer::apps");
  EXPECT_TRUE(warned[0].message.starts_with("EnumWindows failed: ")) << warned[0].message;
  EXPECT_EQ(list_open_windows().size(), 2u);
}

TEST(ProcessFacts, AppUserModelIdsOfThisIncarnationOnly) {
  TestMachine m;
  const uint32_t self = platform::processes().self();
  const platform::ProcessRef me{self, core::process_start_time(self)};
  // A classic program: its path, no AUMID.
  EXPECT_TRUE(process_app_user_model_id(self).image_path);
  EXPECT_EQ(process_app_user_model_id(self).aumid, std::nullopt);
  // An overlay of another incarnation of the id (a reused pid) is not this one's.
  m.set_app_user_model_id({self, me.start_time + 1}, "Someone.Else!App");
  EXPECT_EQ(process_app_user_model_id(self).aumid, std::nullopt);
  struct Case {
    std::string aumid;
    std::optional<std::string> answered;
  } cases[] = {
      {"Acme.App_1.0_x64__abc!App", "Acme.App_1.0_x64__abc!App"},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), std::nullopt},  // does not fit the 256 units with the NUL
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    m.write_json("processes.json", json::object());
    m.set_app_user_model_id(me, c.aumid);
    EXPECT_EQ(process_app_user_model_id(self).aumid, c.answered) << c.aumid.size();
  }
  EXPECT_EQ(process_app_user_model_id(0x3ffffff0), ProcessIdentity{});
}

TEST(HiddenWindows, OfTheWatchedProcessesAndShowingOne) {
  TestMachine m;
  const uint32_t self = platform::processes().self();
  const WindowId shown = m.open_window({.title = "shown"});
  const WindowId hidden = m.open_window({.frame = {100, 100, 500, 400}, .visible = false});
  const WindowId tool = m.open_window({.style = 0x90000000, .ex_style = 0x80, .visible = false});
  const WindowId owned = m.open_window({.owner = shown, .visible = false});
  m.open_window({.pid = kOther, .visible = false});
  const uint32_t pids[] = {self};
  const auto found = list_hidden_windows_of_processes(pids);
  EXPECT_EQ(found, (std::vector<HiddenWindow>{{owned, 814, 607, true, true},
                                              {tool, 814, 607, false, true},
                                              {hidden, 414, 307, true, false}}));
  // A rectangle that cannot be read gives 0 x 0: the window goes between its facts and its
  // rectangle.
  m.fault({.point = "desktop.vanish_after", .match = {{"window", hex(hidden)}}, .after = 1});
  const auto vanishing = list_hidden_windows_of_processes(pids);
  ASSERT_EQ(vanishing.size(), 3u);
  EXPECT_EQ(vanishing[2], (HiddenWindow{hidden, 0, 0, true, false}));
  m.write_json("faults.json", json::array());

  m.window(hidden).minimize();
  EXPECT_TRUE(show_hidden_window(hidden));
  const auto facts = platform::desktop().facts(hidden);
  EXPECT_TRUE(facts->visible);
  EXPECT_EQ(facts->placement, platform::Placement::Normal);
  EXPECT_EQ(platform::desktop().foreground(), hidden);
  m.window(hidden).close();
  EXPECT_FALSE(show_hidden_window(hidden));
}

}  // namespace
}  // namespace kestrovan::apps
