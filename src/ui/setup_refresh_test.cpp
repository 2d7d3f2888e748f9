// Pages that change while they are shown, and the code window that follows the browser, on the
// manual clock: each step advances it and waits until the window's thread has refreshed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/testing/testing.h"
#include "ui/setup_window.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::WindowId;

constexpr char kLiveServer[] = "https://hub.example.com";
constexpr uint32_t kBrowserPid = 0x40000201;

template <class F>
bool live_eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

SetupPage code_page(int64_t seconds_left, bool copied = false) {
  return pairing_page(state::SetupCode{"123456", seconds_left}, kLiveServer, copied,
                      UiLang::English);
}

class LivePage : public ::testing::Test {
 protected:
  LivePage() { ::setenv("KESTROVAN_LANG", "en", 1); }
  ~LivePage() override {
    if (window_ != 0 && ui().is_window(window_) && !done_)
      (void)ui().post(window_, platform::win::kWmClose, 0, 0);
    if (thread_.joinable())
      thread_.join();
  }

  platform::sim::SimUi& ui() { return dynamic_cast<platform::sim::SimUi&>(platform::ui()); }

  // Shows `first` with setup_window_run; the refresher gives page(call number, copied).
  void run(SetupPage first) {
    thread_ = std::thread([this, first = std::move(first)] {
      setup_window_run(first, [this](bool copied) {
        copied_ = copied;
        SetupPage page;
        {
          std::lock_guard lock(mutex_);
          page = next_(copied);
        }
        ++calls_;
        return page;
      });
      done_ = true;
    });
    EXPECT_TRUE(live_eventually([&] {
      auto all = ui().windows_of_class(kSetupWindowClass);
      if (all.empty() || !ui().is_visible(all.back()) || !ui().last_picture(all.back()))
        return false;
      window_ = all.back();
      return true;
    }));
  }
  void set_next(std::function<SetupPage(bool)> next) {
    std::lock_guard lock(mutex_);
    next_ = std::move(next);
  }
  // One refresh period on the clock, and the window's thread through what came due: the refresh
  // (timer 8) and then, when it runs, the browser watch's tick (timer 10). A message sent to the
  // window is answered only between two dispatches, so its answer marks the end of one.
  void step() {
    const int before = calls_;
    m_.clock().advance(500ms);
    EXPECT_TRUE(live_eventually([&] { return calls_ > before || done_; }));
    (void)ui().send(window_, 0, 0, 0);
    std::this_thread::sleep_for(5ms);
    (void)ui().send(window_, 0, 0, 0);
  }
  WindowId control(int32_t id) { return ui().control(window_, id).value_or(0); }

  RecordedLog log_;
  platform::sim::TestMachine m_{{.manual_clock = true}};
  std::mutex mutex_;
  std::function<SetupPage(bool)> next_ = [](bool copied) { return code_page(300, copied); };
  std::thread thread_;
  std::atomic<int> calls_{0};
  std::atomic<bool> copied_{false};
  std::atomic<bool> done_{false};
  WindowId window_ = 0;
};

TEST_F(LivePage, AnExpiryChangeKeepsTheControlsAndRepaintsOnlyWhatChanged) {
  run(code_page(300));
  const auto controls = ui().children(window_);
  const Rect placed = ui().rect_of(window_).value();
  const auto whole = ui().last_picture(window_).value();
  step();  // the same page: nothing at all
  ui().forget_presented(window_);
  step();
  EXPECT_TRUE(ui().presented_regions(window_).empty());

  set_next([](bool copied) { return code_page(299, copied); });
  step();
  ASSERT_TRUE(live_eventually([&] { return !ui().presented_regions(window_).empty(); }));
  EXPECT_EQ(ui().children(window_), controls);
  EXPECT_EQ(ui().rect_of(window_), placed);
  const auto regions = ui().presented_regions(window_);
  ASSERT_EQ(regions.size(), 1u);
  const Rect dirty = regions.front();
  EXPECT_FALSE(dirty.empty());
  EXPECT_LT(dirty.width() * dirty.height(), int64_t{whole.width} * whole.height / 4);
  // The new expiry text is in its control; the picture changed inside the region alone.
  bool shows = false;
  for (WindowId c : ui().children(window_))
    shows = shows || ui().text(c).value_or("").find("4:59") != std::string::npos;
  EXPECT_TRUE(shows);
  const auto now = ui().last_picture(window_).value();
  for (uint32_t y = 0; y < now.height; ++y)
    for (uint32_t x = 0; x < now.width; ++x) {
      const size_t i = (size_t{y} * now.width + x) * 4;
      if (!dirty.contains(static_cast<int32_t>(x), static_cast<int32_t>(y)))
        ASSERT_EQ(now.rgba[i], whole.rgba[i]) << x << "," << y;
    }
}

TEST_F(LivePage, TheFirstCodeMakesTheControlsAgainAndKeepsTheFocusKind) {
  const auto waiting = [](bool) {
    return pairing_page(state::SetupWaiting{}, kLiveServer, false, UiLang::English);
  };
  set_next(waiting);
  run(waiting(false));
  // Waiting: Close (100) and Open the web console (101). The person tabbed to Close.
  const WindowId close = control(100);
  const WindowId old_open = control(101);
  ASSERT_NE(close, 0u);
  ASSERT_TRUE(ui().focus(close));
  const Rect placed = ui().rect_of(window_).value();

  set_next([](bool copied) { return code_page(300, copied); });
  step();
  ASSERT_TRUE(live_eventually([&] { return control(102) != 0; }));
  EXPECT_FALSE(ui().is_window(close));
  EXPECT_FALSE(ui().is_window(old_open));
  EXPECT_EQ(ui().text(control(101)), "Copy");
  // The focus is on the new Close button, the one of the same kind.
  EXPECT_EQ(ui().focus_in(window_), control(100));
  const Rect now = ui().rect_of(window_).value();
  EXPECT_EQ(now.left, placed.left);
  EXPECT_EQ(now.top, placed.top);

  // A copy: the page is asked again at once with the copied flag, and for 2 s after. The label
  // changes in place: the button alone repaints.
  const auto copy_button = control(101);
  const auto before_copy = ui().children(window_);
  ui().forget_presented(window_);
  ASSERT_TRUE(ui().click(copy_button));
  ASSERT_TRUE(live_eventually([&] { return ui().text(copy_button) == "Copied"; }));
  EXPECT_TRUE(copied_);
  EXPECT_EQ(ui().children(window_), before_copy);
  ASSERT_TRUE(live_eventually([&] { return !ui().presented_regions(window_).empty(); }));
  const Rect button_area = ui().presented_regions(window_).back();
  const Rect button_rect = ui().rect_of(copy_button).value();
  EXPECT_EQ(button_area, button_rect);
  step();
  step();
  step();
  EXPECT_TRUE(copied_);
  step();
  EXPECT_FALSE(copied_);
  EXPECT_TRUE(live_eventually([&] { return ui().text(control(101)) == "Copy"; }));
}

TEST_F(LivePage, ATallerPageKeepsTheCornerUnlessItWouldLeaveTheWorkArea) {
  run(code_page(300));
  const Rect first = ui().rect_of(window_).value();
  const auto taller = [](int lines) {
    return [lines](bool copied) {
      SetupPage page = code_page(300, copied);
      std::string note;
      for (int i = 0; i < lines; ++i)
        note += "One more line of the note.\n";
      page.note = note;
      return page;
    };
  };
  set_next(taller(3));
  step();
  ASSERT_TRUE(live_eventually([&] { return ui().rect_of(window_).value().bottom > first.bottom; }));
  const Rect grown = ui().rect_of(window_).value();
  EXPECT_EQ(grown.left, first.left);
  EXPECT_EQ(grown.top, first.top);

  // Near the bottom of the work area it moves up just enough to stay inside.
  const Rect work = ui().work_area_of(grown).value();
  const Rect low{grown.left, static_cast<int32_t>(work.bottom - grown.height() - 4), grown.right,
                 work.bottom - 4};
  ASSERT_TRUE(ui().move(window_, low));
  set_next(taller(6));
  step();
  ASSERT_TRUE(
      live_eventually([&] { return ui().rect_of(window_).value().height() > low.height(); }));
  const Rect moved = ui().rect_of(window_).value();
  EXPECT_EQ(moved.bottom, work.bottom);
  EXPECT_EQ(moved.left, low.left);
}

TEST_F(LivePage, PairedClosesTheWindowFiveSecondsLaterOnce) {
  run(code_page(300));
  std::atomic<int> n{0};
  set_next([&n](bool) {
    // Each refresh a new owner, so the page keeps changing while paired.
    return pairing_page(state::SetupPaired{fmt::format("owner{}", n++ % 2)}, kLiveServer, false,
                        UiLang::English);
  });
  const char* armed = "the window has nothing more to do: it closes by itself";
  step();
  ASSERT_TRUE(live_eventually([&] { return log_.count(armed, log::Level::Info) == 1; }));
  EXPECT_EQ(log_.with_message(armed).front().field("seconds"), "5");
  for (int i = 0; i < 9; ++i)
    step();  // 4.5 s
  EXPECT_TRUE(ui().is_window(window_));
  m_.clock().advance(600ms);
  ASSERT_TRUE(live_eventually([&] { return done_.load(); }));
  EXPECT_FALSE(ui().is_window(window_));
  EXPECT_EQ(log_.count(armed, log::Level::Info), 1u);
  EXPECT_EQ(log_.count("the window closed by itself", log::Level::Info), 1u);
}

class BrowserWatchWindow : public LivePage {
 protected:
  // Opens the web console from the code page: the window stays and starts its watch.
  void open_console() {
    run(code_page(300));
    ASSERT_TRUE(ui().click(control(102)));
    ASSERT_TRUE(live_eventually([&] {
      return log_.count("opened the web console; the window with the code stays",
                        log::Level::Info) == 1;
    }));
  }
  size_t moves() {
    return log_.count("the code window is beside the browser, in front of it", log::Level::Info);
  }
  Rect work() { return platform::desktop().monitors().front().work; }
};

TEST_F(BrowserWatchWindow, NothingInFrontFor20SecondsEndsTheWatch) {
  open_console();
  const Rect placed = ui().rect_of(window_).value();
  const char* gave_up = "no other window came in front after the browser was opened";
  for (int i = 0; i < 39; ++i)
    step();  // 19.5 s
  EXPECT_EQ(log_.count(gave_up, log::Level::Info), 0u);
  step();
  step();
  ASSERT_TRUE(live_eventually([&] { return log_.count(gave_up, log::Level::Info) == 1; }));
  for (int i = 0; i < 4; ++i)
    step();
  EXPECT_EQ(log_.count(gave_up, log::Level::Info), 1u);
  EXPECT_EQ(ui().rect_of(window_), placed);
}

TEST_F(BrowserWatchWindow, AMaximizedBrowserPutsTheWindowAtTheRightEdgeInFront) {
  open_console();
  const Rect placed = ui().rect_of(window_).value();
  const WindowId browser =
      m_.open_window({.pid = kBrowserPid, .frame = work(), .placement = "maximized"});
  m_.window(browser).front();
  step();
  step();
  step();
  ASSERT_TRUE(live_eventually([&] { return moves() == 1; }));
  const Rect now = ui().rect_of(window_).value();
  EXPECT_EQ(now.right, work().right);
  EXPECT_EQ(now.width(), placed.width());
  EXPECT_EQ(now.top, placed.top);
  EXPECT_FALSE(ui().is_topmost(window_));
  EXPECT_EQ(log_.with_message("the code window is beside the browser, in front of it")
                .front()
                .field("raise"),
            "1");
  // Not covered any more: 2 s after the first move the window goes beside the browser once more,
  // and then the watch ends.
  step();
  step();
  EXPECT_EQ(moves(), 1u);
  for (int i = 0; i < 16; ++i)
    step();
  EXPECT_EQ(moves(), 2u);
}

TEST_F(BrowserWatchWindow, AMovingBrowserIsFollowedOnlyOnceStill) {
  open_console();
  Rect frame{100, 100, 700, 700};
  const WindowId browser = m_.open_window({.pid = kBrowserPid, .frame = frame});
  m_.window(browser).front();
  for (int i = 0; i < 6; ++i) {
    frame.left += 20;
    frame.right += 20;
    m_.window(browser).move(frame);
    step();
  }
  EXPECT_EQ(moves(), 0u);  // the last tick saw it at its new place: still from then on
  step();                  // 0.5 s still
  EXPECT_EQ(moves(), 0u);
  step();  // 1 s still
  ASSERT_TRUE(live_eventually([&] { return moves() == 1; }));
  const Rect now = ui().rect_of(window_).value();
  EXPECT_EQ(now.left, platform::desktop().window_rect(browser).value().right);  // right of it
}

TEST_F(BrowserWatchWindow, ABrowserThatCoversTheWindowAgainIsFollowedAtMostFourTimes) {
  open_console();
  // Each time a new browser window covers the code window, it follows, up to 4 times in 6 s.
  for (int round = 0; round < 6; ++round) {
    const Rect self = ui().rect_of(window_).value();
    const WindowId browser = m_.open_window(
        {.pid = kBrowserPid,
         .frame = {self.left - 50, self.top - 50, self.right + 50, self.bottom + 50}});
    m_.window(browser).front();
    step();
    step();
    step();
  }
  EXPECT_LE(moves(), 4u);
  EXPECT_GE(moves(), 3u);
}

}  // namespace
}  // namespace kestrovan::ui
