#include "media/window_scene.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "lock/lock_checks.h"
#include "media/geometry.h"
#include "media/input_desktop.h"
#include "media/testing/capture_test_support.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using platform::WindowId;
using platform::sim::TestMachine;
using namespace std::chrono_literals;
using capture_testing::solid;

// Another program, as a phantom process.
constexpr uint32_t kOther = 0x40000501;

uint32_t pixel(const CapturedFrame& f, int64_t x, int64_t y) {
  return capture_testing::pixel_at(f.pixels, f.width, x, y);
}

uint32_t hatch_at(int64_t x, int64_t y) {
  return ((x + y) & 12) == 0 ? kHatchLight : kHatchDark;
}

// Steps the scene (10 ms each) until it gives a picture or fails; none after about 3 s.
SceneResult<std::optional<CapturedFrame>> first_picture(WindowScene& scene) {
  for (int i = 0; i < 300; ++i) {
    auto step = window_scene_step(scene, 10ms);
    if (!step || *step)
      return step;
  }
  return std::optional<CapturedFrame>{};
}

std::string failure_of(const SceneResult<std::optional<CapturedFrame>>& r) {
  return r ? (*r ? "picture" : "none") : r.error().joined();
}

std::string outcome(const SceneResult<void>& r) {
  return r ? "ok" : r.error().joined();
}

TEST(WindowScene, TheCaptureContextChecks) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&, SceneIdentity&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the user's own desktop", [](TestMachine&, SceneIdentity&) {}, "ok"},
      {"LocalSystem",
       [](TestMachine& m, SceneIdentity&) {
         m.update_machine([](nlohmann::json& j) {
           j["identity"] = {{"local_system", true}, {"session", 1}};
         });
       },
       "ordinary capture requires user"},
      {"another console session", [](TestMachine&, SceneIdentity& s) { s.session_id = 2; },
       "window capture session changed"},
      {"the services' session",
       [](TestMachine& m, SceneIdentity& s) {
         s.session_id = 1;
         m.update_machine([](nlohmann::json& j) { j["identity"] = {{"session", 0}}; });
       },
       "not an interactive session"},
      {"locked behind the cover", [](TestMachine& m, SceneIdentity&) { m.lock(true); },
       std::string(kPcLocked)},
      {"an input desktop that counts as locked",
       [](TestMachine& m, SceneIdentity&) { m.set_input_desktop("Sidebar"); },
       std::string(kPcLocked)},
      {"a UAC prompt on the secure desktop", [](TestMachine& m, SceneIdentity&) { m.uac(true); },
       std::string(kPcLocked)},
      {"consent.exe in the session",
       [](TestMachine& m, SceneIdentity&) {
         m.add_phantom({.pid = 0x40000001, .exe = "Consent.EXE"});
       },
       std::string(lock::kUacNotSupported)},
      {"the screen saver, ended by its touch",
       [](TestMachine& m, SceneIdentity&) { m.screensaver(true); }, "ok"},
      {"the screen saver, still up after its touch",
       [](TestMachine& m, SceneIdentity&) {
         m.screensaver(true);
         m.fault({.point = "input.send", .more = {{"short", 2}}});
       },
       "ordinary capture desktop changed"},
      {"a window that is gone",
       [](TestMachine& m, SceneIdentity& s) { m.window(s.main_window).close(); },
       "selected window identity changed"},
      {"a window of another process", [](TestMachine&, SceneIdentity& s) { ++s.pid; },
       "selected window identity changed"},
  };
  for (const auto& c : cases) {
    reset_input_desktop_state_for_testing();
    TestMachine m;
    SceneIdentity scene{m.open_window({}), platform::processes().self(), 1};
    c.arrange(m, scene);
    EXPECT_EQ(outcome(check_window_capture_context(scene)), c.want) << c.name;
  }
  reset_input_desktop_state_for_testing();
}

TEST(WindowScene, TheAppsOwnWindowsOverTheHatchWhateverCoversThem) {
  reset_input_desktop_state_for_testing();
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  const WindowId main = m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
  // The app's pop-up, owned by the main window, reaches past it.
  m.open_window({.frame = {400, 300, 650, 500}, .owner = main, .content = solid("20C020")});
  // Another program's window over both is no part of the scene.
  m.open_window({.pid = kOther, .frame = {150, 150, 600, 450}, .content = solid("2020C0")});
  CaptureRegion region;
  auto scene = new_window_scene(main, region);
  ASSERT_TRUE(scene) << scene.error().joined();
  auto picture = first_picture(*scene);
  ASSERT_TRUE(picture && *picture) << failure_of(picture);
  const CapturedFrame& f = **picture;
  ASSERT_EQ(f.width, 550u);
  ASSERT_EQ(f.height, 400u);
  EXPECT_TRUE(f.well_formed());
  EXPECT_EQ(region.get(), (Rect{100, 100, 650, 500}));
  EXPECT_EQ(pixel(f, 100, 100), 0xFFC02020u);       // the main window under the other program's
  EXPECT_EQ(pixel(f, 350, 250), 0xFF20C020u);       // the pop-up over the main window
  EXPECT_EQ(pixel(f, 500, 50), hatch_at(500, 50));  // neither
  EXPECT_EQ(pixel(f, 10, 350), hatch_at(10, 350));

  // Nothing new: no picture, the region stays.
  auto idle = window_scene_step(*scene, 0ms);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(region.get(), (Rect{100, 100, 650, 500}));
  reset_input_desktop_state_for_testing();
}

TEST(WindowScene, Limits) {
  struct Case {
    const char* name;
    int windows_above;
    Rect main;
    std::string want;
  };
  // Sizes are made even by the area, so one more pixel than 4096 is 4098.
  const std::vector<Case> cases = {
      {"15 windows above", 15, {0, 0, 800, 600}, "picture"},
      {"16 windows above", 16, {0, 0, 800, 600}, "too many app windows for window-only capture"},
      {"4096 x 4096", 0, {0, 0, 4096, 4096}, "picture"},
      {"wider", 0, {0, 0, 4098, 4096}, "invalid lock protocol"},
      {"higher", 0, {0, 0, 4096, 4098}, "invalid lock protocol"},
  };
  for (const auto& c : cases) {
    reset_input_desktop_state_for_testing();
    TestMachine m;
    m.set_monitors({{.rect = {0, 0, 8192, 8192}}});
    const WindowId main = m.open_window({.frame = c.main, .content = solid("808080")});
    for (int i = 0; i < c.windows_above; ++i) {
      m.open_window(
          {.frame = {10 + 20 * i, 10, 30 + 20 * i, 30}, .owner = main, .content = solid("FFFFFF")});
    }
    auto scene = new_window_scene(main, CaptureRegion{});
    ASSERT_TRUE(scene) << c.name;
    EXPECT_EQ(failure_of(first_picture(*scene)), c.want) << c.name;
  }
  reset_input_desktop_state_for_testing();
}

TEST(WindowScene, ALockOrAUacPromptPausesAndDropsEveryCapture) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&)> pause, resume;
  };
  const std::vector<Case> cases = {
      {"locked", [](TestMachine& m) { m.lock(true); }, [](TestMachine& m) { m.unlock(); }},
      {"consent.exe in the session",
       [](TestMachine& m) { m.add_phantom({.pid = 0x40000601, .exe = "consent.exe"}); },
       [](TestMachine& m) {
         auto processes = m.read_json("processes.json");
         auto& phantoms = processes["phantoms"];
         phantoms.erase(std::remove_if(phantoms.begin(), phantoms.end(),
                                       [](const auto& p) { return p["exe"] == "consent.exe"; }),
                        phantoms.end());
         m.write_json("processes.json", processes);
       }},
  };
  for (const auto& c : cases) {
    reset_input_desktop_state_for_testing();
    TestMachine m;
    m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
    const WindowId main =
        m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
    CaptureRegion region;
    auto scene = new_window_scene(main, region);
    ASSERT_TRUE(scene) << c.name;
    ASSERT_EQ(failure_of(first_picture(*scene)), "picture") << c.name;
    ASSERT_TRUE(region.get());

    c.pause(m);
    EXPECT_EQ(failure_of(window_scene_step(*scene, 0ms)), "none") << c.name;
    EXPECT_TRUE(scene->captures.empty()) << c.name;
    EXPECT_FALSE(region.get()) << c.name;
    EXPECT_FALSE(scene->area) << c.name;

    c.resume(m);
    EXPECT_EQ(failure_of(first_picture(*scene)), "picture") << c.name;
    EXPECT_EQ(region.get(), (Rect{100, 100, 500, 400})) << c.name;
  }
  reset_input_desktop_state_for_testing();
}

TEST(WindowScene, TheThreadSendsTheSceneWithItsFirstPictureOrWhyNot) {
  reset_input_desktop_state_for_testing();
  TestMachine m;
  m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  const WindowId main = m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
  auto run = [&](bool stopped) {
    auto [sender, receiver] = make_one_shot<SceneMessage>();
    auto stop = std::make_shared<std::atomic<bool>>(stopped);
    EXPECT_TRUE(start_window_scene_thread(main, stop, std::move(sender)));
    auto look = receiver.take_within(30s);
    EXPECT_TRUE(std::holds_alternative<SceneMessage>(look));
    return std::holds_alternative<SceneMessage>(look) ? std::move(std::get<SceneMessage>(look))
                                                      : SceneMessage{Err{Error("nothing")}};
  };
  auto ready = run(false);
  ASSERT_TRUE(ready) << ready.error().joined();
  EXPECT_EQ(ready->first.width, 400u);
  EXPECT_EQ(ready->scene.area, (Rect{100, 100, 500, 400}));
  // Handed a shared region, the scene copies its own region's value into it.
  CaptureRegion shared;
  set_shared_area(ready->scene, shared);
  EXPECT_EQ(shared.get(), (Rect{100, 100, 500, 400}));

  auto stopped = run(true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().joined(), "no longer wanted");
  reset_input_desktop_state_for_testing();
}

// Waits that run out, on the test's clock: a window that never gives an image ends the step 5 s
// after it was asked for; a main window whose image never has its size gives the thread no first
// picture in 10 s.
TEST(WindowScene, WaitsThatRunOut) {
  struct Case {
    const char* name;
    nlohmann::json size;
    std::string want;
  };
  for (const Case& c : {Case{"no image", {0, 300}, "app window first image timeout"},
                        Case{"an image of another size", {10, 10}, "no first picture in 10 s"}}) {
    reset_input_desktop_state_for_testing();
    RecordedLog log;
    TestMachine m({.manual_clock = true});
    m.set_monitors({{.rect = {0, 0, 1920, 1080}}});
    const WindowId main =
        m.open_window({.frame = {100, 100, 500, 400}, .content = solid("C02020")});
    m.fault({.point = "capture.window_size", .more = {{"size", c.size}}});
    auto [sender, receiver] = make_one_shot<SceneMessage>();
    ASSERT_TRUE(start_window_scene_thread(main, std::make_shared<std::atomic<bool>>(false),
                                          std::move(sender)));
    // The clock moves once per sleep of the thread: by 10 ms until the window's capture has
    // started (the capture item comes in real time), then by 1 s.
    std::variant<NothingYet, SenderGone, SceneMessage> look = NothingYet{};
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      look = receiver.try_take();
      if (!std::holds_alternative<NothingYet>(look))
        break;
      if (m.clock().sleepers() == 0) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      m.clock().advance(log.contains("capturing the app's window on its own") ? 1000ms : 10ms);
      // Woken before the clock moves again.
      const auto woken_by = std::chrono::steady_clock::now() + 1s;
      while (m.clock().sleepers() > 0 && std::chrono::steady_clock::now() < woken_by)
        std::this_thread::sleep_for(100us);
    }
    ASSERT_TRUE(std::holds_alternative<SceneMessage>(look)) << c.name;
    const auto& message = std::get<SceneMessage>(look);
    ASSERT_FALSE(message) << c.name;
    EXPECT_EQ(message.error().joined(), c.want) << c.name;
  }
  reset_input_desktop_state_for_testing();
}

TEST(WindowScene, ThePauseIsFoundInTheChain) {
  EXPECT_TRUE(is_pc_locked(pc_locked()));
  EXPECT_TRUE(is_pc_locked(pc_locked().with_context("making the picture")));
  EXPECT_FALSE(is_pc_locked(Error("the PC is locked now")));
}

}  // namespace
}  // namespace kestrovan::media
