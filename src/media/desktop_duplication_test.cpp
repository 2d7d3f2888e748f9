#include "media/desktop_duplication.h"

#include <gtest/gtest.h>

#include <deque>

#include "media/testing/capture_test_support.h"
#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using capture_testing::as_image;
using capture_testing::read_back;
using platform::Image;
using platform::MoveRect;
using platform::Outcome;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr uint32_t kApp = 0x40000401;
constexpr uint32_t kOther = 0x40000402;
constexpr platform::MonitorId kMonitor = 0x20001;

// One scripted frame of a duplication: what acquiring it gives, and what its rectangles and its
// release answer.
struct Scripted {
  int32_t acquire_error = 0;  // 0: a frame
  int64_t present_time = 1;
  bool resource = true;
  uint32_t metadata = 16;
  std::vector<MoveRect> moves;
  std::vector<Rect> dirty;
  bool moves_fail = false;
  bool dirty_fail = false;
  int32_t release_error = 0;
};

// A duplication that plays frames from a script, with pictures of its device's textures.
class ScriptedDuplication final : public platform::Duplication {
 public:
  ScriptedDuplication(platform::CaptureDevice& device, uint32_t width, uint32_t height)
      : device_(device), width_(width), height_(height) {}
  std::deque<Scripted> script;
  int releases = 0;

  platform::DuplicationMode mode() override { return {width_, height_}; }
  Outcome<platform::DuplicatedFrame> acquire_next_frame(std::chrono::milliseconds) override {
    held_ = script.front();
    script.pop_front();
    if (held_.acquire_error)
      return platform::sys_error(held_.acquire_error, "scripted");
    platform::DuplicatedFrame f{held_.present_time, held_.present_time == 0, held_.metadata, {}};
    if (held_.resource)
      f.resource = std::shared_ptr<platform::Texture>(
          std::move(device_.create_texture({width_, height_})).value());
    return f;
  }
  Outcome<std::vector<MoveRect>> frame_move_rects() override {
    if (held_.moves_fail)
      return platform::sys_error(platform::win::kEFail, "moves");
    return held_.moves;
  }
  Outcome<std::vector<Rect>> frame_dirty_rects() override {
    if (held_.dirty_fail)
      return platform::sys_error(platform::win::kEFail, "dirty");
    return held_.dirty;
  }
  Outcome<void> release_frame() override {
    ++releases;
    if (held_.release_error)
      return platform::sys_error(held_.release_error, "release");
    return {};
  }

 private:
  platform::CaptureDevice& device_;
  uint32_t width_, height_;
  Scripted held_;
};

TEST(DesktopDuplication, ChangedInsideTheAreaAsTheFramesRectanglesSay) {
  TestMachine m({.manual_clock = true});
  auto made = make_desktop_duplication(kMonitor);
  ASSERT_TRUE(made.ok()) << made.error().joined();
  DesktopDuplication& d = *made;
  auto scripted = std::make_unique<ScriptedDuplication>(*d.device, 1920, 1080);
  ScriptedDuplication& s = *scripted;
  d.output_duplication = std::move(scripted);
  const Rect area{100, 100, 500, 400};

  struct Case {
    const char* name;
    Scripted frame;
    bool first_picture_taken;
    std::variant<bool, int32_t> expected;  // changed, or the error code
    int releases;
  };
  const Rect far_away{1000, 1000, 1100, 1100};
  const Case cases[] = {
      {"the first frame changes whatever its rectangles say",
       {.dirty = {far_away}},
       false,
       true,
       1},
      {"a frame of the pointer alone", {.present_time = 0, .metadata = 0}, true, false, 1},
      {"no picture came with it", {.resource = false}, true, false, 1},
      {"a dirty rectangle touching the area's edge",
       {.dirty = {{500, 100, 600, 200}}},
       true,
       false,
       1},
      {"one overlapping by a pixel", {.dirty = {far_away, {499, 399, 600, 500}}}, true, true, 1},
      {"no metadata at all", {.metadata = 0, .dirty = {{0, 0, 1920, 1080}}}, true, false, 1},
      {"a move from inside the area", {.moves = {{200, 200, far_away}}}, true, true, 1},
      {"a move into the area", {.moves = {{1500, 900, {0, 0, 101, 101}}}}, true, true, 1},
      {"a move well away", {.moves = {{1500, 900, far_away}}}, true, false, 1},
      {"move rectangles that cannot be read", {.moves_fail = true}, true, true, 1},
      {"dirty rectangles that cannot be read", {.dirty_fail = true}, true, true, 1},
      {"a time-out", {.acquire_error = platform::win::kDxgiWaitTimeout}, true, false, 0},
      {"the access lost",
       {.acquire_error = platform::win::kDxgiAccessLost},
       true,
       platform::win::kDxgiAccessLost,
       0},
      {"a failed release after the copy",
       {.dirty = {area}, .release_error = platform::win::kDxgiInvalidCall},
       true,
       platform::win::kDxgiInvalidCall,
       1},
  };
  for (const Case& c : cases) {
    s.script.push_back(c.frame);
    s.releases = 0;
    d.got_first_picture = c.first_picture_taken;
    const auto changed = acquire_duplication_frame(d, 100ms, area);
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(changed.ok()) << c.name;
      EXPECT_EQ(*changed, std::get<bool>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(changed.ok()) << c.name;
      EXPECT_EQ(changed.error().code, std::get<int32_t>(c.expected)) << c.name;
    }
    EXPECT_EQ(s.releases, c.releases) << c.name;
  }
  // A picture counts as the first one taken; the pointer alone does not.
  d.got_first_picture = false;
  s.script.push_back({.present_time = 0});
  (void)acquire_duplication_frame(d, 0ms, area);
  EXPECT_FALSE(d.got_first_picture);
}

TEST(DesktopDuplication, MakingNamesTheOutputAndEveryFailureItsStep) {
  RecordedLog log;
  TestMachine m({.manual_clock = true});
  ASSERT_TRUE(make_desktop_duplication(kMonitor).ok());
  EXPECT_TRUE(log.contains(
      "duplicating output Rect { left: 0, top: 0, right: 1920, bottom: 1080 } (1920x1080, turned "
      "None)"));
  auto error_of = [](MonitorId monitor) {
    auto d = make_desktop_duplication(monitor);
    return d.ok() ? std::string() : d.error().joined();
  };
  EXPECT_EQ(error_of(0x20009), "no DXGI output for monitor 0x20009");
  m.fault({.point = "capture.device", .times = 1});
  EXPECT_EQ(error_of(kMonitor), "D3D11CreateDevice: D3D11CreateDevice failed (0x80004005)");
  m.fault({.point = "capture.duplicate", .error = 0x887A0022u, .times = 1});
  EXPECT_EQ(error_of(kMonitor), "DuplicateOutput: DuplicateOutput failed (0x887A0022)");
  m.fault({.point = "capture.texture", .match = {{"width", "1920"}}, .times = 1});
  EXPECT_EQ(error_of(kMonitor), "CreateTexture2D: CreateTexture2D failed (0x80004005)");

  // Off the input desktop the system refuses.
  m.services().capture = std::make_unique<platform::sim::SimCapture>(m.root(), [] {
    return platform::sim::InputDesktops{.thread = "Default", .input = "Winlogon"};
  });
  EXPECT_EQ(error_of(kMonitor), "DuplicateOutput: Access is denied. (0x80070005)");

  m.set_monitors({{.rect = {0, 0, 1080, 1920}, .rotation = 1}});
  m.services().capture = std::make_unique<platform::sim::SimCapture>(m.root());
  auto turned = make_desktop_duplication(kMonitor);
  ASSERT_TRUE(turned.ok());
  EXPECT_EQ(turned->rotation, Rotation::Quarter);
  EXPECT_TRUE(log.contains(
      "duplicating output Rect { left: 0, top: 0, right: 1080, bottom: 1920 } (1920x1080, turned "
      "Quarter)"));
}

TEST(DesktopDuplication, AModeChangeSeenInAFrameIsFollowed) {
  RecordedLog log;
  TestMachine m({.manual_clock = true});
  m.open_window({.pid = kApp, .frame = {0, 0, 640, 40}});
  auto d = make_desktop_duplication(kMonitor);
  ASSERT_TRUE(d.ok());
  const Rect area{0, 0, 640, 40};
  m.fault({.point = "capture.mode_change", .times = 1, .more = {{"size", {1280, 720}}}});
  ASSERT_TRUE(*acquire_duplication_frame(*d, 0ms, area));
  EXPECT_TRUE(log.contains("the duplicated picture is 1280x720, not 1920x1080: following it"));
  EXPECT_EQ(d->mode_width, 1280u);
  EXPECT_EQ(d->copy_texture->desc().width, 1280u);

  // Back at the mode's size, with no texture to be had: a warning, E_FAIL, the frame released.
  m.clock().advance(34ms);
  m.fault({.point = "capture.texture", .match = {{"width", "1920"}}, .times = 1});
  const auto failed = acquire_duplication_frame(*d, 0ms, area);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, platform::win::kEFail);
  EXPECT_TRUE(log.contains("cannot follow the duplicated picture: CreateTexture2D: "));
  m.clock().advance(34ms);
  ASSERT_TRUE(*acquire_duplication_frame(*d, 0ms, area));
  EXPECT_EQ(d->mode_width, 1920u);
}

// The desktop over `area` as the composer paints it.
Image desktop_over(TestMachine& m, const Rect& area) {
  const auto state = m.desktop_store().state();
  return platform::sim::compose_desktop(*state, area, platform::sim::machine_now_ms(), m.root());
}

// The window's own pixels, through a window capture on the duplication's device.
struct OwnPixels {
  WindowCapture capture;
  Image pixels;
};
OwnPixels own_pixels(DesktopDuplication& d, WindowId w) {
  auto item = capture_item_for_window(w);
  EXPECT_TRUE(item.ok());
  auto c = start_window_capture_session(**item, *d.device);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(*poll_window_frame(*c, *d.device));
  Image pixels = read_back(*d.device, *c->copy_texture->texture);
  return {std::move(*c), std::move(pixels)};
}

TEST(DesktopDuplication, TheAreaIsCutWithTheWindowsOwnFrameWhereTheDesktopDoesNotWin) {
  TestMachine m({.manual_clock = true});
  const Rect window{100, 100, 500, 400}, menu{400, 300, 600, 500};
  const WindowId main = m.open_window({.pid = kApp, .frame = window});
  m.open_window({.pid = kOther,
                 .frame = {0, 0, 300, 250},
                 .content = {{"kind", "solid"}, {"rgb", "00FF00"}}});
  m.open_window({.pid = kApp, .frame = menu, .content = {{"kind", "solid"}, {"rgb", "0000FF"}}});
  auto d = make_desktop_duplication(kMonitor);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(*acquire_duplication_frame(*d, 0ms, window));
  const OwnPixels own = own_pixels(*d, main);
  const Rect area{100, 100, 600, 500};
  const Rect wins[] = {menu};
  auto picture = copy_captured_texture(
      *d, area, OwnFrame{own.capture.copy_texture->texture.get(), window}, wins);
  ASSERT_TRUE(picture.ok());
  ASSERT_EQ(picture->width, 500u);
  const Image got = as_image(picture->pixels, picture->width, picture->height);
  const Image desktop = desktop_over(m, area);
  for (int32_t y = area.top; y < area.bottom; ++y) {
    for (int32_t x = area.left; x < area.right; ++x) {
      const bool own_frame = window.contains(x, y) && !menu.contains(x, y);
      const uint8_t* expected = own_frame ? own.pixels.pixel(x - window.left, y - window.top)
                                          : desktop.pixel(x - area.left, y - area.top);
      ASSERT_EQ(std::memcmp(got.pixel(x - area.left, y - area.top), expected, 4), 0)
          << x << "," << y << (own_frame ? " (own frame)" : " (desktop)");
    }
  }
  // Without a frame the area is the desktop's.
  auto plain = copy_captured_texture(*d, area, std::nullopt, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->pixels, desktop.bytes);
}

TEST(DesktopDuplication, OnATurnedMonitorTheWindowIsUprightAndOutsideTheOutputIsBlack) {
  TestMachine m({.manual_clock = true});
  const Rect window{100, 200, 500, 600};
  const WindowId w = m.open_window({.pid = kApp, .frame = window});
  m.open_window({.pid = kOther,
                 .frame = {300, 400, 700, 700},
                 .content = {{"kind", "solid"}, {"rgb", "00FF00"}}});
  for (uint8_t turns = 1; turns <= 3; ++turns) {
    const bool odd = turns % 2 == 1;
    const Rect monitor{0, 0, odd ? 1080 : 1920, odd ? 1920 : 1080};
    m.set_monitors({{.rect = monitor, .rotation = turns}});
    auto d = make_desktop_duplication(kMonitor);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(*acquire_duplication_frame(*d, 0ms, window));
    auto upright = copy_captured_texture(*d, window, std::nullopt, {});
    ASSERT_TRUE(upright.ok());
    EXPECT_EQ(upright->pixels, desktop_over(m, window).bytes) << int{turns};

    // An area reaching past the output's right edge: the part outside is opaque black.
    const Rect past{monitor.right - 20, 300, monitor.right + 20, 340};
    auto edge = copy_captured_texture(*d, past, std::nullopt, {});
    ASSERT_TRUE(edge.ok());
    const Image got = as_image(edge->pixels, 40, 40);
    const Image inside = desktop_over(m, {past.left, past.top, monitor.right, past.bottom});
    for (uint32_t y = 0; y < 40; ++y) {
      EXPECT_EQ(std::memcmp(got.pixel(0, y), inside.pixel(0, y), 20 * 4), 0);
      for (uint32_t x = 20; x < 40; ++x) {
        const uint8_t* p = got.pixel(x, y);
        ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) << x << "," << y;
      }
    }

    // The window's own frame pasted in the turned path too, the desktop winning where it must.
    const OwnPixels own = own_pixels(*d, w);
    const Rect wins[] = {{400, 500, 500, 600}};
    auto pasted = copy_captured_texture(
        *d, window, OwnFrame{own.capture.copy_texture->texture.get(), window}, wins);
    ASSERT_TRUE(pasted.ok());
    const Image p = as_image(pasted->pixels, 400, 400);
    const Image desktop = desktop_over(m, window);
    // Covered on the desktop: the own frame shows the window there, except where it must not.
    ASSERT_NE(std::memcmp(own.pixels.pixel(250, 350), desktop.pixel(250, 350), 4), 0);
    EXPECT_EQ(std::memcmp(p.pixel(250, 350), own.pixels.pixel(250, 350), 4), 0);
    EXPECT_EQ(std::memcmp(p.pixel(350, 350), desktop.pixel(350, 350), 4), 0);
    EXPECT_EQ(std::memcmp(p.pixel(50, 50), own.pixels.pixel(50, 50), 4), 0);
  }
}

}  // namespace
}  // namespace kestrovan::media
