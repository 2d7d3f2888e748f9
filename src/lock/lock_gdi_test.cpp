#include "lock/lock_gdi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/recorded_log_test_support.h"
#include "lock/testing/lock_screen_machine.h"
#include "platform/sim/compose.h"
#include "platform/sim/sim_capture.h"
#include "platform/sim/state_file.h"

namespace kestrovan::lock {
namespace {

using namespace std::chrono_literals;
using platform::sim::FaultSpec;
using testing::image_of;
using testing::LockScreenMachine;
using testing::step_outcome;

TEST(LockGdi, CopiesTheSecureDesktopWithAlphaAndVerifiesTheFirstPicture) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  lm.on_winlogon([&] {
    LockGdiCapture gdi = new_lock_gdi_capture(1);
    auto step = capture_lock_gdi(gdi, 0ms);
    ASSERT_TRUE(step && *step) << step_outcome(step);
    const LockFrame& frame = **step;
    EXPECT_EQ(frame.width, 1920u);
    EXPECT_EQ(frame.height, 1080u);
    EXPECT_EQ(frame.rotation, 0u);
    ASSERT_EQ(frame.pixels.size(), 8'294'400u);
    bool opaque = true;
    for (size_t i = 3; i < frame.pixels.size(); i += 4)
      opaque = opaque && frame.pixels[i] == 255;
    EXPECT_TRUE(opaque);
    // The secure desktop's own picture: its barcode carries its frame number.
    EXPECT_EQ(platform::sim::read_frame_number(image_of(frame)), lm.secure_frame());
    EXPECT_FALSE(gdi.awaiting_first_image);
    EXPECT_EQ(log.count("lock GDI first image verified"), 1u);
    EXPECT_EQ(log.fields_of("lock GDI first image verified"), "width=1920 height=1080");
    // Once verified, a flat picture is a picture like any other.
    lm.set_secure_uniform("204060");
    auto flat = capture_lock_gdi(gdi, 0ms);
    ASSERT_TRUE(flat && *flat) << step_outcome(flat);
    EXPECT_EQ((**flat).pixels[0], 0x60);
    EXPECT_EQ(log.count("lock GDI first image verified"), 1u);
  });
  const auto counts = platform::sim::screen_bitmap_counts();
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(counts.released_unwiped, 0);
}

TEST(LockGdi, WithholdsAFlatFirstPictureUntilItTimesOut) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.set_secure_uniform("1f3a5c");
  lm.on_winlogon([&] {
    LockGdiCapture gdi = new_lock_gdi_capture(1);
    EXPECT_EQ(step_outcome(capture_lock_gdi(gdi, 0ms)), "none");
    EXPECT_TRUE(gdi.uniform_warned);
    lm.clock().advance(4900ms);
    EXPECT_EQ(step_outcome(capture_lock_gdi(gdi, 0ms)), "none");
    EXPECT_EQ(log.count("lock GDI uniform first image withheld"), 1u);
    lm.clock().advance(100ms);
    EXPECT_EQ(step_outcome(capture_lock_gdi(gdi, 0ms)), kGdiFirstImageTimedOut);
  });
  EXPECT_EQ(log.count("lock GDI uniform first image withheld"), 1u);
  EXPECT_EQ(platform::sim::screen_bitmap_counts().released_unwiped, 0);
}

TEST(LockGdi, SleepsAtMostFiftyMilliseconds) {
  LockScreenMachine lm;
  lm.on_winlogon([&] {
    LockGdiCapture gdi = new_lock_gdi_capture(1);
    for (const auto& [wait, slept] : {std::pair{2000ms, 50ms}, {10ms, 10ms}, {0ms, 0ms}}) {
      const auto before = lm.now();
      ASSERT_TRUE(capture_lock_gdi(gdi, wait));
      EXPECT_EQ(lm.now() - before, slept) << wait.count();
    }
  });
}

TEST(LockGdi, FailuresReleaseEveryObjectAndWipeThePixels) {
  struct Case {
    FaultSpec fault;
    std::string failure;
    std::string warning;  // the operation warned about, and its code
  };
  const std::vector<Case> cases = {
      {{.point = "capture.monitor_info", .error = 1461},
       "system error",
       "monitor_info -2147023435"},
      {{.point = "capture.monitor_info", .more = {{"primary", false}}},
       std::string(kGdiPrimaryGeometry),
       ""},
      {{.point = "capture.monitor_info", .more = {{"size", {0, 1080}}}},
       std::string(kInvalidLockProtocol),
       ""},
      {{.point = "capture.monitor_info", .more = {{"size", {4097, 4097}}}},
       std::string(kInvalidLockProtocol),
       ""},
      {{.point = "capture.monitor_info", .after = 1, .more = {{"size", {1280, 720}}}},
       std::string(kGdiOutputChanged),
       ""},
      {{.point = "capture.screen_dc"}, std::string(kGdiScreenDcFailed), ""},
      {{.point = "capture.memory_dc"}, std::string(kGdiMemoryDcFailed), ""},
      {{.point = "capture.create_dib", .error = 8}, "system error", "create_dib -2147024888"},
      {{.point = "capture.create_dib", .more = {{"no_pixels", true}}},
       std::string(kGdiPixelsUnavailable),
       ""},
      {{.point = "capture.select"}, std::string(kGdiSelectionFailed), ""},
      {{.point = "capture.bitblt", .error = 6}, "system error", "bitblt -2147024890"},
      {{.point = "capture.flush", .error = 5}, "system error", "flush -2147024891"},
      {{.point = "capture.flush", .error = 0}, "picture", ""},
  };
  for (const auto& c : cases) {
    LockScreenMachine lm;
    RecordedLog log;
    lm.machine.fault(c.fault);
    lm.on_winlogon([&] {
      LockGdiCapture gdi = new_lock_gdi_capture(1);
      const std::string got = step_outcome(capture_lock_gdi(gdi, 0ms));
      if (c.failure == "system error")
        EXPECT_NE(got.find("os error"), std::string::npos) << c.fault.point << ": " << got;
      else
        EXPECT_EQ(got, c.failure) << c.fault.point;
    });
    const auto warned = log.with_message("lock GDI operation failed");
    if (c.warning.empty()) {
      EXPECT_TRUE(warned.empty()) << c.fault.point;
    } else {
      ASSERT_EQ(warned.size(), 1u) << c.fault.point;
      EXPECT_EQ(warned[0].field("operation") + " " + warned[0].field("code"), c.warning);
    }
    const auto counts = platform::sim::screen_bitmap_counts();
    EXPECT_EQ(counts.live, 0) << c.fault.point;
    EXPECT_EQ(counts.released_unwiped, 0) << c.fault.point;
  }
}

TEST(LockGdi, AContextChangeDuringTheCopyIsItsFailure) {
  LockScreenMachine lm;
  // The third context check comes after the copy; from then on the input desktop is unreadable.
  lm.machine.fault({.point = "sessions.input_desktop", .error = 5, .after = 2});
  lm.on_winlogon([&] {
    LockGdiCapture gdi = new_lock_gdi_capture(1);
    const auto step = capture_lock_gdi(gdi, 0ms);
    ASSERT_FALSE(step);
    EXPECT_NE(step.error().joined().find("OpenInputDesktop"), std::string::npos);
    EXPECT_TRUE(gdi.awaiting_first_image);
  });
  EXPECT_EQ(platform::sim::screen_bitmap_counts().released_unwiped, 0);
}

TEST(LockGdi, UniformPicturesAndCopiedBits) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool uniform;
  };
  for (const Case& c : std::vector<Case>{
           {{}, true},
           {{1, 2}, true},
           {{1, 2, 3, 255, 1, 2, 3, 0}, true},       // alpha differs only
           {{1, 2, 3, 255, 1, 2, 4, 255}, false},    // one colour byte
           {{1, 2, 3, 255, 1, 2, 3, 255, 9}, true},  // a trailing partial pixel
       })
    EXPECT_EQ(is_uniform_image(c.bytes), c.uniform) << c.bytes.size();

  LockScreenMachine lm;
  lm.on_winlogon([&] {
    const std::vector<uint8_t> bits = {1, 2, 3, 0, 4, 5, 6, 7};
    auto frame = lock_frame_from_gdi_bits(bits, 8, 2, 1, 1);
    ASSERT_TRUE(frame) << frame.error().joined();
    EXPECT_EQ(frame->pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    EXPECT_EQ(lock_frame_from_gdi_bits(bits, 7, 2, 1, 1).error().joined(), kInvalidGdiSourceLength);
    EXPECT_EQ(lock_frame_from_gdi_bits(bits, 8, 1, 1, 1).error().joined(), kInvalidGdiSourceLength);
    EXPECT_EQ(lock_frame_from_gdi_bits(bits, 0, 0, 1, 1).error().joined(), kInvalidLockProtocol);
  });
}

}  // namespace
}  // namespace kestrovan::lock
