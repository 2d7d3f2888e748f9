#include "media/aom_encoder.h"

#include <gtest/gtest.h>

#include "media/testing/encoder_test_support.h"
#include "media/obu.h"

namespace kestrovan::media {
namespace {

using namespace testing_support;

constexpr uint32_t kW = 320, kH = 240;
constexpr uint64_t kFrameUs = 33'333;
// The floor the decoded luma must reach against the source at 1 Mbit/s for 320x240 screen-like
// content; libaom gives about 50 dB here.
constexpr double kPsnrFloorDb = 35.0;

TEST(AomEncoder, ConfigurationFollowsSizeAndThreads) {
  EXPECT_EQ(aom_speed_for(1280, 720), 9);
  EXPECT_EQ(aom_speed_for(1282, 720), 10);
  struct Case {
    uint32_t threads;
    int columns_log2, rows_log2;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 1}, {7, 1, 1}, {8, 2, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(aom_tile_columns_log2(c.threads), c.columns_log2) << c.threads;
    EXPECT_EQ(aom_tile_rows_log2(c.threads), c.rows_log2) << c.threads;
  }
  EXPECT_EQ(aom_duration_units(50), 1u);
  EXPECT_EQ(aom_duration_units(33'333), 333u);
  EXPECT_EQ(aom_duration_units(5'000'000), 50'000u);
}

TEST(AomEncoder, RefusesEmptyAndMismatchedPictures) {
  EXPECT_EQ(error_of([] { open_aom_encoder(0, 240, 1'000'000, 1); }), "empty frame");
  AomEncoder enc = open_aom_encoder(kW, kH, 1'000'000, 2);
  EXPECT_EQ(error_of([&] { aom_encode_frame(enc, moving_picture(kW, 242, 0), true, kFrameUs); }),
            "frame is 320x242, encoder was made for 320x240");
}

TEST(AomEncoder, BitrateChangesApplyInWholeKilobits) {
  AomEncoder enc = open_aom_encoder(kW, kH, 500, 1);
  EXPECT_EQ(enc.target_kbps(), 1u);
  aom_set_bitrate(enc, 2'000'400);
  EXPECT_EQ(enc.target_kbps(), 2000u);
  aom_set_bitrate(enc, 2'000'999);
  EXPECT_EQ(enc.target_kbps(), 2000u);
  EXPECT_FALSE(aom_encode_frame(enc, moving_picture(kW, kH, 0), true, kFrameUs).dropped);
}

TEST(AomEncoder, StreamIsCheckedObusAndDecodesWithAomdec) {
  ASSERT_TRUE(have_program("aomdec")) << "aomdec (Debian aom-tools) is needed";
  const auto dir = temp_folder();
  AomEncoder enc = open_aom_encoder(kW, kH, 1'000'000, 2);
  IvfWriter ivf(dir / "out.ivf", "AV01", kW, kH);
  std::vector<CapturedFrame> sources;
  std::optional<std::vector<uint8_t>> sequence_header;
  const int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(moving_picture(kW, kH, static_cast<uint32_t>(i)));
    const bool want_key = i == 0 || i == 4;
    EncoderOutput out = aom_encode_frame(enc, sources.back(), want_key, kFrameUs);
    ASSERT_FALSE(out.dropped) << "frame " << i;
    EXPECT_EQ(out.keyframe, want_key) << "frame " << i;
    const auto checked = check_av1_obu_stream(sequence_header, out.bytes, out.keyframe);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(*checked) << "libaom puts the sequence header on its keyframes";
    ivf.write(out.bytes);
  }
  ivf.close();
  EXPECT_EQ(enc.pts(), kFrames * 333u);
  EXPECT_TRUE(sequence_header.has_value());

  ASSERT_TRUE(
      run("aomdec --rawvideo -o " + (dir / "out.yuv").string() + " " + (dir / "out.ivf").string(),
          dir / "aomdec.log"));
  const auto decoded = read_file(dir / "out.yuv");
  const size_t frame_bytes = kW * kH * 3 / 2;
  ASSERT_EQ(decoded.size(), kFrames * frame_bytes);
  for (int i = 0; i < kFrames; ++i) {
    const auto want = planar(sources[i], 1);
    EXPECT_GT(psnr(decoded.data() + i * frame_bytes, want.data(), kW * kH), kPsnrFloorDb)
        << "frame " << i;
  }
}

TEST(AomEncoder, StillPictureSharpensDownToTheQuantizerFloor) {
  AomEncoder enc = open_aom_encoder(kW, kH, 300'000, 1);
  const CapturedFrame still = moving_picture(kW, kH, 3);
  ASSERT_FALSE(aom_encode_frame(enc, still, true, kFrameUs).dropped);
  EXPECT_TRUE(aom_needs_sharpening(enc));
  int passes = 0;
  while (aom_needs_sharpening(enc) && passes < 60) {
    aom_encode_frame(enc, still, false, 100'000);
    ++passes;
  }
  EXPECT_LT(passes, 60) << "the quantizer never reached its floor";
}

}  // namespace
}  // namespace kestrovan::media
