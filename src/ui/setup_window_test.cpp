#include "ui/setup_window.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/sim_ui.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::ui {
namespace {

using namespace std::chrono_literals;
using platform::AccessibleRole;
using platform::WindowId;
namespace win = platform::win;

// Waits on the real clock (the window runs on another thread) for up to 10 s.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class SetupWindowTest : public ::testing::Test {
 protected:
  SetupWindowTest() { ::setenv("KESTROVAN_LANG", "en", 1); }
  ~SetupWindowTest() override {
    if (asker_.joinable())
      asker_.join();
  }

  platform::sim::SimUi& ui() { return dynamic_cast<platform::sim::SimUi&>(platform::ui()); }

  // Runs `ask` on a thread of its own, as the tray and setup do, and closes any kept window there
  // afterwards when `close_after`.
  void start(std::function<SetupAnswer()> ask, bool close_after = true) {
    asker_ = std::thread([this, ask = std::move(ask), close_after] {
      answer_ = ask();
      done_ = true;
      if (close_after) {
        std::unique_lock lock(release_mutex_);
        release_.wait(lock, [this] { return released_; });
        close_setup_window();
      }
    });
  }
  SetupAnswer finish() {
    EXPECT_TRUE(eventually([this] { return done_.load(); }));
    {
      std::lock_guard lock(release_mutex_);
      released_ = true;
    }
    release_.notify_all();
    asker_.join();
    return answer_;
  }
  // The newest setup window, once there is one more than `before`.
  WindowId window(size_t before = 0) {
    WindowId w = 0;
    EXPECT_TRUE(eventually([&] {
      auto all = ui().windows_of_class(kSetupWindowClass);
      if (all.size() <= before || !ui().is_visible(all.back()))
        return false;
      w = all.back();
      return true;
    }));
    return w;
  }
  WindowId control(WindowId w, int32_t id) {
    auto c = ui().control(w, id);
    EXPECT_TRUE(c) << id;
    return c.value_or(0);
  }
  bool shows(WindowId w, std::string_view text) {
    for (WindowId c : ui().children(w))
      if (ui().text(c) == text)
        return true;
    return false;
  }
  void type(WindowId w, int32_t id, std::string text) {
    ASSERT_TRUE(ui().type(control(w, id), text));
  }

  platform::sim::TestMachine m_;
  std::thread asker_;
  std::atomic<bool> done_{false};
  SetupAnswer answer_ = SetupAnswer::NoWindow;
  std::mutex release_mutex_;
  std::condition_variable release_;
  bool released_ = false;
};

TEST_F(SetupWindowTest, KeysAnswerAsTheCloseBoxAndTheDefaultButton) {
  struct Case {
    const char* name;
    SetupPage page;
    uint16_t key;
    SetupAnswer want;
  } cases[] = {
      {"Esc", remove_confirm_page(UiLang::English), win::kVkEscape, SetupAnswer::No},
      {"Enter, remove", remove_confirm_page(UiLang::English), win::kVkReturn, SetupAnswer::Yes},
      {"Enter, connect",
       connect_confirm_page("ana@example.com", "https://hub.example.com", UiLang::English),
       win::kVkReturn, SetupAnswer::No},
  };
  for (auto& c : cases) {
    done_ = false;
    released_ = false;
    start([page = c.page] { return setup_window_ask(page); });
    const WindowId w = window();
    // Enter goes to whatever has the focus; the window picks the button.
    ASSERT_TRUE(ui().key(w, c.key));
    ASSERT_TRUE(eventually([this] { return done_.load(); })) << c.name;
    EXPECT_EQ(answer_, c.want) << c.name;
    if (c.want == SetupAnswer::Yes) {
      // Kept on screen, inert, until the caller closes it.
      EXPECT_TRUE(ui().is_window(w));
      for (WindowId child : ui().children(w))
        if (ui().control_id(child) < kFirstTextControlId || ui().control_id(child) > 300)
          EXPECT_FALSE(ui().is_enabled(child)) << c.name;
      EXPECT_FALSE(ui().click(control(w, 2)));
    } else {
      EXPECT_FALSE(ui().is_window(w)) << c.name;
    }
    finish();
    EXPECT_FALSE(ui().is_window(w));
  }
}

TEST_F(SetupWindowTest, QuestionTimesOutAsNo) {
  EXPECT_EQ(question_timeout_ms(0ns), 1u);
  EXPECT_EQ(question_timeout_ms(1500us), 1u);
  EXPECT_EQ(question_timeout_ms(90s), 90000u);
  EXPECT_EQ(question_timeout_ms(std::chrono::hours(24 * 365 * 200)), 4294967295u);

  RecordedLog log;
  start([] { return setup_window_ask_with_timeout(remove_confirm_page(UiLang::English), 0s); });
  EXPECT_EQ(finish(), SetupAnswer::No);
  EXPECT_EQ(log.with_message("nobody answered the question in time: no").size(), 1u);
  EXPECT_TRUE(ui().windows_of_class(kSetupWindowClass).empty());

  // While it waits, the question stays on top.
  done_ = false;
  released_ = false;
  start([] { return setup_window_ask_with_timeout(remove_confirm_page(UiLang::English), 1h); });
  const WindowId w = window();
  // Made topmost just after it is shown.
  EXPECT_TRUE(eventually([&] { return ui().is_topmost(w); }));
  ASSERT_TRUE(ui().key(w, win::kVkEscape));
  EXPECT_EQ(finish(), SetupAnswer::No);
}

TEST_F(SetupWindowTest, NextPageReplacesTheKeptOneAfterItIsShown) {
  std::atomic<WindowId> first{0};
  start([&] {
    const SetupAnswer a = setup_window_ask(remove_confirm_page(UiLang::English));
    first = kept_setup_window().value_or(0);
    EXPECT_EQ(a, SetupAnswer::Yes);
    return setup_window_ask(remove_confirm_page(UiLang::English));
  });
  const WindowId w1 = window();
  ASSERT_TRUE(ui().key(w1, win::kVkReturn));
  const WindowId w2 = window(1);  // two on screen for a moment...
  EXPECT_NE(w2, w1);
  EXPECT_EQ(first.load(), w1);
  EXPECT_TRUE(eventually([&] { return !ui().is_window(w1); }));  // ...then the old one goes
  ASSERT_TRUE(ui().key(w2, win::kVkEscape));
  EXPECT_EQ(finish(), SetupAnswer::No);
}

TEST_F(SetupWindowTest, WindowIsCentredOnTheWorkAreaAndPresentsItsPage) {
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  start([] { return setup_window_ask(remove_confirm_page(UiLang::English)); });
  const WindowId w = window();
  ASSERT_TRUE(eventually([&] { return ui().last_picture(w).has_value(); }));
  const auto picture = *ui().last_picture(w);
  const auto r = *ui().rect_of(w);
  auto [fw, fh] = ui().frame_size(96);
  EXPECT_EQ(picture.width, static_cast<uint32_t>(r.width() - fw));
  EXPECT_EQ(picture.height, static_cast<uint32_t>(r.height() - fh));
  const auto work = *ui().work_area_under_cursor();
  EXPECT_LE(std::abs((r.left - work.left) - (work.right - r.right)), 1);
  EXPECT_LE(std::abs((r.top - work.top) - (work.bottom - r.bottom)), 1);
  EXPECT_EQ(ui().title(w), remove_confirm_page(UiLang::English).title);
  // The picture as a PNG file that PIL reads back: its size and its corner's colour.
  const auto png = m_.root() / "setup.png";
  ASSERT_TRUE(ui().write_picture(w, png).ok());
  const std::string script = fmt::format(
      "/usr/bin/python3 -c \"from PIL import Image; i = Image.open('{}'); "
      "print(i.size[0], i.size[1], i.convert('RGB').getpixel((0, 0)))\"",
      png.string());
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(script.c_str(), "r"), &pclose);
  ASSERT_TRUE(pipe);
  char line[128] = {};
  ASSERT_TRUE(fgets(line, sizeof line, pipe.get()));
  EXPECT_EQ(std::string(line), fmt::format("{} {} ({}, {}, {})\n", picture.width, picture.height,
                                           picture.rgba[0], picture.rgba[1], picture.rgba[2]));
  ASSERT_TRUE(ui().key(w, win::kVkEscape));
  EXPECT_EQ(finish(), SetupAnswer::No);
}

TEST_F(SetupWindowTest, AKeptWindowStaysAliveWhileItsThreadWaits) {
  EXPECT_TRUE(pump_setup_messages());  // nothing kept
  EXPECT_FALSE(pump_messages_while_waiting([] { return false; }, 10));
  std::atomic<bool> work_done{false};
  start([&] {
    const SetupAnswer a = setup_window_ask(remove_confirm_page(UiLang::English));
    EXPECT_TRUE(pump_setup_messages());
    EXPECT_TRUE(pump_messages_while_waiting([&] { return work_done.load(); }, 20000));
    return a;
  });
  const WindowId w = window();
  ASSERT_TRUE(ui().key(w, win::kVkReturn));
  ASSERT_TRUE(eventually([&] { return !ui().is_enabled(control(w, 1)); }));
  // The waiting thread still answers for its window: a screen reader can read it.
  EXPECT_FALSE(ui().accessible_tree(w).empty());
  ASSERT_TRUE(ui().post(w, win::kWmClose, 0, 0).ok());
  EXPECT_FALSE(ui().accessible_tree(w).empty());  // served after the close, which it ignored
  EXPECT_TRUE(ui().is_window(w));
  work_done = true;
  EXPECT_EQ(finish(), SetupAnswer::Yes);
}

TEST_F(SetupWindowTest, EnterClicksTheFocusedButton) {
  start([] { return setup_window_ask(remove_confirm_page(UiLang::English)); });
  const WindowId w = window();
  ASSERT_TRUE(ui().focus(control(w, 2)).ok());  // Cancel, not the primary button
  ASSERT_TRUE(ui().key(w, win::kVkReturn));
  EXPECT_EQ(finish(), SetupAnswer::No);
}

TEST_F(SetupWindowTest, ALargeWindowSitsAtTheWorkAreasCornerAndFollowsTheDpi) {
  m_.set_monitors({{.rect = {0, 0, 320, 240}}});
  start([] { return setup_window_ask(remove_confirm_page(UiLang::English)); });
  WindowId w = window();
  const auto small = *ui().rect_of(w);
  EXPECT_EQ(small.left, 0);
  EXPECT_EQ(small.top, 0);
  ASSERT_TRUE(ui().key(w, win::kVkEscape));
  EXPECT_EQ(finish(), SetupAnswer::No);

  done_ = false;
  released_ = false;
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3840, 1080}, .scale = 150}});
  start([] { return setup_window_ask(remove_confirm_page(UiLang::English)); });
  w = window();
  ASSERT_TRUE(eventually([&] { return ui().last_picture(w).has_value(); }));
  const uint32_t before = ui().last_picture(w)->width;
  // Moved to the other monitor: laid out again at 144 DPI, kept inside that work area.
  const platform::Rect suggested{3500, 900, 3500 + 900, 900 + 500};
  ui().send(w, win::kWmDpiChanged, 144, reinterpret_cast<int64_t>(&suggested));
  const auto moved = *ui().rect_of(w);
  const auto other = *ui().work_area_of(suggested);
  EXPECT_GE(moved.left, other.left);
  EXPECT_LE(moved.right, other.right);
  EXPECT_LE(moved.bottom, other.bottom);
  const uint32_t after = ui().last_picture(w)->width;
  EXPECT_GT(after, before);
  ASSERT_TRUE(ui().key(w, win::kVkEscape));
  EXPECT_EQ(finish(), SetupAnswer::No);
}

TEST_F(SetupWindowTest, RefreshedLabelsRenameTheirElements) {
  std::atomic<int> calls{0};
  start([&] {
    setup_window_run(remove_confirm_page(UiLang::English), [&](bool) {
      SetupPage page = remove_confirm_page(UiLang::English);
      page.buttons[1].label = "Remove now";
      ++calls;
      return page;
    });
    return SetupAnswer::No;
  });
  const WindowId w = window();
  const WindowId button = control(w, 1);
  ASSERT_TRUE(eventually([&] { return ui().text(button) == "Remove now"; }));
  bool renamed = false;
  for (const auto& e : ui().accessible_tree(w))
    renamed = renamed || e->name().value() == "Remove now";
  EXPECT_TRUE(renamed);
  ASSERT_TRUE(ui().click(control(w, 2)));
  finish();
  EXPECT_GE(calls.load(), 1);
}

TEST_F(SetupWindowTest, AccessibleTreeNamesEveryTextAndButton) {
  const SetupPage page = remove_confirm_page(UiLang::English);
  start([page] { return setup_window_ask(page); });
  const WindowId w = window();
  const auto tree = ui().accessible_tree(w);
  ASSERT_GE(tree.size(), 1 + page.buttons.size());
  EXPECT_EQ(tree[0]->name().value(), page.heading);
  EXPECT_EQ(tree[0]->role().value(), AccessibleRole::Window);
  size_t texts = 0, buttons = 0;
  for (const auto& e : tree) {
    if (e->role().value() == AccessibleRole::Text) {
      ++texts;
      EXPECT_EQ(e->keyboard_focusable().value(), std::optional<bool>(false));
    } else if (e->role().value() == AccessibleRole::Button) {
      ++buttons;
    }
  }
  EXPECT_GE(texts, 1u);
  EXPECT_EQ(buttons, page.buttons.size());
  // Invoking a button is clicking it.
  ASSERT_TRUE(ui().invoke(w, "Cancel").ok());
  EXPECT_EQ(finish(), SetupAnswer::No);
  // An element kept by a client after its window went.
  auto gone = tree[0]->name();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, win::kUiaElementNotAvailable);
  EXPECT_FALSE(tree.back()->invoke().ok());
}

// A PIN setter the test releases; it records what it was given.
struct HeldSetter {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::optional<std::string> failure;
  std::vector<std::string> pins;
  PinSetter setter() {
    return [this](std::string_view pin) {
      std::unique_lock lock(mutex);
      pins.emplace_back(pin);
      cv.wait(lock, [this] { return go; });
      return failure;
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    cv.notify_all();
  }
};

TEST_F(SetupWindowTest, PinEntryRefusalsEmptyBothBoxes) {
  HeldSetter held;
  held.release();
  start([&] { return ask_pin_in_setup_window(pin_entry_page(1, UiLang::English), held.setter()); });
  const WindowId w = window();
  const WindowId first = control(w, 301);
  const WindowId second = control(w, 302);
  EXPECT_EQ(ui().focus_in(w), first);
  struct Case {
    const char* one;
    const char* two;
    const char* says;
  } cases[] = {
      {"", "", "Enter a PIN."},
      {"12a", "12a", "Use only the digits 0 to 9."},
      {"12345", "12345", "A PIN has 6 to 12 digits."},
      {"000000", "000000",
       "One digit repeated, like 000000, is too easy to guess. Choose another."},
      {"654321", "654321", "A run like 123456 or 654321 is too easy to guess. Choose another."},
      {"135790", "135791", "The two PINs are not the same. Type them again."},
  };
  for (const auto& c : cases) {
    type(w, 301, c.one);
    type(w, 302, c.two);
    ASSERT_TRUE(ui().focus(second).ok());
    ASSERT_TRUE(ui().key(w, win::kVkReturn));
    ASSERT_TRUE(eventually([&] { return shows(w, c.says); })) << c.one;
    // Both boxes emptied, then the focus back in the first.
    EXPECT_TRUE(eventually([&] {
      return ui().focus_in(w) == first && ui().text(first) == "" && ui().text(second) == "";
    })) << c.one;
  }
  EXPECT_TRUE(held.pins.empty());  // nothing refused reaches the setter
  // The box keeps at most 12 characters.
  type(w, 301, "1234567890123");
  EXPECT_EQ(ui().text(first), "123456789012");
  ASSERT_TRUE(ui().key(w, win::kVkEscape));
  EXPECT_EQ(finish(), SetupAnswer::No);
}

TEST_F(SetupWindowTest, PinIsSetOnItsOwnThreadWhileTheWindowIgnoresEverything) {
  HeldSetter held;
  start([&] { return ask_pin_in_setup_window(pin_entry_page(1, UiLang::English), held.setter()); });
  const WindowId w = window();
  type(w, 301, "135790");
  type(w, 302, "135790");
  ASSERT_TRUE(ui().key(w, win::kVkReturn));
  ASSERT_TRUE(eventually([&] { return shows(w, "Setting the PIN…"); }));
  // Busy: Esc, the close box and the buttons do nothing.
  ASSERT_TRUE(ui().key(w, win::kVkEscape));
  ASSERT_TRUE(ui().post(w, win::kWmClose, 0, 0).ok());
  EXPECT_FALSE(ui().click(control(w, 2)));
  ASSERT_TRUE(ui().post(w, win::kWmCommand, 2, 0).ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ui().is_window(w));
  EXPECT_FALSE(done_.load());
  EXPECT_FALSE(ui().is_enabled(control(w, 301)));
  held.release();
  EXPECT_EQ(finish(), SetupAnswer::Yes);
  EXPECT_EQ(held.pins, std::vector<std::string>{"135790"});
}

TEST_F(SetupWindowTest, PinSetKeepsTheWindowDisabledAndAFailureGivesTheControlsBack) {
  HeldSetter held;
  held.failure = "The PIN could not be stored.";
  held.release();
  start([&] { return ask_pin_in_setup_window(pin_entry_page(1, UiLang::English), held.setter()); });
  const WindowId w = window();
  type(w, 301, "135790");
  type(w, 302, "135790");
  ASSERT_TRUE(ui().key(w, win::kVkReturn));
  ASSERT_TRUE(eventually([&] { return shows(w, "The PIN could not be stored."); }));
  EXPECT_TRUE(eventually([&] {
    return ui().is_enabled(control(w, 301)) && ui().text(control(w, 301)) == "" &&
           ui().focus_in(w) == control(w, 301);
  }));
  // The accessible name of the message line follows its text.
  bool named = false;
  for (const auto& e : ui().accessible_tree(w))
    named = named || e->name().value() == "The PIN could not be stored.";
  EXPECT_TRUE(named);
  {
    std::lock_guard lock(held.mutex);
    held.failure.reset();
  }
  type(w, 301, "246813");
  type(w, 302, "246813");
  ASSERT_TRUE(ui().click(control(w, 1)));
  ASSERT_TRUE(eventually([this] { return done_.load(); }));
  EXPECT_EQ(answer_, SetupAnswer::Yes);
  EXPECT_TRUE(ui().is_window(w));
  EXPECT_TRUE(shows(w, "The PIN is set."));
  EXPECT_FALSE(ui().is_enabled(control(w, 1)));
  EXPECT_FALSE(ui().is_enabled(control(w, 301)));
  EXPECT_EQ(ui().text(control(w, 301)), "");  // the PIN does not stay in the kept window
  EXPECT_EQ(ui().text(control(w, 302)), "");
  finish();
  EXPECT_FALSE(ui().is_window(w));  // close_setup_window
}

}  // namespace
}  // namespace kestrovan::ui
