#include "media/av1_choice.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace testing_support;

TEST(Av1Choice, ThreadCountFollowsPixelsAndProcessors) {
  struct Case {
    uint32_t w, h;
    std::optional<uint32_t> processors;
    uint32_t threads;
  } cases[] = {
      {1920, 1080, 12, 8}, {1920, 1080, 8, 4},  {1280, 720, 12, 4},  {1280, 720, 16, 4},
      {640, 360, 4, 2},    {640, 360, 5, 4},    {320, 180, 2, 1},    {320, 180, 3, 2},
      {320, 178, 3, 1},    {1920, 1080, {}, 1}, {3840, 2160, 64, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aom_thread_count_for(c.w, c.h, c.processors), c.threads)
        << c.w << "x" << c.h << " on " << c.processors.value_or(0);
  }
  EXPECT_GE(aom_thread_count(1920, 1080), 1u);
}

TEST(Av1Choice, MissingHardwareFallsBackToLibaomOnce) {
  platform::sim::TestMachine machine;  // no hardware encoder
  reset_media_foundation_startup_for_testing();
  RecordedLog sink;
  const CapturedFrame first = moving_picture(320, 240, 0);
  bool hardware = true;
  Av1Encoder enc = open_av1_encoder(first, 1'000'000, hardware);
  EXPECT_FALSE(enc.is_hardware());
  ASSERT_NE(enc.libaom(), nullptr);
  EXPECT_EQ(enc.width(), 320u);
  EXPECT_FALSE(hardware);
  EXPECT_EQ(
      sink.count_containing(log::Level::Warn,
                            "the hardware AV1 encoder did not start (no hardware AV1 encoder MFT); "
                            "this session uses libaom"),
      1u);
  EXPECT_EQ(sink.count_containing(log::Level::Debug, "AV1 encoder (libaom) for 320x240:"), 1u);

  // The next opening of the same thread (a new size) goes straight to libaom.
  Av1Encoder again = open_av1_encoder(moving_picture(160, 120, 0), 1'000'000, hardware);
  EXPECT_EQ(again.width(), 160u);
  EXPECT_EQ(sink.count_containing(log::Level::Warn, "hardware AV1 encoder did not start"), 1u);
}

TEST(Av1Choice, WorkingHardwareIsUsed) {
  platform::sim::TestMachine machine;
  machine.write_json("desktop/encoders.json", {{{"adapter", 0}, {"name", "Sim AV1"}}});
  reset_media_foundation_startup_for_testing();
  bool hardware = true;
  uint32_t asked_bitrate = 0;
  Av1Encoder enc = open_av1_encoder(moving_picture(320, 240, 0), 2'500'000, hardware,
                                    [&](uint32_t w, uint32_t h, uint32_t bitrate) {
                                      asked_bitrate = bitrate;
                                      return av1_mf_open(w, h, bitrate);
                                    });
  EXPECT_TRUE(enc.is_hardware());
  EXPECT_TRUE(hardware);
  EXPECT_EQ(asked_bitrate, 2'500'000u);
  EXPECT_EQ(enc.width(), 320u);
}

TEST(Av1Choice, HardwareOpeningChecksTheSizeFirst) {
  try {
    av1_mf_open(1365, 768, 1'000'000);
    FAIL() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "frame size must be even");
  }
}

}  // namespace
}  // namespace kestrovan::media
