#include "platform/sim/sim_ui.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/services.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform {
namespace {

using namespace std::chrono_literals;
using sim::TestMachine;

sim::SimUi& sim_ui() {
  return dynamic_cast<sim::SimUi&>(ui());
}

// A window whose procedure records every message and ends the loop on WM_DESTROY.
struct Recorder {
  std::vector<UiMessage> seen;
  WindowId window = 0;
  void make(std::string_view cls) {
    (void)ui().register_class(cls, [this](WindowId w, uint32_t msg, uint64_t wp, int64_t lp) {
      seen.push_back({w, msg, wp, lp});
      if (msg == win::kWmDestroy && w == window)
        ui().quit(7);
      if (msg == win::kWmClose) {
        (void)ui().destroy(w);
        return int64_t{0};
      }
      return int64_t{1};
    });
    window = ui().create_window({.cls = std::string(cls), .title = "t"}).value();
  }
  size_t count(uint32_t msg) const {
    size_t n = 0;
    for (auto& m : seen)
      n += m.message == msg;
    return n;
  }
};

int run_loop_until_quit() {
  UiMessage m;
  while (ui().get_message(m))
    ui().dispatch(m);
  return static_cast<int>(m.wparam);
}

TEST(SimUi, ClassesRegisterOnceAndWindowsDieWithTheirChildren) {
  TestMachine m;
  Recorder r;
  r.make("KvOne");
  auto again = ui().register_class("KvOne", nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, win::kErrorClassAlreadyExists);
  EXPECT_FALSE(ui().create_window({.cls = "KvNoSuchClass"}).ok());
  const WindowId b = ui().create_control(r.window, {.kind = ControlKind::Button, .id = 5}).value();
  std::vector<uint32_t> control_seen;
  const WindowId t = ui().create_control(r.window, {.kind = ControlKind::Text, .id = 200},
                                         [&](WindowId, uint32_t msg, uint64_t, int64_t) {
                                           control_seen.push_back(msg);
                                           return std::nullopt;
                                         })
                         .value();
  EXPECT_EQ(ui().children(r.window), (std::vector<WindowId>{b, t}));
  EXPECT_EQ(ui().control_id(b), 5);
  ASSERT_TRUE(ui().destroy(r.window).ok());
  EXPECT_FALSE(ui().is_window(b));
  EXPECT_FALSE(ui().is_window(t));
  EXPECT_EQ(control_seen, (std::vector<uint32_t>{win::kWmDestroy}));
  EXPECT_EQ(run_loop_until_quit(), 7);
  EXPECT_FALSE(ui().post(r.window, win::kWmApp, 0, 0).ok());
}

TEST(SimUi, PostsFromOtherThreadsAndSendsAcrossThreadsReachTheOwner) {
  TestMachine m;
  Recorder r;
  r.make("KvTwo");
  std::thread other([&] {
    EXPECT_EQ(ui().send(r.window, win::kWmApp + 1, 3, 4), 1);  // waits for the owner's loop
    ASSERT_TRUE(ui().post(r.window, win::kWmClose, 0, 0).ok());
  });
  EXPECT_EQ(run_loop_until_quit(), 7);
  other.join();
  ASSERT_GE(r.seen.size(), 3u);
  EXPECT_EQ(r.seen[0].message, win::kWmApp + 1);
  EXPECT_EQ(r.seen[0].wparam, 3u);
  EXPECT_EQ(r.count(win::kWmClose), 1u);
  EXPECT_EQ(r.count(win::kWmDestroy), 1u);
}

TEST(SimUi, TimersRunOnThePlatformClock) {
  TestMachine m({.manual_clock = true});
  Recorder r;
  r.make("KvThree");
  ASSERT_TRUE(ui().set_timer(r.window, 8, 500).ok());
  UiMessage msg;
  EXPECT_FALSE(ui().peek_message(msg));  // not due yet
  m.clock().advance(500ms);
  ASSERT_TRUE(ui().peek_message(msg));
  EXPECT_EQ(msg.message, win::kWmTimer);
  EXPECT_EQ(msg.wparam, 8u);
  EXPECT_FALSE(ui().peek_message(msg));
  m.clock().advance(499ms);
  EXPECT_FALSE(ui().peek_message(msg));
  m.clock().advance(1ms);
  EXPECT_TRUE(ui().peek_message(msg));
  ui().kill_timer(r.window, 8);
  m.clock().advance(5s);
  EXPECT_FALSE(ui().peek_message(msg));
  // pump_until gives up at its deadline on the same clock.
  EXPECT_FALSE(ui().pump_until([] { return false; }, m.clock().steady_now()));
}

TEST(SimUi, TabMovesAmongEnabledStopsAndTypingKeepsTheLimit) {
  TestMachine m;
  Recorder r;
  r.make("KvFour");
  auto make = [&](ControlKind kind, int32_t id, bool stop) {
    return ui()
        .create_control(r.window, {.kind = kind, .id = id, .limit = 4, .tab_stop = stop})
        .value();
  };
  const WindowId pin = make(ControlKind::Password, 301, true);
  const WindowId label = make(ControlKind::Text, 200, false);
  const WindowId ok = make(ControlKind::Button, 1, true);
  const WindowId cancel = make(ControlKind::Button, 2, true);
  (void)label;
  ASSERT_TRUE(ui().focus(pin).ok());
  const UiMessage tab{pin, win::kWmKeyDown, win::kVkTab, 0};
  EXPECT_TRUE(ui().dialog_message(r.window, tab));
  EXPECT_EQ(ui().focused(), ok);
  (void)ui().enable(cancel, false);
  EXPECT_TRUE(ui().dialog_message(r.window, tab));
  EXPECT_EQ(ui().focused(), pin);  // the disabled button is passed over
  EXPECT_FALSE(ui().dialog_message(r.window, {pin, win::kWmKeyDown, win::kVkReturn, 0}));

  std::string typed = "123456";
  EXPECT_TRUE(sim_ui().type(pin, typed));
  EXPECT_EQ(ui().text(pin), "1234");
  EXPECT_TRUE(typed.empty());  // the simulation keeps no copy
  EXPECT_FALSE(sim_ui().click(cancel));
  EXPECT_TRUE(sim_ui().click(ok));
  UiMessage msg;
  ASSERT_TRUE(ui().peek_message(msg));
  EXPECT_EQ(msg.message, win::kWmCommand);
  EXPECT_EQ(msg.wparam, 1u);
  EXPECT_EQ(msg.lparam, static_cast<int64_t>(ok));

  // What a person sees, masked where the box is a password box.
  sim_ui().write_snapshot();
  const auto doc = sim::read_json_file(m.root() / "ui" / (std::to_string(::getpid()) + ".json"));
  ASSERT_TRUE(doc);
  const auto& controls = (*doc)["windows"][0]["controls"];
  ASSERT_EQ(controls.size(), 4u);
  EXPECT_EQ(controls[0]["kind"], "password");
  EXPECT_EQ(controls[0]["text"], "****");
  EXPECT_EQ(controls[3]["enabled"], false);
}

TEST(SimUi, RegisteredMessagesAreTheSameForTheSameName) {
  TestMachine m;
  const uint32_t a = ui().register_message("TaskbarCreated");
  EXPECT_EQ(ui().register_message("TaskbarCreated"), a);
  EXPECT_GE(a, 0xC000u);
  EXPECT_NE(ui().register_message("Other"), a);
}

TEST(SimUi, TheNotificationAreaMenusAndBroadcasts) {
  sim::TestMachine m;
  auto& u = sim_ui();
  std::vector<UiMessage> seen;
  ASSERT_TRUE(u.register_class("TrayLike", [&](WindowId w, uint32_t msg, uint64_t wp, int64_t lp) {
    seen.push_back({w, msg, wp, lp});
    return int64_t{0};
  }));
  const WindowId w = u.create_window({.cls = "TrayLike"}).value();
  const uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const IconHandle icon = u.icon_from_png(png, 20).value();
  EXPECT_FALSE(u.icon_from_png(std::span<const uint8_t>(png, 3), 20));
  EXPECT_EQ(u.icon_metric(false, 144), 24);
  EXPECT_EQ(u.icon_metric(true, 0), 32);

  NotifyIconData data{.window = w,
                      .flags = win::kNifMessage | win::kNifIcon | win::kNifTip,
                      .callback_message = 0x8001,
                      .icon = icon};
  data.tip[0] = u'K';
  // No shell: every call fails; a modify before the add fails too.
  u.set_shell_running(false);
  EXPECT_FALSE(u.notify_icon(NotifyAction::Add, data));
  u.set_shell_running(true);
  UiMessage msg;
  while (u.peek_message(msg))
    u.dispatch(msg);
  seen.clear();  // the shell's start, seen below
  EXPECT_FALSE(u.notify_icon(NotifyAction::Modify, data));
  ASSERT_TRUE(u.notify_icon(NotifyAction::Add, data));
  EXPECT_FALSE(u.notify_icon(NotifyAction::Add, data));
  ASSERT_EQ(u.tray_icons().size(), 1u);
  EXPECT_EQ(u.tray_icons()[0].tip, "K");
  EXPECT_EQ(u.tray_icons()[0].icon_size, 20u);
  NotifyIconData balloon{.window = w, .flags = win::kNifInfo};
  balloon.info_title[0] = u'T';
  balloon.info[0] = u'x';
  ASSERT_TRUE(u.notify_icon(NotifyAction::Modify, balloon));
  ASSERT_EQ(u.balloons().size(), 1u);
  EXPECT_EQ(u.balloons()[0].title, "T");
  EXPECT_EQ(u.tray_icons()[0].tip, "K");  // a balloon leaves the tooltip

  // Clicks arrive as the callback message; a menu answered beforehand posts its command.
  EXPECT_EQ(sim::run_ui_command(u, "tray balloon"), "ok");
  EXPECT_EQ(sim::run_ui_command(u, "menu 7"), "ok");
  u.track_menu(w, {{.id = 7, .text = "Seven"}, {.separator = true}});
  // An open menu takes only a choosable item.
  u.track_menu(w, {{.id = 1, .text = "Quit"}, {.id = 2, .text = "Grey", .grey = true}});
  EXPECT_EQ(sim::run_ui_command(u, "menu 2"), "error no such item in the menu");
  EXPECT_EQ(sim::run_ui_command(u, "menu 1"), "ok");
  EXPECT_EQ(sim::run_ui_command(u, "broadcast endsession 0x80000001"), "ok");
  EXPECT_EQ(sim::run_ui_command(u, "broadcast suspend"), "ok");
  EXPECT_EQ(sim::run_ui_command(u, "broadcast nothing"),
            "error broadcast endsession FLAGS|suspend|resume|taskbar-created");
  while (u.peek_message(msg))
    u.dispatch(msg);
  const std::vector<std::pair<uint32_t, int64_t>> want = {{0x8001, win::kNinBalloonUserClick},
                                                          {win::kWmCommand, 0},
                                                          {win::kWmCommand, 0},
                                                          {win::kWmQueryEndSession, 0x80000001},
                                                          {win::kWmEndSession, 0x80000001},
                                                          {win::kWmPowerBroadcast, 0}};
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].message, want[i].first) << i;
    EXPECT_EQ(seen[i].lparam, want[i].second) << i;
  }
  EXPECT_EQ(seen[1].wparam, 7u);
  EXPECT_EQ(seen[2].wparam, 1u);
  EXPECT_EQ(seen[5].wparam, win::kPbtApmSuspend);

  // The shell stops (its icons go) and starts again: "TaskbarCreated" to every window.
  u.set_shell_running(false);
  EXPECT_TRUE(u.tray_icons().empty());
  seen.clear();
  u.set_shell_running(true);
  while (u.peek_message(msg))
    u.dispatch(msg);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, u.register_message("TaskbarCreated"));
  EXPECT_TRUE(u.notify_icon(NotifyAction::Add, data));
  EXPECT_TRUE(u.notify_icon(NotifyAction::Delete, data));
  EXPECT_FALSE(u.notify_icon(NotifyAction::Delete, data));
}

}  // namespace
}  // namespace kestrovan::platform
