#include "ui/tray.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/check.h"
#include "base/testing/recorded_log_test_support.h"
#include "hub/goodbye.h"
#include "hub/status_board.h"
#include "platform/services.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using hub::LinkState;
using hub::ServerProblem;
using hub::StatusSnapshot;
using platform::WindowId;
namespace win = platform::win;

TEST(TrayLight, MarksFromTheSnapshot) {
  const StatusSnapshot up{.link = LinkState::Up};
  StatusSnapshot down{.down_for = 59900ms, .link = LinkState::Down};
  StatusSnapshot down60 = down;
  down60.down_for = 60s;
  StatusSnapshot unknown_down{.link = LinkState::Down};
  StatusSnapshot refused_with_code{.link = LinkState::Up,
                                   .showing_pairing_code = true,
                                   .server_problem = ServerProblem::Refused};
  StatusSnapshot suspended = refused_with_code;
  suspended.suspended = true;
  StatusSnapshot verdict{.link = LinkState::Up, .has_udp_findings = true};
  StatusSnapshot verdict_path = verdict;
  verdict_path.path = 2;
  StatusSnapshot cert_up{.link = LinkState::Up, .server_problem = ServerProblem::Certificate};
  StatusSnapshot cert_down{.link = LinkState::Down, .server_problem = ServerProblem::Certificate};
  StatusSnapshot blocked{.udp_blocked = true, .link = LinkState::Up};
  const struct {
    StatusSnapshot snapshot;
    LightMark mark;
    std::string_view topic;
  } cases[] = {
      {up, 0, "connected"},
      {down, 1, "connecting"},
      {down60, 2, "server-unreachable"},
      {unknown_down, 1, "connecting"},
      {refused_with_code, 2, "pc-refused"},
      {suspended, 3, "account-suspended"},
      {verdict, 2, "pc-udp-blocked"},
      {verdict_path, 1, "udp-blocked"},
      {cert_up, 0, "connected"},
      {cert_down, 1, "certificate"},
      {blocked, 1, "udp-blocked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::light_mark(c.snapshot), c.mark) << c.topic;
    EXPECT_EQ(tray_help_topic_for(c.snapshot), c.topic);
  }
  EXPECT_EQ(tray_light_name(0), "Green");
  EXPECT_EQ(tray_light_name(1), "Yellow");
  EXPECT_EQ(tray_light_name(3), "Red");
  EXPECT_EQ(hub::status_light(suspended), hub::StatusLight::Red);
}

TEST(TrayIcon, SizesAndFixedTextFields) {
  EXPECT_EQ(tray_icon_size_from_metric(12), 16u);
  EXPECT_EQ(tray_icon_size_from_metric(20), 20u);
  EXPECT_EQ(tray_icon_size_from_metric(300), 256u);

  std::array<char16_t, 128> tip;
  tip.fill(u'x');
  copy_notify_text_128(tip, std::string(200, 'a'));
  EXPECT_EQ(std::u16string(tip.data()), std::u16string(127, u'a'));
  std::array<char16_t, 64> title;
  copy_notify_text_64(title, std::string(63, 'b'));
  EXPECT_EQ(std::u16string(title.data()), std::u16string(63, u'b'));
  // A character outside the basic plane takes two units; the cut may fall between them.
  std::array<char16_t, 64> cut;
  copy_notify_text_64(cut, std::string(62, 'c') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(std::u16string(cut.data()).size(), 63u);
  EXPECT_EQ(cut[62], u'\xD83D');
}

TEST(TrayHelp, ConsoleBaseAndEndOfSession) {
  EXPECT_EQ(tray_console_base("https://hub.example/dashboard"), "https://hub.example");
  EXPECT_EQ(tray_console_base("https://hub.example/dashboard/"), "https://hub.example/dashboard/");
  EXPECT_EQ(tray_console_base("https://hub.example"), "https://hub.example");

  using Kind = EndSessionAction::Kind;
  EXPECT_EQ(end_session_action(1, 0x1), (EndSessionAction{Kind::RestartManager, {}}));
  EXPECT_EQ(end_session_action(1, 0x80000001), (EndSessionAction{Kind::Goodbye, "sign_out"}));
  EXPECT_EQ(end_session_action(1, 0), (EndSessionAction{Kind::Goodbye, "shutdown"}));
  EXPECT_EQ(end_session_action(0, 0x80000000), (EndSessionAction{}));
}

TEST(TrayStandaloneNotice, AClickEndsItAndNoNotificationAreaWarns) {
  RecordedLog log;
  platform::sim::TestMachine m;
  auto& ui = dynamic_cast<platform::sim::SimUi&>(platform::ui());
  std::thread clicker([&] {
    while (ui.tray_icons().empty())
      std::this_thread::sleep_for(2ms);
    ui.tray_click("left");
  });
  EXPECT_TRUE(show_standalone_notice("Kestrovan", "The logon task is missing.", 20s));
  clicker.join();
  ASSERT_FALSE(ui.balloons().empty());
  EXPECT_EQ(ui.balloons().back().text, "The logon task is missing.");
  EXPECT_TRUE(ui.tray_icons().empty());  // removed again

  // Without a notification area it tries again every 2 s until the limit, then warns.
  ui.set_shell_running(false);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(show_standalone_notice("Kestrovan", "x", 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(
      log.count("the notification could not be shown (no notification area)", log::Level::Warn),
      1u);
}

// The tray is once per process, so its flow runs in a process of its own.
class TrayFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("KESTROVAN_LANG", "en", 1);
  }
};

template <class F>
bool tray_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

size_t balloons_titled(platform::sim::SimUi& ui, std::string_view title) {
  size_t n = 0;
  for (const auto& b : ui.balloons())
    n += b.title == title;
  return n;
}

void icon_menu_notices_and_quit() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    auto& ui = dynamic_cast<platform::sim::SimUi&>(platform::ui());
    // A window of this thread first, so that the command thread is not named "tray".
    CHECK(ui.register_class("TrayTestWindow",
                            [](WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; }));
    CHECK(ui.create_window({.cls = "TrayTestWindow", .rect = {0, 0, 1, 1}}));
    ui.set_shell_running(false);  // Explorer is not there yet

    const auto folder = m.root() / "direct";
    const auto pairing = m.root() / "streamer.json";
    std::ofstream(pairing) << "{}";
    tray_post_message("Early", "queued before the window");
    std::atomic<int> quits{0};
    auto started = start_tray_thread({.quit = [&] { ++quits; },
                                      .server_base_url = "https://hub.example/dashboard",
                                      .pin = TrayPinContext{folder, false, pairing}});
    CHECK(started);
    const WindowId window = started.value();
    CHECK(tray_window() == window);
    CHECK(ui.desc_of(window)->cls == kTrayClass && ui.title(window) == "Kestrovan");
    CHECK(!ui.is_visible(window));
    CHECK(ui.tray_icons().empty());

    // Explorer starts: the icon is added, with the light's mark logged once.
    ui.set_shell_running(true);
    CHECK(tray_eventually([&] { return ui.tray_icons().size() == 1; }));
    CHECK(tray_eventually([&] { return tray_last_drawn().has_value(); }));
    const auto icon = ui.tray_icons().front();
    CHECK(icon.tip.starts_with("Kestrovan"));
    CHECK(icon.icon_size == 16 && icon.callback_message == kTrayCallbackMessage);
    const auto drawn = tray_last_drawn();
    CHECK(drawn && drawn->first == 16 && drawn->second == 1);
    CHECK(tray_eventually(
        [&] { return log.count("the tray's light is now Yellow", log::Level::Info) == 1; }));

    // The reminder refused while there was no shell comes at the next board change, once.
    hub::status_changed();
    CHECK(tray_eventually([&] { return std::filesystem::exists(folder / "pin_reminded"); }));
    CHECK(tray_eventually(
        [&] { return log.count("reminded that this PC has no PIN", log::Level::Info) == 1; }));
    const size_t after_reminder = ui.balloons().size();
    CHECK(after_reminder == 1);

    // The early notice waits for the first WM_APP+3 and comes before the later one.
    tray_post_message("Later", "queued with a window");
    CHECK(tray_eventually([&] { return balloons_titled(ui, "Later") == 1; }));
    const auto shown = ui.balloons();
    CHECK(shown[shown.size() - 2].title == "Early" && shown.back().text == "queued with a window");

    // One suspended notice per suspension; its click opens the help page, a second click the
    // web console.
    hub::status_set_account("Ana", true);
    hub::status_changed();
    CHECK(tray_eventually([&] { return last_notice_kind().topic == "account-suspended"; }));
    const std::string suspended_title = ui.balloons().back().title;
    hub::status_changed();
    hub::status_set_account("Ana", false);
    // A queued notice after the change shows once the tray has seen the lifted suspension.
    tray_post_message("Mark", "after the lift");
    CHECK(tray_eventually([&] { return balloons_titled(ui, "Mark") == 1; }));
    CHECK(balloons_titled(ui, suspended_title) == 1);
    hub::status_set_account("Ana", true);
    CHECK(tray_eventually([&] { return balloons_titled(ui, suspended_title) == 2; }));
    CHECK(ui.tray_click("balloon"));
    CHECK(tray_eventually(
        [&] { return log.contains("opening the help page https://hub.example/"); }));
    CHECK(last_notice_kind() == NoticeKind{});
    hub::status_set_account("Ana", false);

    // The menu: the light on the first line, the web console, the PIN items, quit last.
    CHECK(ui.tray_click("right"));
    CHECK(tray_eventually([&] { return ui.last_menu().has_value(); }));
    const auto menu = *ui.last_menu();
    CHECK(menu.front().bitmap && menu.front().bitmap->width == 16);
    CHECK(menu.back().id == kTrayQuit && menu.back().text == "Quit Kestrovan");
    bool console = false, set_pin = false;
    for (const auto& item : menu) {
      console = console || (item.id == kTrayOpenConsole && item.text == "Open web console");
      set_pin = set_pin || (item.id == kTraySetPin && !item.grey);
    }
    CHECK(console && set_pin);
    CHECK(ui.answer_menu(kTrayQuit));
    CHECK(tray_eventually([&] { return quits.load() == 1; }));
    CHECK(log.count("quit from the tray icon", log::Level::Info) == 1);

    // The end of the Windows session for the Restart Manager only logs; a shutdown says goodbye.
    ui.broadcast(win::kWmEndSession, 1, win::kEndSessionCloseApp);
    CHECK(tray_eventually([&] {
      return log.count(
                 "another program asked Kestrovan to close (Restart Manager); the session goes "
                 "on, and so does Kestrovan",
                 log::Level::Warn) == 1;
    }));
    ui.broadcast(win::kWmEndSession, 1, 0);
    CHECK(tray_eventually([&] { return hub::goodbye_reason() == "shutdown"; }));

    // Closing the window ends the thread and removes the icon.
    CHECK(ui.post(window, win::kWmClose, 0, 0));
    CHECK(tray_eventually([&] { return ui.tray_icons().empty() && !ui.is_window(window); }));
  }
  std::exit(0);
}

TEST_F(TrayFlow, IconMenuNoticesAndQuit) {
  EXPECT_EXIT(icon_menu_notices_and_quit(), ::testing::ExitedWithCode(0), "");
}

void set_pin_from_the_menu() {
  {
    RecordedLog log;
    platform::sim::TestMachine m;
    auto& ui = dynamic_cast<platform::sim::SimUi&>(platform::ui());
    CHECK(ui.register_class("TrayTestWindow",
                            [](WindowId, uint32_t, uint64_t, int64_t) { return int64_t{0}; }));
    CHECK(ui.create_window({.cls = "TrayTestWindow", .rect = {0, 0, 1, 1}}));
    const auto folder = m.root() / "direct";
    const auto pairing = m.root() / "streamer.json";
    std::ofstream(pairing) << "{}";
    auto started = start_tray_thread({.pin = TrayPinContext{folder, false, pairing}});
    CHECK(started);
    CHECK(tray_eventually([&] { return ui.tray_icons().size() == 1; }));
    CHECK(ui.answer_menu(kTraySetPin));
    CHECK(ui.tray_click("left"));
    std::optional<WindowId> page;
    CHECK(tray_eventually([&] {
      for (const WindowId w : ui.top_level_windows())
        if (ui.is_visible(w) && ui.control(w, 301))
          page = w;
      return page.has_value();
    }));
    std::string pin = "582093";
    CHECK(ui.type(*ui.control(*page, 301), pin));
    pin = "582093";
    CHECK(ui.type(*ui.control(*page, 302), pin));
    CHECK(ui.key(*page, win::kVkReturn));
    CHECK(tray_eventually(
        [&] { return log.count("this PC's PIN was changed at the tray", log::Level::Info) == 1; }));
    const std::string audit = [&] {
      std::ifstream in(folder / "audit.log");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    CHECK(audit.find("\"pc_pin_set\"") != std::string::npos &&
          audit.find("tray") != std::string::npos);
    CHECK(tray_eventually([&] {
      return !ui.balloons().empty() && ui.balloons().back().title == "Kestrovan \u00b7 PIN";
    }));
    CHECK(ui.tray_icons().size() == 1);
    CHECK(ui.post(started.value(), win::kWmClose, 0, 0));
    CHECK(tray_eventually([&] { return ui.tray_icons().empty(); }));
  }
  std::exit(0);
}

TEST_F(TrayFlow, SetPinFromTheMenu) {
  EXPECT_EXIT(set_pin_from_the_menu(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrovan::ui
