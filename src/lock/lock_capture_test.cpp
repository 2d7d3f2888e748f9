#include "lock/lock_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/testing/recorded_log_test_support.h"
#include "lock/testing/lock_screen_machine.h"
#include "platform/sim/compose.h"

namespace kestrovan::lock {
namespace {

using namespace std::chrono_literals;
using testing::image_of;
using testing::LockScreenMachine;
using testing::step_outcome;

bool is_gdi(const LockCapture& c) {
  return c.backend && std::holds_alternative<LockGdiCapture>(*c.backend);
}

TEST(LockCapture, TextureRowsAndRotations) {
  EXPECT_EQ(*check_mapped_texture(1900, 2, 7680), 7600u + 7680u);
  std::vector<uint8_t> mapped(7680 * 2);
  for (size_t i = 0; i < mapped.size(); ++i)
    mapped[i] = static_cast<uint8_t>(i % 7680 < 7600 ? 1 + i / 7680 : 0xEE);
  auto rows = copy_lock_texture(mapped, 1900, 2, 7680);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 15200u);
  EXPECT_EQ((*rows)[7599], 1);
  EXPECT_EQ((*rows)[7600], 2);
  EXPECT_EQ((*rows)[15199], 2);

  struct Case {
    uint32_t w, h, pitch;
    size_t mapped;
    std::string_view failure;
  };
  for (const Case& c :
       {Case{0, 1, 4, 4, kInvalidLockProtocol}, Case{1, 0, 4, 4, kInvalidLockProtocol},
        Case{4097, 4097, 20000, 0, kInvalidLockProtocol},
        Case{10, 1, 39, 40, kInvalidMappedTexture}, Case{10, 2, 48, 87, kTruncatedTexture}}) {
    const std::vector<uint8_t> bytes(c.mapped);
    const auto copied = copy_lock_texture(bytes, c.w, c.h, c.pitch);
    ASSERT_FALSE(copied) << c.w << "x" << c.h;
    EXPECT_EQ(copied.error().joined(), c.failure);
  }
  EXPECT_EQ(*copy_lock_texture(std::vector<uint8_t>(88), 10, 2, 48), std::vector<uint8_t>(80));

  for (const auto& [dxgi, turns] : {std::pair{1u, 0u}, {2u, 1u}, {3u, 2u}, {4u, 3u}})
    EXPECT_EQ(*lock_output_rotation(dxgi), turns);
  for (uint32_t bad : {0u, 5u})
    EXPECT_EQ(lock_output_rotation(bad).error().joined(), kUnknownRotation);
}

TEST(LockCapture, DuplicatesTheSecureDesktopWithFirstFrameDiagnostics) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 640, 360}}});
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture) << capture.error().joined();
    ASSERT_FALSE(is_gdi(*capture));
    auto step = next_lock_capture_frame(*capture, 50ms, enabled);
    ASSERT_TRUE(step && *step) << step_outcome(step);
    EXPECT_EQ((**step).width, 640u);
    EXPECT_EQ((**step).rotation, 0u);
    EXPECT_EQ(platform::sim::read_frame_number(image_of(**step)), lm.secure_frame());
    EXPECT_FALSE(capture->awaiting_first_frame);
    // The next secure frame comes within the wait.
    step = next_lock_capture_frame(*capture, 50ms, enabled);
    EXPECT_EQ(step_outcome(step), "picture");
    EXPECT_TRUE(enabled.load());
  });
  EXPECT_EQ(log.fields_of("lock output initialized"),
            "rotation=1 mode_width=640 mode_height=360 surface_width=640 surface_height=360 "
            "desktop_width=640 desktop_height=360");
  std::vector<std::string> stages;
  for (const auto& line : log.with_message("lock first frame progress"))
    stages.push_back(line.field("stage"));
  EXPECT_EQ(stages, (std::vector<std::string>{"acquire_begin", "acquire_complete", "texture_desc",
                                              "copy_begin", "map_complete", "pixels_complete",
                                              "release_complete"}));
  EXPECT_EQ(log.with_message("lock first frame progress")[5].field("bytes"), "921600");
}

TEST(LockCapture, ATurnedOutputGivesPicturesInItsOwnOrientation) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 360, 640}, .rotation = 1}});
  std::atomic<bool> enabled{false};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture) << capture.error().joined();
    auto step = next_lock_capture_frame(*capture, 50ms, enabled);
    ASSERT_TRUE(step && *step) << step_outcome(step);
    EXPECT_EQ((**step).width, 640u);
    EXPECT_EQ((**step).height, 360u);
    EXPECT_EQ((**step).rotation, 1u);
  });
  EXPECT_EQ(log.with_message("lock output initialized")[0].field("surface_width"), "640");
}

TEST(LockCapture, AccessLostAtOpeningTakesGdiOtherFailuresAreReturned) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  lm.machine.fault({.point = "capture.duplicate", .error = 0x887A0026, .times = 1});
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture) << capture.error().joined();
    EXPECT_TRUE(is_gdi(*capture));
  });
  EXPECT_EQ(log.count("lock DXGI initialization lost access; trying secure GDI"), 1u);
  lm.machine.fault({.point = "capture.duplicate", .error = 0x80070005, .times = 1});
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().code(), static_cast<int32_t>(0x80070005));
  });
  const auto warned = log.with_message("lock DXGI operation failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1].field("operation"), "duplicate_output");
  EXPECT_EQ(warned[1].field("code"), std::to_string(static_cast<int32_t>(0x80070005)));
}

TEST(LockCapture, OnlyTimeOutsSwitchToGdiOnceTwoSecondsHavePassed) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  lm.machine.fault({.point = "capture.acquire", .error = 0x887A0027});
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture) << capture.error().joined();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), "none");
      lm.clock().advance(500ms);
    }
    EXPECT_FALSE(is_gdi(*capture));
    EXPECT_TRUE(enabled.load());
    // Two whole seconds: the same call returns GDI's first picture, and input waits for the
    // next published one.
    EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), "picture");
    EXPECT_TRUE(is_gdi(*capture));
    EXPECT_FALSE(enabled.load());
  });
  EXPECT_EQ(log.count("lock capture switching from DXGI to secure GDI"), 1u);
  // Time-outs are outcomes, not failures.
  EXPECT_EQ(log.count("lock DXGI operation failed"), 0u);
}

TEST(LockCapture, APictureOnceReturnedKeepsTheDuplication) {
  LockScreenMachine lm;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture);
    ASSERT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), "picture");
    lm.machine.fault({.point = "capture.acquire", .error = 0x887A0027});
    lm.clock().advance(5s);
    EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), "none");
    EXPECT_FALSE(is_gdi(*capture));
  });
}

TEST(LockCapture, AChangedOutputSwitchesToGdiInTheSameCall) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture);
    ASSERT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), "picture");
    lm.machine.set_monitors({{.rect = {0, 0, 400, 300}}});
    auto step = next_lock_capture_frame(*capture, 50ms, enabled);
    ASSERT_EQ(step_outcome(step), "picture");
    EXPECT_EQ((**step).width, 400u);
    EXPECT_TRUE(is_gdi(*capture));
    EXPECT_FALSE(enabled.load());
  });
  EXPECT_EQ(log.fields_of("lock output requires reinitialization"), "operation=output_changed");
  EXPECT_EQ(log.count("lock capture switching from DXGI to secure GDI"), 1u);
}

TEST(LockCapture, TextureGeometryAndReleaseFailures) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  std::atomic<bool> enabled{true};
  lm.machine.fault({.point = "capture.mode_change", .times = 1, .more = {{"size", {300, 200}}}});
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture);
    EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), kOutputChanged);
    EXPECT_FALSE(is_gdi(*capture));
  });
  EXPECT_EQ(log.fields_of("lock texture geometry changed"),
            "operation=texture_geometry width=300 height=200 format=87 expected_width=320 "
            "expected_height=200");
  lm.machine.fault({.point = "capture.release", .error = 0x887A0001, .times = 1});
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture);
    const auto step = next_lock_capture_frame(*capture, 50ms, enabled);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code(), static_cast<int32_t>(0x887A0001));
  });
  const auto warned = log.with_message("lock DXGI operation failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("operation"), "release_frame");
}

TEST(LockCapture, NoOutputAtTheOrigin) {
  LockScreenMachine lm;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  lm.on_winlogon([&] {
    // The context checks pass; the layout changes under the enumeration only.
    auto duplication = open_lock_duplication();
    ASSERT_TRUE(duplication);
  });
  lm.machine.set_monitors({{.rect = {-320, 0, 0, 200}}, {.rect = {0, 10, 320, 210}}});
  lm.on_winlogon([&] {
    auto duplication = open_lock_duplication();
    ASSERT_FALSE(duplication);
    EXPECT_EQ(duplication.error().joined(), kNoPrimaryOutput);
  });
  // More than 64 MiB of pixels.
  lm.machine.set_monitors({{.rect = {0, 0, 8192, 4097}}});
  lm.on_winlogon([&] {
    auto duplication = open_lock_duplication();
    ASSERT_FALSE(duplication);
    EXPECT_EQ(duplication.error().joined(), kInvalidLockProtocol);
  });
}

TEST(LockCapture, AStagingTextureThatCannotBeMadeFailsThePicture) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  lm.machine.fault({.point = "capture.texture", .error = 0x8007000E, .times = 1});
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture);
    const auto step = next_lock_capture_frame(*capture, 50ms, enabled);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code(), static_cast<int32_t>(0x8007000E));
    // The frame went back: the next one comes.
    EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 50ms, enabled)), "picture");
  });
  const auto warned = log.with_message("lock DXGI operation failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("operation"), "create_staging");
}

TEST(LockCapture, PointerOnlyFramesAreReleasedWithoutAPicture) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    auto capture = open_lock_capture(1);
    ASSERT_TRUE(capture);
    auto& d = std::get<LockDuplication>(*capture->backend);
    ASSERT_EQ(step_outcome(next_lock_capture_frame(*capture, 0ms, enabled)), "picture");
    // As if the first picture were still to come; the pointer then moves twice while the secure
    // desktop's picture stays as it was (no time passes).
    d.first_frame_diagnostics = true;
    const size_t completes = log.count("lock first frame progress");
    lm.machine.set_cursor(10, 10);
    EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 0ms, enabled)), "none");
    const size_t after_first = log.count("lock first frame progress");
    lm.machine.set_cursor(20, 20);
    EXPECT_EQ(step_outcome(next_lock_capture_frame(*capture, 0ms, enabled)), "none");
    // The first pointer-only frame logs its acquisition; the next one nothing at all.
    EXPECT_EQ(after_first, completes + 1);
    EXPECT_EQ(log.count("lock first frame progress"), after_first);
  });
  EXPECT_EQ(log.count("lock pointer-only acquisition skipped"), 1u);
}

TEST(LockCapture, TheDeviceIsMadeOnTheAdapterOfTheOutputAtTheOrigin) {
  LockScreenMachine lm;
  auto layout = lm.machine.read_json("desktop/monitors.json");
  layout["adapters"].push_back({{"description", "Second adapter"}});
  auto second = layout["monitors"][0];
  layout["monitors"][0]["rect"] = {-1280, 0, 0, 720};
  layout["monitors"][0]["primary"] = false;
  second["id"] = "0x20099";
  second["rect"] = {0, 0, 320, 200};
  second["adapter"] = 1;
  second["primary"] = true;
  layout["monitors"].push_back(second);
  lm.machine.write_json("desktop/monitors.json", layout);
  lm.on_winlogon([&] {
    auto duplication = open_lock_duplication();
    ASSERT_TRUE(duplication) << duplication.error().joined();
    EXPECT_EQ(duplication->adapter, 1u);
    EXPECT_EQ(duplication->surface_width, 320u);
  });
}

}  // namespace
}  // namespace kestrovan::lock
