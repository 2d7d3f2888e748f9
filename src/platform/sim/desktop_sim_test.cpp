#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/desktop_look.h"
#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/png.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"
#include "platform/window_events.h"

namespace kestrovan::platform::sim {
namespace {

using nlohmann::json;

// Other programs, as phantom processes (they need no Linux process).
constexpr uint32_t kNotepad = 0x40000101;
constexpr uint32_t kAdminTool = 0x40000102;

std::vector<WindowId> top_level() {
  return desktop().top_level_windows().windows;
}

TEST(SimDesktop, DefaultMachineHasOneMonitorAndTheShellsWindows) {
  TestMachine m;
  auto& d = desktop();
  const auto monitors = d.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0], (Monitor{.id = 0x20001,
                                  .rect = {0, 0, 1920, 1080},
                                  .work = {0, 0, 1920, 1032},
                                  .primary = true,
                                  .dpi = 96}));
  const auto windows = top_level();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(d.facts(windows[0])->cls, "Shell_TrayWnd");
  EXPECT_TRUE(d.facts(windows[0])->topmost);
  EXPECT_EQ(d.facts(windows[0])->frame, (Rect{0, 1032, 1920, 1080}));
  EXPECT_EQ(d.facts(windows[1])->title, "Program Manager");
  EXPECT_EQ(d.foreground(), 0u);
  EXPECT_EQ(d.notification_state(), 5u);

  m.set_monitors({{.rect = {0, 0, 2560, 1440}, .scale = 150}, {.rect = {2560, 0, 4480, 1080}}});
  const auto two = d.monitors();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].dpi, 144u);
  EXPECT_EQ(two[0].work, (Rect{0, 0, 2560, 1392}));
  EXPECT_EQ(two[1].work, two[1].rect);
  EXPECT_EQ(d.virtual_screen(), (Rect{0, 0, 4480, 1440}));
  EXPECT_EQ(d.facts(windows[0])->frame, (Rect{0, 1392, 2560, 1440}));  // the taskbar followed
  EXPECT_EQ(d.facts(windows[1])->frame, (Rect{0, 0, 4480, 1440}));
}

TEST(SimDesktop, ZOrderKeepsTheTopmostBandAboveTheRest) {
  TestMachine m;
  auto& d = desktop();
  const WindowId a = m.open_window({.pid = kNotepad});
  const WindowId b = m.open_window({.pid = kNotepad});
  const WindowId t = m.open_window({.pid = kNotepad, .topmost = true});
  const WindowId tray = top_level()[1];
  const WindowId progman = top_level().back();
  EXPECT_EQ(top_level(), (std::vector<WindowId>{t, tray, b, a, progman}));
  m.window(a).front();  // raised to the top of its own band only
  EXPECT_EQ(top_level(), (std::vector<WindowId>{t, tray, a, b, progman}));
  EXPECT_EQ(*d.window_above(b), a);
  EXPECT_EQ(*d.window_above(a), tray);
  EXPECT_EQ(*d.window_above(t), 0u);
  m.window(b).set({{"topmost", true}});
  EXPECT_EQ(top_level(), (std::vector<WindowId>{b, t, tray, a, progman}));
  EXPECT_EQ(d.window_above(0x99998).error().code, win::kInvalidWindowHandle);

  m.fault({.point = "desktop.zorder", .match = {{"window", fmt::format("0x{:x}", a)}}, .error = 5});
  EXPECT_EQ(d.window_above(a).error().code, 5);
  EXPECT_TRUE(d.window_above(b).ok());
}

TEST(SimDesktop, PlacementsMoveTheFrame) {
  TestMachine m;
  auto& d = desktop();
  const WindowId w = m.open_window({.frame = {100, 100, 900, 700}});
  EXPECT_EQ(d.window_rect(w), (Rect{93, 100, 907, 707}));
  m.window(w).maximize();
  EXPECT_EQ(d.facts(w)->frame, (Rect{0, 0, 1920, 1032}));
  EXPECT_TRUE(d.facts(w)->style & win::kWsMaximize);
  m.window(w).minimize();
  EXPECT_EQ(d.facts(w)->frame, (Rect{-32000, -32000, -31840, -31972}));
  EXPECT_EQ(d.window_rect(w), d.facts(w)->frame);
  EXPECT_EQ(d.monitor_of(w), 0x20001u);  // where it is restored
  m.window(w).restore();
  EXPECT_EQ(d.facts(w)->frame, (Rect{100, 100, 900, 700}));
  m.window(w).move({-50, 10, 200, 300});
  EXPECT_EQ(d.facts(w)->frame, (Rect{-50, 10, 200, 300}));

  // Each change told the machine's events, in one machine-wide order.
  std::vector<std::string> names;
  uint64_t seq = 0;
  for (const auto& e : m.window_events()) {
    if (e["window"] != fmt::format("0x{:x}", w))
      continue;
    EXPECT_GT(e["seq"].get<uint64_t>(), seq);
    seq = e["seq"];
    EXPECT_EQ(e["by"], static_cast<uint32_t>(::getpid()));
    names.push_back(e["event"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"create", "show", "location", "minimize_start",
                                             "location", "minimize_end", "location", "location"}));
}

TEST(SimDesktop, ForegroundFollowsTheMachinesRules) {
  TestMachine m;
  auto& d = desktop();
  const WindowId mine = m.open_window({});
  const WindowId hidden = m.open_window({.visible = false});
  const WindowId disabled = m.open_window({.more = {{"enabled", false}}});
  const WindowId other = m.open_window({.pid = kNotepad});
  EXPECT_TRUE(d.set_foreground(other));
  EXPECT_EQ(d.foreground(), other);
  EXPECT_EQ(top_level()[1], other);  // raised below the taskbar
  EXPECT_TRUE(d.set_foreground(mine));

  struct Case {
    const char* name;
    WindowId target;
  } refused[] = {{"hidden", hidden}, {"disabled", disabled}, {"gone", 0x99998}};
  for (const auto& c : refused)
    EXPECT_FALSE(d.set_foreground(c.target)) << c.name;
  EXPECT_EQ(d.foreground(), mine);

  // A system dialog in front keeps it.
  const WindowId dialog = m.open_window({.pid = kNotepad, .cls = "Shell_SystemDialog"});
  m.window(dialog).front();
  EXPECT_FALSE(d.set_foreground(mine));
  // So does an elevated program against this (limited) one.
  m.write_json("processes.json",
               {{"overlays", {{{"pid", kAdminTool}, {"token", {{"elevation", "full"}}}}}}});
  const WindowId admin = m.open_window({.pid = kAdminTool});
  m.window(admin).front();
  EXPECT_FALSE(d.set_foreground(mine));
  m.set_default_identity(Elevation::Full);
  EXPECT_TRUE(d.set_foreground(mine));
  // The lock levels refuse a caller that neither shares the front thread's input nor injected
  // the last key (their grants: desktop_actions_sim_test.cpp).
  m.window(other).front();
  for (const char* level : {"refuse", "needs_attach", "needs_key"}) {
    m.set_foreground_lock(level);
    EXPECT_FALSE(d.set_foreground(mine)) << level;
  }
  m.set_foreground_lock("open");
  EXPECT_TRUE(d.set_foreground(mine));
}

TEST(SimDesktop, FaultsOfTheDesktop) {
  TestMachine m;
  auto& d = desktop();
  const WindowId w = m.open_window({});
  const auto all = top_level().size();
  m.fault({.point = "desktop.enum", .times = 1, .more = {{"keep", 2}}});
  const auto partial = d.top_level_windows();
  EXPECT_EQ(partial.windows.size(), 2u);
  ASSERT_TRUE(partial.error);
  EXPECT_EQ(top_level().size(), all);  // used up

  m.fault({.point = "desktop.frame_bounds", .match = {{"pid", std::to_string(::getpid())}}});
  EXPECT_EQ(d.frame_bounds(w), std::nullopt);
  EXPECT_TRUE(d.window_rect(w));

  const WindowId doomed = m.open_window({.pid = kNotepad});
  m.fault({.point = "desktop.vanish_after",
           .match = {{"window", fmt::format("0x{:x}", doomed)}},
           .after = 2});
  EXPECT_TRUE(d.is_window(doomed));
  EXPECT_TRUE(d.facts(doomed));
  EXPECT_FALSE(d.is_window(doomed));
  EXPECT_FALSE(d.facts(doomed));
  EXPECT_EQ(d.root_of(doomed), 0u);

  m.fault({.point = "windowevents.subscribe", .error = 5, .times = 1});
  auto refused = window_events().subscribe(win::kEventSystemForeground, win::kEventSystemForeground,
                                           {}, [](auto&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
}

TEST(SimDesktop, WindowsOfEndedProcessesGo) {
  TestMachine m;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const WindowId w = m.open_window({.pid = static_cast<uint32_t>(child)});
  m.window(w).front();
  EXPECT_TRUE(desktop().is_window(w));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Readers leave it out at once; the next writer sweeps it with a destroy event.
  EXPECT_FALSE(desktop().is_window(w));
  EXPECT_EQ(desktop().foreground(), 0u);
  m.open_window({});
  const auto events = m.window_events();
  const auto destroyed = std::count_if(events.begin(), events.end(), [&](const json& e) {
    return e["event"] == "destroy" && e["window"] == fmt::format("0x{:x}", w);
  });
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(m.read_json("desktop/windows.json")["foreground"], nullptr);
}

TEST(SimDesktop, ABrokenWindowsFileIsRefusedAndTheLastGoodStateKept) {
  TestMachine m;
  const WindowId w = m.open_window({});
  EXPECT_TRUE(desktop().is_window(w));
  {
    std::ofstream out(m.root() / "desktop/windows.json", std::ios::trunc);
    out << "{\"windows\": [ {\"id\": \"0x10014\", }";
  }
  EXPECT_TRUE(desktop().is_window(w));  // readers keep the last good state
  auto refused = m.desktop_store().modify([](DesktopEdit&) -> Outcome<void> { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("desktop/windows.json: parse error"), std::string::npos)
      << refused.error().text;
  EXPECT_NE(refused.error().text.find("(byte "), std::string::npos);
}

TEST(SimDesktop, HooksDeliverOtherProcessesEventsOnTheirThread) {
  TestMachine m;
  std::vector<WindowEvent> seen;
  auto hook = window_events().subscribe(win::kEventSystemForeground, win::kEventSystemForeground,
                                        {.skip_own_process = true},
                                        [&](const WindowEvent& e) { seen.push_back(e); });
  ASSERT_TRUE(hook);
  std::vector<WindowEvent> of_notepad;
  auto notepad_hook =
      window_events().subscribe(win::kEventObjectCreate, win::kEventObjectShow, {.pid = kNotepad},
                                [&](const WindowEvent& e) { of_notepad.push_back(e); });
  const WindowId a = m.open_window({.pid = kNotepad});
  const WindowId own = m.open_window({});
  const WindowId b = m.open_window({.pid = kAdminTool});
  m.window(a).front();
  m.window(own).front();
  m.window(b).front();
  EXPECT_EQ((*hook)->dispatch_pending(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].window, a);
  EXPECT_EQ(seen[0].pid, kNotepad);
  EXPECT_EQ(seen[1].window, b);
  EXPECT_EQ((*hook)->dispatch_pending(), 0u);
  (*notepad_hook)->dispatch_pending();
  ASSERT_EQ(of_notepad.size(), 2u);  // create and show, not the foreground change
  EXPECT_EQ(of_notepad[0].event, win::kEventObjectCreate);

  // Past 4 MiB the log is renamed: the hook reads the old file to its end, then the new one.
  m.window(a).front();
  {
    std::ofstream pad(m.root() / "desktop/events.log", std::ios::app);
    pad << std::string(4 * 1024 * 1024, ' ') << "\n";
  }
  m.window(b).front();  // rotates, then appends to a new file
  EXPECT_TRUE(std::filesystem::exists(m.root() / "desktop/events.old"));
  seen.clear();
  EXPECT_EQ((*hook)->dispatch_pending(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].window, b);
}

TEST(SimDesktop, HookLoopWakesOnAnotherThreadsChangesAndStops) {
  TestMachine m;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<WindowId> seen;
  std::stop_source stop;
  std::thread loop([&] {
    auto hook = window_events().subscribe(win::kEventSystemForeground, win::kEventSystemForeground,
                                          {}, [&](const WindowEvent& e) {
                                            std::lock_guard lock(mutex);
                                            seen.push_back(e.window);
                                            changed.notify_all();
                                          });
    ASSERT_TRUE(hook);
    {
      std::lock_guard lock(mutex);
      seen.push_back(0);  // hooked
      changed.notify_all();
    }
    (*hook)->run_loop(stop.get_token());
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  lock.unlock();
  const WindowId w = m.open_window({.pid = kNotepad});
  m.window(w).front();
  lock.lock();
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), w);
  lock.unlock();
  stop.request_stop();
  loop.join();
}

TEST(SimDesktop, PointerShapesFollowTheWindowUnderThePointer) {
  TestMachine m;
  auto& d = desktop();
  m.set_cursor(300, 300);
  EXPECT_EQ(d.cursor()->shape, 0x10003u);  // the arrow over the desktop
  m.open_window({.frame = {200, 200, 400, 400}, .more = {{"cursor", "hand"}}});
  EXPECT_EQ(d.cursor()->shape, 0x10007u);
  m.set_cursor_shape("ibeam");
  EXPECT_EQ(d.cursor()->shape, 0x10005u);
  const auto ibeam = d.cursor_bitmaps(0x10005);
  ASSERT_TRUE(ibeam);
  EXPECT_FALSE(ibeam->colour);
  EXPECT_EQ(ibeam->mask->height, 64u);
  m.set_cursor(300, 300, false);
  EXPECT_FALSE(d.cursor()->showing);
  const auto added = m.add_cursor_shape(
      {.hotspot_x = 1, .mask = CursorBitmap{16, 32, std::vector<uint8_t>(64, 0x0f)}});
  EXPECT_EQ(d.cursor_bitmaps(added)->mask->bits, std::vector<uint8_t>(64, 0x0f));
  EXPECT_EQ(d.cursor_bitmaps(0x30999).error().code, win::kInvalidCursorHandle);
}

std::array<uint8_t, 3> bgr(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.pixel(x, y);
  return {p[0], p[1], p[2]};
}

TEST(SimComposition, WhatIsDrawnAndHow) {
  TestMachine m({.manual_clock = true});
  const json red = {{"kind", "solid"}, {"rgb", "FF0000"}};
  const json green = {{"kind", "solid"}, {"rgb", "00FF00"}};
  m.open_window({.frame = {0, 0, 100, 100}, .content = red});
  const WindowId half = m.open_window({.frame = {50, 0, 150, 100}, .content = green});
  m.window(half).set({{"alpha", 128}});
  for (const json& hidden :
       {json{{"placement", "minimized"}}, json{{"cloak", 2}}, json{{"alpha", 0}},
        json{{"exclude_capture", true}}, json{{"visible", false}}}) {
    const WindowId w = m.open_window({.frame = {0, 0, 200, 200}, .content = {{"kind", "blank"}}});
    m.window(w).set(hidden);
  }
  const WindowId later =
      m.open_window({.frame = {0, 150, 10, 160},
                     .content = {{"kind", "solid"}, {"rgb", "0000FF"}, {"paints_after", 2}}});
  const WindowId nothing = m.open_window({.frame = {20, 150, 30, 160}, .content = nullptr});
  (void)nothing;

  auto compose = [&] {
    return compose_desktop(*m.desktop_store().state(), {0, 0, 200, 200}, machine_now_ms(),
                           m.root());
  };
  Image image = compose();
  using C = std::array<uint8_t, 3>;
  EXPECT_EQ(bgr(image, 10, 10), (C{0, 0, 255}));           // red
  EXPECT_EQ(bgr(image, 75, 10), (C{0, 128, 127}));         // green over red
  EXPECT_EQ(bgr(image, 120, 10), (C{24, 152, 24}));        // over the wallpaper
  EXPECT_EQ(bgr(image, 180, 180), (C{0x30, 0x30, 0x30}));  // wallpaper
  EXPECT_EQ(bgr(image, 5, 155), (C{255, 255, 255}));       // blank until its second repaint
  EXPECT_EQ(bgr(image, 25, 155), (C{0x30, 0x30, 0x30}));   // no content: what lies below
  desktop().redraw(later);
  EXPECT_EQ(bgr(compose(), 5, 155), (C{255, 255, 255}));
  desktop().redraw(later);
  EXPECT_EQ(bgr(compose(), 5, 155), (C{255, 0, 0}));
}

TEST(SimComposition, ImagesAndTheBarcode) {
  TestMachine m({.manual_clock = true});
  RgbaPicture picture{2, 1, {10, 20, 30, 255, 40, 50, 60, 0}};
  ASSERT_TRUE(write_png(m.root() / "two.png", picture));
  const WindowId w = m.open_window(
      {.frame = {10, 10, 14, 12}, .content = {{"kind", "image"}, {"png", "two.png"}}});
  (void)w;
  Image image =
      compose_desktop(*m.desktop_store().state(), {10, 10, 14, 12}, machine_now_ms(), m.root());
  using C = std::array<uint8_t, 3>;
  EXPECT_EQ(bgr(image, 0, 0), (C{30, 20, 10}));
  EXPECT_EQ(bgr(image, 1, 0), (C{60, 50, 40}));     // the image's alpha is not the window's
  EXPECT_EQ(bgr(image, 2, 0), (C{255, 255, 255}));  // beyond the image: blank
  EXPECT_EQ(bgr(image, 0, 1), (C{255, 255, 255}));

  // The pattern counts content frames from the window's opening and carries the barcode.
  const WindowId p = m.open_window({.frame = {100, 100, 900, 400}});
  m.clock().advance(std::chrono::milliseconds(1000));
  const auto state = m.desktop_store().state();
  EXPECT_EQ(content_frame(*state->find(p), machine_now_ms()), 30u);
  const Image shown = compose_desktop(*state, {100, 100, 900, 400}, machine_now_ms(), m.root());
  EXPECT_EQ(read_frame_number(shown), 30u);
  EXPECT_EQ(read_frame_number(window_pixels(*state->find(p), machine_now_ms(), m.root())), 30u);
  // A still pattern never moves.
  const WindowId still = m.open_window({.frame = {0, 0, 800, 40}, .content = {{"kind", "still"}}});
  m.clock().advance(std::chrono::milliseconds(500));
  const SimWindow* s = m.desktop_store().state()->find(still);
  EXPECT_EQ(content_frame(*s, machine_now_ms()), 0u);
  EXPECT_EQ(read_frame_number(window_pixels(*s, machine_now_ms(), m.root())), 0u);
  // A pattern with noise changes nearly every pixel from one content frame to the next (the
  // plain one only at its bars' edges), and keeps its barcode readable.
  const WindowId noisy = m.open_window(
      {.frame = {0, 100, 800, 400}, .content = {{"kind", "pattern"}, {"noise", true}}});
  m.clock().advance(std::chrono::milliseconds(1000));
  auto changed_share = [&](WindowId id) {
    const SimWindow* w = m.desktop_store().state()->find(id);
    const Image a = window_pixels(*w, machine_now_ms(), m.root());
    const Image b = window_pixels(*w, machine_now_ms() + 34, m.root());
    size_t changed = 0;
    for (uint32_t y = kBarcodeCell; y < a.height; ++y)
      for (uint32_t x = 0; x < a.width; ++x)
        changed += std::memcmp(a.pixel(x, y), b.pixel(x, y), 3) != 0;
    EXPECT_EQ(read_frame_number(b), content_frame(*w, machine_now_ms() + 34));
    return static_cast<double>(changed) / (a.width * (a.height - kBarcodeCell));
  };
  EXPECT_GT(changed_share(noisy), 0.8);
  EXPECT_LT(changed_share(p), 0.2);

  for (uint32_t n : {0u, 1u, 0x7fffffffu, 0xdeadbeefu, 0xffffffffu}) {
    Image canvas = Image::blank(700, 20);
    draw_frame_barcode(canvas, 3, 2, n);
    EXPECT_EQ(read_frame_number(canvas, 3, 2), n);
    std::vector<uint8_t> luma(700 * 20);
    for (uint32_t y = 0; y < 20; ++y)
      for (uint32_t x = 0; x < 700; ++x)
        luma[y * 700 + x] = canvas.pixel(x, y)[1];
    EXPECT_EQ(read_frame_number(luma, 700, 700, 20, 3, 2), n);
  }
  EXPECT_EQ(read_frame_number(Image::blank(639, 16)), std::nullopt);  // too small to hold it
  Image white = Image::blank(640, 16);
  std::fill(white.bytes.begin(), white.bytes.end(), 255);
  EXPECT_EQ(read_frame_number(white), std::nullopt);  // the check bits do not match
}

// Writes `text` as a program that does not go through our state-file helpers would: over the file
// in place, or as a new file renamed over it.
void write_outside(const std::filesystem::path& path, const std::string& text, bool in_place) {
  const auto target = in_place ? path : std::filesystem::path(path.string() + ".other");
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
  }
  if (!in_place)
    std::filesystem::rename(target, path);
}

TEST(SimDesktop, AQuerySeesAnotherWritersChangeAtOnce) {
  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "written in place" : "renamed over");
    TestMachine m;
    const WindowId w = m.open_window({});
    auto& d = desktop();
    ASSERT_TRUE(d.window_below(w));  // no faults file, and the window list as it is
    write_outside(m.root() / "faults.json", R"([{"point": "desktop.zorder"}])", in_place);
    EXPECT_FALSE(d.window_below(w));
    std::filesystem::remove(m.root() / "faults.json");
    EXPECT_TRUE(d.window_below(w));
    auto file = m.read_json("desktop/windows.json");
    file["windows"] = json::array();
    write_outside(m.root() / "desktop/windows.json", file.dump(), in_place);
    EXPECT_FALSE(d.is_window(w));
  }
}

TEST(SimDesktop, ALookSeesWhatItsOwnThreadChanges) {
  TestMachine m;
  const WindowId w = m.open_window({});
  const DesktopLook look;
  ASSERT_TRUE(desktop().is_window(w));
  ASSERT_TRUE(desktop().top_window());
  ASSERT_TRUE(m.desktop_store().modify([&](DesktopEdit& edit) -> Outcome<void> {
    std::erase_if(edit.state.windows, [&](const SimWindow& x) { return x.id == w; });
    return {};
  }));
  EXPECT_FALSE(desktop().is_window(w));
  m.write_json("faults.json", json::array({{{"point", "desktop.zorder"}}}));
  EXPECT_FALSE(desktop().top_window());
}

TEST(StateFile, AReplacedFileLeavesNothingElseBehind) {
  TestMachine m;
  const auto folder = m.root() / "replaced";
  write_json_file(folder / "a.json", {{"n", 1}});
  write_json_file(folder / "a.json", {{"n", 2}});
  EXPECT_EQ(read_json_file(folder / "a.json"), (json{{"n", 2}}));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace kestrovan::platform::sim
