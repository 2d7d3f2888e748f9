#include "media/app_window.h"

#include <gtest/gtest.h>

#include <mutex>

#include "media/window_facts.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::ProcessEntry;
using platform::Rect;
using platform::WindowId;

// A process list the test writes.
class FakeProcesses final : public platform::Processes {
 public:
  void set(std::vector<ProcessEntry> list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }
  std::vector<ProcessEntry> list_processes() override {
    std::lock_guard lock(mutex_);
    return list_;
  }
  std::vector<ProcessEntry> child_processes(uint32_t parent) override {
    std::vector<ProcessEntry> out;
    for (const auto& p : list_processes()) {
      if (p.parent == parent)
        out.push_back(p);
    }
    return out;
  }
  std::vector<platform::ParentPair> process_parent_pairs() override {
    std::vector<platform::ParentPair> out;
    for (const auto& p : list_processes())
      out.emplace_back(p.pid, p.parent);
    return out;
  }
  uint64_t process_start_time(uint32_t pid) override {
    for (const auto& p : list_processes()) {
      if (p.pid == pid)
        return p.start_time;
    }
    return 0;
  }
  std::optional<std::string> image_path(uint32_t) override { return std::nullopt; }
  platform::Outcome<std::string> app_user_model_id(uint32_t) override {
    return platform::sys_error(platform::win::kAppModelNoApplication, "no package");
  }
  uint32_t self() override { return 1; }
  platform::Outcome<std::unique_ptr<platform::Child>> spawn(const platform::SpawnRequest&) override {
    return platform::sys_error(5, "this test starts no process");
  }

 private:
  std::mutex mutex_;
  std::vector<ProcessEntry> list_;
};

// The app (pid 100) with its main window; a child process 101 and a grandchild 102; an unrelated
// process 200; every process started in order of its id.
class AppWindowTestTest : public ::testing::Test {
 protected:
  AppWindowTestTest() {
    auto processes = std::make_unique<FakeProcesses>();
    processes_ = processes.get();
    processes_->set({{"game.exe", 1000, 100, 1},
                     {"helper.exe", 1010, 101, 100},
                     {"crash.exe", 1020, 102, 101},
                     {"other.exe", 900, 200, 1}});
    m_.services().processes = std::move(processes);
    main_ = m_.open_window({.pid = 100, .frame = {200, 100, 1000, 700}});
  }

  platform::sim::TestMachine m_{{.manual_clock = true}};
  FakeProcesses* processes_ = nullptr;
  WindowId main_ = 0;
  const Rect area_{200, 100, 1000, 700};
};

// Borderless (WS_POPUP | WS_VISIBLE), no caption.
constexpr uint32_t kPopup = 0x90000000;

TEST_F(AppWindowTestTest, FamilyOwnersAndFullScreenWindows) {
  auto test = make_app_window_test(main_);
  EXPECT_EQ(test.process_id, 100u);
  EXPECT_EQ(test.family, (std::unordered_set<uint32_t>{100, 101, 102}));

  // A chain of `length` owners of process 200 ending in `last`.
  auto owned_through = [&](int length, WindowId last) {
    WindowId owner = last;
    for (int i = 0; i < length - 1; ++i)
      owner = m_.open_window({.pid = 200, .frame = {300, 300, 400, 400}, .owner = owner});
    return m_.open_window({.pid = 200, .frame = {300, 300, 400, 400}, .owner = owner});
  };
  struct Case {
    const char* name;
    WindowId window;
    bool want;
  } cases[] = {
      {"the main window", main_, true},
      {"a child process's window", m_.open_window({.pid = 101, .frame = {300, 200, 600, 500}}),
       true},
      {"a grandchild's window", m_.open_window({.pid = 102, .frame = {300, 200, 600, 500}}), true},
      {"a child process's unowned window covering its monitor",
       m_.open_window({.pid = 101, .frame = {-1, 0, 1920, 1081}, .style = kPopup}), false},
      {"a child process's window larger than the app's area",
       m_.open_window({.pid = 101, .frame = {0, 0, 900, 500}}), false},
      {"the app's own process may fill the monitor",
       m_.open_window({.pid = 100, .frame = {0, 0, 1920, 1080}, .style = kPopup}), true},
      {"another program's window", m_.open_window({.pid = 200, .frame = {300, 200, 600, 500}}),
       false},
      {"owned by the main window", owned_through(1, main_), true},
      {"eight owners down to the main window", owned_through(8, main_), true},
      {"nine owners down to the main window", owned_through(9, main_), false},
      {"owned by a family window that covers the monitor",
       m_.open_window({.pid = 200,
                       .frame = {0, 0, 1920, 1080},
                       .style = kPopup,
                       .owner = m_.open_window({.pid = 101, .frame = {1, 1, 50, 50}})}),
       true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_app_window(test, c.window, area_), c.want) << c.name;
}

TEST_F(AppWindowTestTest, ReusedProcessIdsAndTheFamilyRefresh) {
  // Program 107 was started (at 900) by a process 105 that has ended; the app then started a
  // helper that got the id 105 again (at 2000). The snapshot still names 105 as 107's parent,
  // but 107 is older than the helper, so it does not join the app's family, nor do its windows.
  processes_->set({{"game.exe", 1000, 100, 1},
                   {"helper.exe", 2000, 105, 100},
                   {"unrelated.exe", 900, 107, 105},
                   {"orphan.exe", 1100, 104, 150}});  // a parent that is gone links nothing
  auto test = make_app_window_test(main_);
  EXPECT_EQ(test.family, (std::unordered_set<uint32_t>{100, 105}));
  EXPECT_FALSE(
      is_app_window(test, m_.open_window({.pid = 107, .frame = {300, 200, 600, 500}}), area_));
  EXPECT_TRUE(
      is_app_window(test, m_.open_window({.pid = 105, .frame = {300, 200, 600, 500}}), area_));
  // A child that shares its parent's start tick is still its child.
  EXPECT_EQ(process_family(100, {{"game.exe", 1000, 100, 1}, {"quick.exe", 1000, 108, 100}}),
            (std::unordered_set<uint32_t>{100, 108}));
  test = make_app_window_test(main_);

  // A child started after the test was made joins once 0.5 s have passed.
  processes_->set({{"game.exe", 1000, 100, 1}, {"late.exe", 2000, 106, 100}});
  const WindowId late = m_.open_window({.pid = 106, .frame = {300, 200, 600, 500}});
  EXPECT_FALSE(is_app_window(test, late, area_));
  m_.clock().advance(499ms);
  EXPECT_FALSE(is_app_window(test, late, area_));
  m_.clock().advance(1ms);
  EXPECT_TRUE(is_app_window(test, late, area_));
}

TEST_F(AppWindowTestTest, ForegroundTest) {
  auto test = make_app_window_test(main_);
  EXPECT_FALSE(foreground_is_app_window(test, area_));  // nothing in front
  m_.window(main_).front();
  EXPECT_TRUE(foreground_is_app_window(test, area_));
  m_.window(m_.open_window({.pid = 200})).front();
  EXPECT_FALSE(foreground_is_app_window(test, area_));
}

TEST_F(AppWindowTestTest, WhatFillsTheMonitor) {
  // A second monitor has no taskbar, so a window maximised there covers it whole.
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}, {.rect = {1920, 0, 3840, 1080}}});
  const uint32_t kCaptioned = 0x14cf0000;        // WS_OVERLAPPEDWINDOW: caption, sizing border
  const uint32_t kCaptionNoSizing = 0x10C00000;  // WS_CAPTION | WS_VISIBLE
  const Rect large{0, 0, 1920, 1080};
  const WindowId owner = m_.open_window({.pid = 200});
  struct Case {
    const char* name;
    platform::sim::WindowSpec spec;
    Rect area;
    bool want;
  } cases[] = {
      {"borderless, 1 px beyond its monitor",
       {.pid = 200, .frame = {-1, -1, 1921, 1081}, .style = kPopup},
       large,
       true},
      {"borderless, 2 px short of every edge",
       {.pid = 200, .frame = {2, 2, 1918, 1078}, .style = kPopup},
       large,
       true},
      {"borderless, 3 px short of the left edge",
       {.pid = 200, .frame = {3, 0, 1920, 1080}, .style = kPopup},
       large,
       false},
      {"captioned, not topmost",
       {.pid = 200, .frame = {0, 0, 1920, 1080}, .style = kCaptioned},
       large,
       false},
      {"captioned, not topmost, larger than the area",
       {.pid = 200, .frame = {0, 0, 1920, 1080}, .style = kCaptioned},
       area_,
       true},
      {"captioned, topmost, no sizing border",
       {.pid = 200, .frame = {0, 0, 1920, 1080}, .style = kCaptionNoSizing, .topmost = true},
       large,
       true},
      {"captioned, topmost, with a sizing border",
       {.pid = 200, .frame = {0, 0, 1920, 1080}, .style = kCaptioned, .topmost = true},
       large,
       false},
      {"maximised with a sizing border",
       {.pid = 200,
        .frame = {2000, 100, 2600, 600},
        .style = kPopup | 0x00040000,
        .placement = "maximized"},
       large,
       false},
      {"maximised without a sizing border",
       {.pid = 200, .frame = {2000, 100, 2600, 600}, .style = kPopup, .placement = "maximized"},
       large,
       true},
      {"of the excluded process",
       {.pid = 100, .frame = {0, 0, 1920, 1080}, .style = kPopup},
       large,
       false},
      {"owned",
       {.pid = 200, .frame = {0, 0, 1920, 1080}, .style = kPopup, .owner = owner},
       large,
       false},
  };
  for (const auto& c : cases) {
    const WindowId w = m_.open_window(c.spec);
    EXPECT_EQ(window_fills_monitor(w, 100, c.area), c.want) << c.name;
    m_.window(w).close();
  }

  // An exclusive full-screen program in front fills its monitor whatever its size.
  const WindowId game = m_.open_window({.pid = 200, .frame = {10, 10, 50, 50}});
  m_.set_notification_state(platform::win::kQunsRunningD3dFullScreen);
  EXPECT_FALSE(window_fills_monitor(game, 100, large));  // not in front
  m_.window(game).front();
  EXPECT_TRUE(window_fills_monitor(game, 100, large));
  EXPECT_FALSE(window_fills_monitor(0x99998, 100, large));  // gone
}

}  // namespace
}  // namespace kestrovan::media
