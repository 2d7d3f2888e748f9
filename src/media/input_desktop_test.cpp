#include "media/input_desktop.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using platform::sim::TestMachine;

constexpr std::string_view kChange = "the desktop with the keyboard is now";
constexpr std::string_view kTouch = "the screen saver is up: a touch of the mouse to end it";

struct DesktopFixture {
  DesktopFixture() { reset_input_desktop_state_for_testing(); }
  ~DesktopFixture() { reset_input_desktop_state_for_testing(); }
  TestMachine m{{.manual_clock = true}};
  RecordedLog log;
};

// The mouse records the machine inserted, as "+24 -24 ...".
std::string inserted_moves(TestMachine& m) {
  std::string out;
  for (const auto& line : m.input_log())
    if (line["inserted"] == true)
      out += (out.empty() ? "" : " ") + fmt::format("{:+d}", line["dx"].get<int>());
  return out;
}

TEST(InputDesktop, WhatCountsAsLocked) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&)> arrange;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"the ordinary desktop", [](TestMachine&) {}, false},
      {"LockApp.exe in front on Default", [](TestMachine& m) { m.lock(true); }, true},
      {"the secure desktop, unseen", [](TestMachine& m) { m.lock(false); }, true},
      {"a UAC prompt", [](TestMachine& m) { m.uac(true); }, true},
      {"default in lower case", [](TestMachine& m) { m.set_input_desktop("default"); }, false},
      {"another desktop", [](TestMachine& m) { m.set_input_desktop("Sidebar"); }, true},
      {"the screen saver", [](TestMachine& m) { m.screensaver(true); }, false},
      {"an input desktop that cannot be opened",
       [](TestMachine& m) { m.fault({.point = "sessions.input_desktop", .error = 5}); }, true},
      {"one that cannot be named",
       [](TestMachine& m) {
         m.fault({.point = "sessions.input_desktop", .more = {{"name_error", true}}});
       },
       true},
  };
  for (const auto& c : cases) {
    DesktopFixture f;
    f.m.open_window({.title = "front"});
    c.arrange(f.m);
    EXPECT_EQ(check_input_desktop(), c.locked) << c.name;
  }
}

TEST(InputDesktop, EachChangeIsLoggedOnce) {
  DesktopFixture f;
  // LocalSystem may open the secure desktop, so its name is seen.
  f.m.update_machine([](nlohmann::json& j) {
    j["identity"] = {{"local_system", true}, {"session", 1}};
  });
  EXPECT_FALSE(check_input_desktop());
  EXPECT_FALSE(check_input_desktop());
  f.m.set_input_desktop("Winlogon");
  EXPECT_TRUE(check_input_desktop());
  EXPECT_TRUE(check_input_desktop());
  f.m.set_input_desktop("Default");
  EXPECT_FALSE(check_input_desktop());
  std::vector<std::string> seen;
  for (const auto& line : f.log.lines()) {
    if (line.message != kChange)
      continue;
    EXPECT_EQ(line.target, "kestrovan_streamer::platform::windows::desktop");
    seen.push_back(line.fields.at(0).second + " " + line.fields.at(1).second);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Default false", "Winlogon true", "Default false"}));
}

TEST(InputDesktop, TheScreenSaverGetsOneTouchPerTwoSeconds) {
  DesktopFixture f;
  f.m.screensaver(true);
  EXPECT_FALSE(check_input_desktop());
  EXPECT_EQ(inserted_moves(f.m), "+24 -24");
  // The touch ended it.
  EXPECT_EQ(f.m.read_json("session.json").value("input_desktop", ""), "Default");
  f.m.screensaver(true);
  f.m.clock().advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(check_input_desktop());
  EXPECT_EQ(inserted_moves(f.m), "+24 -24");
  f.m.clock().advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(check_input_desktop());
  EXPECT_EQ(inserted_moves(f.m), "+24 -24 +24 -24");
  ASSERT_EQ(f.log.count_containing(log::Level::Info, kTouch), 2u);
  for (const auto& line : f.log.lines()) {
    if (line.message == kTouch) {
      EXPECT_EQ(line.fields, (decltype(line.fields){{"sent", "2"}}));
    }
  }
}

TEST(InputDesktop, TheScreenSaverThreadReportsWhatItCouldNotDo) {
  DesktopFixture f;
  f.m.fault({.point = "sessions.input_desktop", .error = 5, .times = 1});
  EXPECT_EQ(end_screen_saver_thread(), 0u);
  EXPECT_EQ(f.log.count_containing(log::Level::Info, "cannot open the screen saver's desktop: "),
            1u);
}

TEST(InputDesktop, NamesAreReadUpToTheFirstNul) {
  EXPECT_EQ(desktop_name_from_units(std::u16string_view(u"Default\0junk", 12)), "Default");
  EXPECT_EQ(desktop_name_from_units(std::u16string(70, u'a')), std::string(64, 'a'));
  EXPECT_EQ(desktop_name_from_units(u"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(desktop_name_from_units(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kestrovan::media
