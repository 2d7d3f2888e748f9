#include "ui/web_console.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "base/check.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::ui {
namespace {

std::string opened_log(const platform::sim::TestMachine& m) {
  std::ifstream in(m.root() / "shell" / "opened.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebConsole, OpensWebAddressesAndRefusesEverythingElse) {
  RecordedLog log;
  platform::sim::TestMachine m;
  open_web_console("https://hub.example.com/dashboard");
  open_web_console("HTTP://hub.example.com/");
  for (const char* other : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\notepad.exe",
                            "javascript:alert(1)", ""})
    open_web_console(other);
  const std::string opened = opened_log(m);
  EXPECT_NE(opened.find("https://hub.example.com/dashboard"), std::string::npos);
  EXPECT_NE(opened.find("HTTP://hub.example.com/"), std::string::npos);
  EXPECT_EQ(opened.find("calc"), std::string::npos);
  EXPECT_EQ(opened.find("notepad"), std::string::npos);
  EXPECT_EQ(log.count("did not open the web console: not a web address", log::Level::Warn), 4u);

  // The shell's failure is logged with the address and its code; nothing is shown.
  m.fault({.point = "shell.open", .error = 31});
  open_web_console("https://hub.example.com/");
  const auto failed = log.with_message("could not open the web console");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.front().field("url"), "https://hub.example.com/");
  EXPECT_EQ(failed.front().field("code"), "31");
  EXPECT_TRUE(m.boxes_shown().empty());
}

TEST(WebConsole, AddressTextInBothLanguages) {
  EXPECT_EQ(web_console_address_text("https://h/", core::UiLang::English),
            "Kestrovan runs with administrator rights and could not open the browser with your "
            "ordinary rights, so it did not open it. Open this address in your browser:\n\n"
            "https://h/");
  EXPECT_EQ(web_console_address_text("https://h/", core::UiLang::Korean),
            "Kestrovan은 관리자 권한으로 실행 중인데, 브라우저를 사용자의 보통 권한으로 열 수 "
            "없어 열지 않았습니다. 브라우저에서 이 주소를 여세요:\n\nhttps://h/");
}

// Elevation is read once per process, so this runs in a process of its own.
void elevated_without_a_shell() {
  {
    ::setenv("KESTROVAN_LANG", "en", 1);
    RecordedLog log;
    platform::sim::TestMachine m;
    m.set_default_identity(platform::Elevation::Full);
    open_web_console("https://hub.example.com/dashboard");
    // No Explorer to start it with the user's rights: the address in a box, no browser.
    CHECK(opened_log(m).empty());
    CHECK(log.lines().size() >= 1);
    bool warned = false;
    for (const auto& l : log.lines())
      warned =
          warned || (l.level == log::Level::Warn &&
                     l.message.find("did not open the web console: it would run with administrator "
                                    "rights (") == 0 &&
                     l.message.find("); showing its address instead") != std::string::npos);
    CHECK(warned);
    const auto boxes = m.boxes_shown();
    CHECK(boxes.size() == 1);
    CHECK(boxes.front()["text"] ==
          web_console_address_text("https://hub.example.com/dashboard", core::UiLang::English));
  }
  std::exit(0);
}

TEST(WebConsole, ElevatedWithoutTheUsersShellShowsTheAddressInstead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(elevated_without_a_shell(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovan::ui
