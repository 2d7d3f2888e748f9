#include "media/window_capture.h"

#include <gtest/gtest.h>

#include "media/testing/capture_test_support.h"
#include "platform/services.h"
#include "platform/sim/compose.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using capture_testing::CountingDevice;
using capture_testing::read_back;
using platform::WindowId;
using platform::sim::JumpClock;
using platform::sim::TestMachine;

// The streamed app, as a phantom process.
constexpr uint32_t kApp = 0x40000301;

TEST(WindowCapture, OnlyExactlyZeroTurnsItOff) {
  EXPECT_TRUE(window_capture_setting_from(nullptr));
  EXPECT_FALSE(window_capture_setting_from("0"));
  for (const char* on : {"00", "no", "", "1", " 0"})
    EXPECT_TRUE(window_capture_setting_from(on)) << on;
}

// A window's capture on a counting device of the simulated machine.
struct Captured {
  std::unique_ptr<CountingDevice> device;
  WindowCapture capture;
};

Captured capture_window(WindowId w) {
  auto device = platform::capture().open_device(std::nullopt);
  EXPECT_TRUE(device.ok());
  Captured c{std::make_unique<CountingDevice>(std::move(*device)), {}};
  auto item = capture_item_for_window(w);
  EXPECT_TRUE(item.ok());
  auto started = start_window_capture_session(**item, *c.device);
  EXPECT_TRUE(started.ok());
  c.capture = std::move(*started);
  return c;
}

uint32_t shown_frame(Captured& c) {
  return platform::sim::read_frame_number(read_back(*c.device, *c.capture.copy_texture->texture))
      .value_or(~0u);
}

TEST(WindowCapture, QueuedFramesGiveOneCopyOfTheNewest) {
  RecordedLog log;
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window({.pid = kApp, .frame = {100, 100, 740, 300}});
  Captured c = capture_window(w);
  EXPECT_TRUE(log.contains("capturing the app's window on its own as well width=640 height=200"));
  ASSERT_TRUE(*poll_window_frame(c.capture, *c.device));
  EXPECT_EQ(c.device->region_copies, 1);
  EXPECT_EQ(*poll_window_frame(c.capture, *c.device), false);

  m.clock().advance(100ms);  // three content frames
  ASSERT_TRUE(*poll_window_frame(c.capture, *c.device));
  EXPECT_EQ(c.device->region_copies, 2);
  EXPECT_EQ(shown_frame(c), 3u);
}

TEST(WindowCapture, TheCopyAndThePoolFollowTheContentSize) {
  TestMachine m({.manual_clock = true});
  const WindowId w = m.open_window({.pid = kApp, .frame = {100, 100, 740, 300}});
  Captured c = capture_window(w);
  ASSERT_TRUE(*poll_window_frame(c.capture, *c.device));

  // Grown: the first frame of the new size is copied up to the pool's buffer, then the pool is
  // made again and the next frames are copied whole.
  m.window(w).move({100, 100, 900, 300});
  ASSERT_TRUE(*poll_window_frame(c.capture, *c.device));
  EXPECT_EQ(c.capture.copy_texture->width, 640u);
  EXPECT_EQ(c.capture.pool_width, 800);
  m.clock().advance(34ms);
  ASSERT_TRUE(*poll_window_frame(c.capture, *c.device));
  EXPECT_EQ(c.capture.copy_texture->width, 800u);

  // A content size of 0 one way: the frame is taken, nothing copied, the pool made that size.
  m.fault({.point = "capture.window_size", .times = 1, .more = {{"size", {0, 200}}}});
  m.clock().advance(34ms);
  const int copies = c.device->region_copies;
  ASSERT_TRUE(*poll_window_frame(c.capture, *c.device));
  EXPECT_EQ(c.device->region_copies, copies);
  EXPECT_EQ(c.capture.copy_texture->width, 800u);
  EXPECT_EQ(c.capture.pool_width, 0);
  EXPECT_EQ(c.capture.pool_height, 200);
}

TEST(WindowCapture, AWaitCountsTheDesktopChangeAndWhetherTheWindowCaughtUp) {
  RecordedLog log;
  TestMachine m;
  m.services().clock = std::make_unique<JumpClock>();
  auto& clock = static_cast<JumpClock&>(platform::clock());
  const WindowId still =
      m.open_window({.pid = kApp, .frame = {0, 0, 640, 40}, .content = {{"kind", "still"}}});
  const WindowId moving = m.open_window({.pid = kApp, .frame = {0, 100, 640, 140}});

  // The first poll takes the capture's first frame; none follows within the wait: false,
  // though the copy holds that frame.
  Captured c = capture_window(still);
  const auto started = clock.steady_now();
  EXPECT_EQ(*next_window_frame(c.capture, *c.device, 50ms), false);
  EXPECT_TRUE(c.capture.copy_texture);
  EXPECT_GE(clock.steady_now() - started, 50ms);
  EXPECT_EQ(c.capture.desktop_changes, 1u);
  EXPECT_EQ(c.capture.caught_up, 0u);
  EXPECT_EQ(c.capture.frames, 0u);
  EXPECT_GE(c.capture.wait_total, 50ms);

  // A window that shows its next content frame within the wait caught up.
  Captured d = capture_window(moving);
  ASSERT_TRUE(*next_window_frame(d.capture, *d.device, 0ms));
  EXPECT_EQ(d.capture.frames, 1u);
  EXPECT_TRUE(*next_window_frame(d.capture, *d.device, 50ms));
  EXPECT_EQ(d.capture.frames, 2u);
  EXPECT_EQ(d.capture.caught_up, 1u);

  // After 5 s the period's numbers are logged and begun again.
  EXPECT_FALSE(log.contains("the window's own frames in the last 5s"));
  clock.advance(5s);
  (void)*next_window_frame(d.capture, *d.device, 0ms);
  EXPECT_TRUE(
      log.contains("the window's own frames in the last 5s frames=3 desktop_changes=1 caught_up=1 "
                   "mean_wait_ms="));
  EXPECT_EQ(d.capture.frames, 0u);
  EXPECT_EQ(d.capture.desktop_changes, 0u);
}

TEST(WindowCapture, TheItemThreadSendsTheItemOrTheError) {
  RecordedLog log;
  TestMachine m;
  const WindowId w = m.open_window({.pid = kApp, .frame = {0, 0, 300, 200}});
  m.fault({.point = "capture.window_create", .times = 1, .more = {{"delay_ms", 30}}});
  auto request = start_capture_item_thread(w);
  ASSERT_TRUE(request.ok());
  auto item = request->take_within(10s);
  ASSERT_EQ(item.index(), 2u);
  ASSERT_TRUE(std::get<2>(item).ok());
  EXPECT_EQ((*std::get<2>(item))->width(), 300);
  EXPECT_TRUE(std::holds_alternative<SenderGone>(request->try_take()));

  m.fault({.point = "capture.window_create", .error = 0x80070005u, .times = 1});
  auto refused = start_capture_item_thread(w);
  ASSERT_TRUE(refused.ok());
  auto error = refused->take_within(10s);
  ASSERT_EQ(error.index(), 2u);
  ASSERT_FALSE(std::get<2>(error).ok());
  EXPECT_EQ(std::get<2>(error).error().joined(),
            "CreateForWindow: CreateForWindow failed (0x80070005)");

  // The border that cannot be switched off is only logged.
  m.fault({.point = "capture.border"});
  Captured c = capture_window(w);
  EXPECT_TRUE(log.contains("the window capture's border cannot be turned off here: "));
  EXPECT_TRUE(c.capture.session);
}

// The capture family of the machine, with window capture not supported.
class NoWindowCapture final : public platform::Capture {
 public:
  explicit NoWindowCapture(std::unique_ptr<platform::Capture> inner) : inner_(std::move(inner)) {}
  platform::Outcome<platform::AdapterInfo> adapter(uint32_t i) override {
    return inner_->adapter(i);
  }
  platform::Outcome<platform::OutputInfo> output(uint32_t a, uint32_t i) override {
    return inner_->output(a, i);
  }
  platform::Outcome<std::unique_ptr<platform::CaptureDevice>> open_device(
      std::optional<uint32_t> a) override {
    return inner_->open_device(a);
  }
  bool window_capture_supported() override { return false; }
  platform::Outcome<std::unique_ptr<platform::CaptureItem>> create_capture_item(
      WindowId w) override {
    return inner_->create_capture_item(w);
  }

 private:
  std::unique_ptr<platform::Capture> inner_;
};

TEST(WindowCapture, WithoutTheSystemsSupportNoItemIsMade) {
  TestMachine m;
  const WindowId w = m.open_window({.pid = kApp});
  m.services().capture = std::make_unique<NoWindowCapture>(std::move(m.services().capture));
  const auto item = capture_item_for_window(w);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().joined(), "Windows.Graphics.Capture is not supported here");
}

// A session that records how it is closed and fails at it.
class RecordingSession final : public platform::WindowCaptureSession {
 public:
  explicit RecordingSession(std::vector<std::string>& calls) : calls_(calls) {}
  std::optional<platform::SysError> border_refused() const override { return std::nullopt; }
  std::unique_ptr<platform::WindowFrame> try_next_frame() override { return nullptr; }
  platform::Outcome<void> recreate(int32_t, int32_t) override { return {}; }
  platform::Outcome<void> close_pool() override {
    calls_.push_back("pool");
    return platform::sys_error(platform::win::kEFail, "closing the pool failed");
  }
  platform::Outcome<void> close_session() override {
    calls_.push_back("session");
    return platform::sys_error(platform::win::kEFail, "closing the session failed");
  }
  ~RecordingSession() override { calls_.push_back("released"); }

 private:
  std::vector<std::string>& calls_;
};

TEST(WindowCapture, DroppingClosesThePoolThenTheSessionWhateverTheyAnswer) {
  std::vector<std::string> calls;
  {
    WindowCapture c;
    c.session = std::make_unique<RecordingSession>(calls);
    WindowCapture moved = std::move(c);
    EXPECT_TRUE(calls.empty());
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"pool", "session", "released"}));
}

}  // namespace
}  // namespace kestrovan::media
