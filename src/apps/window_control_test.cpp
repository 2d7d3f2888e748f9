// The window control thread driving real windows: kestrovan-sim-app processes on the simulated
// desktop, two monitors (the second at 150 %), hooks fed by the machine's event log.
#include "apps/window_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "apps/window_fit.h"
#include "apps/window_records.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/window_queries.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Guid;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr char kResizable[] = "0x14cf0000";  // caption, sizing border, system menu
constexpr char kFixed[] = "0x14c80000";      // caption and system menu, no sizing border
const Rect kWork{0, 0, 1920, 1032};           // the primary monitor less its taskbar
const Rect kSecond{1920, 0, 4800, 1620};

// The session's end of the event channel.
class Events {
 public:
  WindowEventSender sender() {
    return [q = queue_](WindowEvent e) {
      std::lock_guard lock(q->mutex);
      q->events.push_back(e);
      q->changed.notify_all();
    };
  }
  std::optional<WindowEvent> next(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(queue_->mutex);
    if (!queue_->changed.wait_for(lock, limit, [&] { return !queue_->events.empty(); }))
      return std::nullopt;
    const WindowEvent e = queue_->events.front();
    queue_->events.pop_front();
    return e;
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<WindowEvent> events;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

json window_spec(const char* title, const char* style, json behaviour = json::object()) {
  return {{"class", "SimAppMain"}, {"title", title},      {"frame", {100, 100, 900, 700}},
          {"style", style},        {"border", {7, 0, 7, 7}}, {"behaviour", behaviour}};
}

// The window a process opened, once it is there.
WindowId window_of(uint32_t pid) {
  WindowId found = 0;
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : platform::desktop().top_level_windows().windows) {
      const auto f = platform::desktop().facts(w);
      if (f && f->pid == pid && f->cls == "SimAppMain")
        return (found = w) != 0;
    }
    return false;
  }));
  return found;
}

Rect frame_of(WindowId w) {
  return platform::window_frame_rect(w).value_or(Rect{});
}

protocol::Viewport viewport(uint32_t width, uint32_t height) {
  return {.width = width, .height = height, .scale_pct = 100, .span = false};
}

class WindowControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = kSecond, .scale = 150}});
  }
  // A released handle writes the layout 2 s later; that line belongs to this machine.
  void TearDown() override { EXPECT_TRUE(wait_for_later_layouts(30s)); }
  TestMachine m_;
};

TEST_F(WindowControlTest, ViewportsAreAppliedAndTheAppsOwnMoveIsFollowed) {
  const auto app = m_.sim_app("Program Files/Acme/App.exe",
                              {{"steps",
                                {{{"after", 300}},
                                 {{"window", window_spec("Acme", kResizable)}}}}});
  auto child = m_.spawn({app.path.string()});
  const WindowId w = window_of(child.pid());
  ASSERT_NE(w, 0u);
  RecordedLog log;
  Events events;
  auto control = spawn_window_control_thread(w, viewport(1080, 2400), {}, events.sender());
  ASSERT_TRUE(control.ok()) << control.error().error.joined();
  EXPECT_EQ(frame_of(w), viewer_target_rect(kWork, viewport(1080, 2400)));
  EXPECT_EQ(frame_of(w), (Rect{728, 0, 1192, 1032}));
  EXPECT_EQ(control->main_records().size(), 1u);
  EXPECT_TRUE(control->main_records()[0].changed->load());
  EXPECT_EQ(control->main_records()[0].shown_at, (Rect{100, 100, 900, 700}));

  // The same size again: applied and answered, but no line about a new screen.
  ASSERT_TRUE(post_window_control_request(*control, viewport(1080, 2400)).ok());
  EXPECT_EQ(events.next(), WindowEvent::ViewportApplied);
  EXPECT_EQ(frame_of(w), viewer_target_rect(kWork, viewport(1080, 2400)));
  // A landscape screen.
  ASSERT_TRUE(post_window_control_request(*control, viewport(2400, 1080)).ok());
  EXPECT_EQ(events.next(), WindowEvent::ViewportApplied);
  EXPECT_EQ(frame_of(w), viewer_target_rect(kWork, viewport(2400, 1080)));
  size_t screen_lines = 0;
  for (const auto& l : log.lines())
    screen_lines += l.message.starts_with("the viewer's screen is now") ? 1 : 0;
  EXPECT_EQ(screen_lines, 1u);
  EXPECT_EQ(log.count("the viewer's screen is now 2400x1080 (landscape): the window is 1920x864",
                      log::Level::Info),
            1u);
  EXPECT_EQ(control->fitted_percent(), 100);
  EXPECT_TRUE(control->fitted());

  // The app moves its window to the other monitor (moved here, once the viewports above are
  // done, as the app would): reshaped to the viewer there.
  ASSERT_TRUE(platform::desktop()
                  .set_pos(w, 0, Rect{2000, 100, 2800, 700},
                           platform::win::kSwpNoZOrder | platform::win::kSwpNoActivate)
                  .ok());
  ASSERT_TRUE(eventually([&] {
    const Rect f = frame_of(w);
    return f.left >= kSecond.left && f.right <= kSecond.right && f.bottom <= kSecond.bottom &&
           matches_aspect(f, 2400.0 / 1080.0);
  })) << fmt::format("{}", frame_of(w));

  stop_window_control_thread(*control);
  EXPECT_EQ(control->thread_id(), control->thread_id());
  EXPECT_FALSE(post_window_control_request(*control, viewport(100, 100)).ok());
}

TEST_F(WindowControlTest, AppsThatRefuseASizeAreLearntOrKeptForLetterboxing) {
  const auto app = m_.sim_app(
      "Program Files/Acme/App.exe",
      {{"steps", {{{"window", window_spec("Acme", kResizable, {{"min", {800, 600}}})}}}}});
  auto child = m_.spawn({app.path.string()});
  const WindowId w = window_of(child.pid());
  RecordedLog log;
  Events events;
  auto control = spawn_window_control_thread(w, viewport(1080, 2400), {}, events.sender());
  ASSERT_TRUE(control.ok()) << control.error().error.joined();
  EXPECT_EQ(log.count("the app made its window 800x1032 instead of 464x1032: asking for 800x1032",
                      log::Level::Info),
            1u);
  const Rect f = frame_of(w);
  EXPECT_EQ(f, (Rect{560, 0, 1360, 1032}));
  EXPECT_EQ(log.count(fmt::format("app kept {} instead of {}; not forcing it", f, f),
                      log::Level::Info),
            0u);
  EXPECT_EQ(control->fitted_percent(), 172);  // 800 wide against 464

  const auto fixed = m_.sim_app(
      "Program Files/Fixed/Fixed.exe",
      {{"steps", {{{"window", window_spec("Fixed", kFixed, {{"resizable", false}})}}}}});
  auto fixed_child = m_.spawn({fixed.path.string()});
  const WindowId fw = window_of(fixed_child.pid());
  auto kept = spawn_window_control_thread(fw, viewport(1080, 2400), {}, events.sender());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(log.count("the app's window cannot be resized; keeping it at 800x600 for the viewer to "
                      "letterbox",
                      log::Level::Info),
            1u);
  EXPECT_EQ(frame_of(fw), (Rect{100, 100, 900, 700}));
  EXPECT_FALSE(kept->fitted());
}

TEST_F(WindowControlTest, AnAppOnAnotherDesktopIsBroughtAndTheSwitchKept) {
  const Guid here = *Guid::parse("{11111111-2222-3333-4444-555555555555}");
  const Guid there = *Guid::parse("{66666666-7777-8888-9999-AAAAAAAAAAAA}");
  m_.set_virtual_desktops({here, there}, here);
  const auto app = m_.sim_app("Program Files/Acme/App.exe",
                              {{"steps",
                                {{{"window", window_spec("Acme", kResizable)}},
                                 {{"desktop", there.text()}}}}});
  auto child = m_.spawn({app.path.string()});
  const WindowId w = window_of(child.pid());
  ASSERT_TRUE(eventually([&] { return platform::desktop().facts(w)->cloaked != 0; }));
  RecordedLog log;
  Events events;
  auto control = spawn_window_control_thread(w, viewport(1080, 2400), {}, events.sender());
  ASSERT_TRUE(control.ok()) << control.error().error.joined();
  EXPECT_EQ(control->desktop_switch(), (DesktopSwitch{here, there}));
  EXPECT_EQ(frame_of(w), viewer_target_rect(kWork, viewport(1080, 2400)));
  size_t arrived = 0;
  for (const auto& l : log.lines()) {
    arrived += l.message.starts_with("the app is on this virtual desktop now, after bringing it to "
                                     "the front")
                   ? 1
                   : 0;
  }
  EXPECT_EQ(arrived, 1u);
}

TEST_F(WindowControlTest, HandOverToAnotherWindowAndBackKeepsOneRecordPerWindow) {
  constexpr uint32_t kApp = 0x40000101;
  const WindowId first = m_.open_window({.pid = kApp, .style = 0x14cf0000});
  const WindowId second = m_.open_window({.pid = kApp, .style = 0x14cf0000});
  Events events;
  auto control = spawn_window_control_thread(first, viewport(1080, 2400), {}, events.sender());
  ASSERT_TRUE(control.ok());
  const auto first_flag = control->main_records()[0].changed;
  ASSERT_TRUE(post_window_control_request(*control, viewport(2400, 1080)).ok());
  EXPECT_EQ(events.next(), WindowEvent::ViewportApplied);

  ASSERT_TRUE(window_control_request(*control, second, {}, events.sender()).ok());
  ASSERT_EQ(control->main_records().size(), 2u);
  EXPECT_EQ(control->main_records()[0].window, first);
  EXPECT_EQ(control->main_records()[1].window, second);
  // The new window is fitted to the viewport the session had posted.
  EXPECT_EQ(frame_of(second), viewer_target_rect(kWork, viewport(2400, 1080)));

  // Back to the first: its own changed flag, no second record.
  ASSERT_TRUE(window_control_request(*control, first, {}, events.sender()).ok());
  ASSERT_EQ(control->main_records().size(), 2u);
  EXPECT_EQ(control->main_records()[0].changed, first_flag);

  // A hand-over to a window that is gone fails and keeps the records, without a thread.
  auto failed = window_control_request(*control, 0x7777770, {}, events.sender());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(control->main_records().size(), 2u);
  EXPECT_FALSE(post_window_control_request(*control, viewport(1080, 2400)).ok());
}

TEST_F(WindowControlTest, ALockedPcAndAStaleWindowAreRefused) {
  Events events;
  auto stale = spawn_window_control_thread(0x7777770, viewport(1080, 2400), {}, events.sender());
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().error.joined(), "window 0x7777770 does not exist");
  const WindowId w = m_.open_window({.pid = 0x40000101});
  m_.lock();
  RecordedLog log;
  auto locked = spawn_window_control_thread(w, viewport(1080, 2400), {}, events.sender());
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().kind, WindowControlError::Kind::PcLocked);
  EXPECT_EQ(log.count("the PC is locked; the app behind its lock screen cannot be used",
                      log::Level::Warn),
            1u);
  auto viewing = spawn_window_control_thread(w, viewport(1080, 2400), {.lock_view = true},
                                             events.sender());
  EXPECT_TRUE(viewing.ok());
}

TEST_F(WindowControlTest, AHungAppNeverHoldsTheSessionsStop) {
  const auto app = m_.sim_app(
      "Program Files/Acme/App.exe",
      {{"steps", {{{"window", window_spec("Acme", kResizable, {{"hang_ms", 30000}})}}}}});
  auto child = m_.spawn({app.path.string()});
  const WindowId w = window_of(child.pid());
  RecordedLog log;
  Events events;
  const auto started = std::chrono::steady_clock::now();
  auto control = spawn_window_control_thread(w, viewport(1080, 2400), {}, events.sender());
  ASSERT_TRUE(control.ok());
  // Moves of the app's window are only queued for it: nothing waits for the hung app.
  ASSERT_TRUE(post_window_control_request(*control, viewport(2400, 1080)).ok());
  EXPECT_EQ(events.next(), WindowEvent::ViewportApplied);
  // Well before a call that waited for the app (30 s) would have returned.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // A move that itself stalls (9 s) holds the thread; the stop gives up on it after its 3 s
  // instead of waiting the stall out.
  m_.fault({.point = "desktop.set_pos", .match = {{"window", fmt::format("0x{:x}", w)}},
            .more = {{"hang_ms", 9000}}});
  ASSERT_TRUE(post_window_control_request(*control, viewport(1080, 2400)).ok());
  std::this_thread::sleep_for(300ms);
  const auto stopping = std::chrono::steady_clock::now();
  stop_window_control_thread(*control);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
  size_t warned = 0;
  for (const auto& l : log.lines())
    warned += l.level == log::Level::Warn && l.message.find("did not end within 3 s") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  // The thread left behind finishes the fit once the stalled call returns, then ends.
  m_.write_json("faults.json", json::array());
  EXPECT_EQ(events.next(30s), WindowEvent::ViewportApplied);
  std::this_thread::sleep_for(500ms);
}

}  // namespace
}  // namespace kestrovan::apps
