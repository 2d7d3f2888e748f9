#include "media/vp9_encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "media/testing/encoder_test_support.h"

namespace kestrovan::media {
namespace {

using namespace testing_support;

constexpr uint32_t kVp9W = 320, kVp9H = 240;
constexpr uint64_t kFrameUs = 33'333;
// The floor the decoded luma must reach against the source at 1 Mbit/s for 320x240 screen-like
// content; libvpx gives 40 to 53 dB here.
constexpr double kPsnrFloorDb = 35.0;

TEST(Vp9Encoder, RefusesOddSizesAndPicturesOfAnotherSize) {
  EXPECT_EQ(error_of([] { open_vp9_encoder(1279, 720, {.bitrate = 1'000'000}); }),
            "frame size must be even");
  Vp9Encoder enc = open_vp9_encoder(kVp9W, kVp9H, {.bitrate = 1'000'000});
  EXPECT_EQ(error_of([&] { vp9_encode_frame(enc, moving_picture(322, 240, 0), false, kFrameUs); }),
            "frame is 322x240, encoder was made for 320x240");
}

TEST(Vp9Encoder, BitrateChangesApplyInWholeKilobits) {
  Vp9Encoder enc = open_vp9_encoder(kVp9W, kVp9H, {.bitrate = 4'000'000});
  EXPECT_EQ(enc.target_kbps(), 4000u);
  vp9_set_bitrate(enc, 4'000'999);
  EXPECT_EQ(enc.target_kbps(), 4000u);
  EXPECT_EQ(enc.bitrate(), 4'000'000u);  // untouched
  vp9_set_bitrate(enc, 999);
  EXPECT_EQ(enc.target_kbps(), 1u);
  EXPECT_EQ(enc.bitrate(), 999u);
  // The encoder still works after the change.
  EXPECT_FALSE(vp9_encode_frame(enc, moving_picture(kVp9W, kVp9H, 0), true, kFrameUs).dropped);
}

TEST(Vp9Encoder, StreamDecodesWithVpxdecAtItsSizeAndQuality) {
  ASSERT_TRUE(have_program("vpxdec")) << "vpxdec (Debian vpx-tools) is needed";
  const auto dir = temp_folder();
  Vp9Encoder enc = open_vp9_encoder(kVp9W, kVp9H, {.bitrate = 1'000'000});
  IvfWriter ivf(dir / "out.ivf", "VP90", kVp9W, kVp9H);
  std::vector<CapturedFrame> sources;
  const int kFrames = 8;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(moving_picture(kVp9W, kVp9H, static_cast<uint32_t>(i)));
    const bool want_key = i == 0 || i == 5;
    const EncoderOutput out = vp9_encode_frame(enc, sources.back(), want_key, kFrameUs);
    ASSERT_FALSE(out.dropped) << "frame " << i;
    EXPECT_EQ(out.keyframe, want_key) << "frame " << i;
    ivf.write(out.bytes);
  }
  ivf.close();
  EXPECT_EQ(enc.pts(), kFrames * kFrameUs);

  ASSERT_TRUE(
      run("vpxdec --rawvideo -o " + (dir / "out.yuv").string() + " " + (dir / "out.ivf").string(),
          dir / "vpxdec.log"));
  const auto decoded = read_file(dir / "out.yuv");
  const size_t frame_bytes = kVp9W * kVp9H * 3 / 2;
  ASSERT_EQ(decoded.size(), kFrames * frame_bytes);
  for (int i = 0; i < kFrames; ++i) {
    const auto want = planar(sources[i], 1);
    EXPECT_GT(psnr(decoded.data() + i * frame_bytes, want.data(), kVp9W * kVp9H), kPsnrFloorDb)
        << "frame " << i;
  }
}

// Encodes `sources` as one lossless stream in `chroma` and returns what vpxdec makes of it.
std::vector<uint8_t> lossless_round_trip(ChromaFormat chroma,
                                         const std::vector<CapturedFrame>& sources) {
  const auto dir = temp_folder();
  Vp9Encoder enc =
      open_vp9_encoder(kVp9W, kVp9H, {.bitrate = 8'000'000, .chroma = chroma, .lossless = true});
  EXPECT_FALSE(vp9_needs_sharpening(enc));
  IvfWriter ivf(dir / "out.ivf", "VP90", kVp9W, kVp9H);
  for (size_t i = 0; i < sources.size(); ++i) {
    const EncoderOutput out = vp9_encode_frame(enc, sources[i], i == 0, kFrameUs);
    EXPECT_FALSE(out.dropped);
    ivf.write(out.bytes);
    EXPECT_FALSE(vp9_needs_sharpening(enc));
  }
  ivf.close();
  EXPECT_TRUE(
      run("vpxdec --rawvideo -o " + (dir / "out.yuv").string() + " " + (dir / "out.ivf").string(),
          dir / "vpxdec.log"));
  return read_file(dir / "out.yuv");
}

TEST(Vp9Encoder, LosslessI444DecodesExactly) {
  ASSERT_TRUE(have_program("vpxdec")) << "vpxdec (Debian vpx-tools) is needed";
  std::vector<CapturedFrame> sources;
  for (uint32_t i = 0; i < 3; ++i)
    sources.push_back(moving_picture(kVp9W, kVp9H, i * 5));
  const auto decoded = lossless_round_trip(ChromaFormat::I444, sources);
  const size_t frame_bytes = kVp9W * kVp9H * 3;
  ASSERT_EQ(decoded.size(), 3 * frame_bytes);
  for (size_t i = 0; i < 3; ++i) {
    const auto want = planar(sources[i], 0);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), decoded.begin() + i * frame_bytes))
        << "frame " << i;
  }
}

// A lossless stream decodes to exactly the planes the encoder was given. The encoder converts
// with the fastest kernels the processor has; the decoded planes must be those of the plain
// per-pixel formula, so any difference a vector kernel makes shows here, end to end. The picture
// mixes smooth areas with noise, so the blocks cover many colours and averages.
TEST(Vp9Encoder, LosslessStreamsDecodeToThePlainFormulasPlanes) {
  ASSERT_TRUE(have_program("vpxdec")) << "vpxdec (Debian vpx-tools) is needed";
  std::mt19937 rng(7);
  for (const ChromaFormat chroma : {ChromaFormat::I444, ChromaFormat::I420}) {
    const unsigned shift = chroma == ChromaFormat::I420 ? 1 : 0;
    SCOPED_TRACE(shift ? "4:2:0" : "4:4:4");
    std::vector<CapturedFrame> sources;
    for (uint32_t i = 0; i < 3; ++i) {
      sources.push_back(moving_picture(kVp9W, kVp9H, i * 5));
      for (size_t at = 0; at < sources.back().pixels.size(); ++at) {
        if (at % 4 != 3 && (at / (4 * kVp9W)) % 3 == i % 3)  // noise on every third row
          sources.back().pixels[at] = static_cast<uint8_t>(rng());
      }
    }
    const auto decoded = lossless_round_trip(chroma, sources);
    const size_t frame_bytes = planar(sources[0], shift, ColorPath::Portable).size();
    ASSERT_EQ(decoded.size(), 3 * frame_bytes);
    for (size_t i = 0; i < 3; ++i) {
      const auto want = planar(sources[i], shift, ColorPath::Portable);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), decoded.begin() + i * frame_bytes))
          << "frame " << i;
    }
  }
}

TEST(Vp9Encoder, StillPictureSharpensDownToTheQuantizerFloor) {
  Vp9Encoder enc = open_vp9_encoder(kVp9W, kVp9H, {.bitrate = 300'000});
  const CapturedFrame still = moving_picture(kVp9W, kVp9H, 3);
  ASSERT_FALSE(vp9_encode_frame(enc, still, true, kFrameUs).dropped);
  EXPECT_TRUE(vp9_needs_sharpening(enc));
  int passes = 0;
  while (vp9_needs_sharpening(enc) && passes < 60) {
    vp9_encode_frame(enc, still, false, 100'000);
    ++passes;
  }
  EXPECT_LT(passes, 60) << "the quantizer never reached its floor";
}

TEST(Vp9Encoder, DroppedFramesHaveNoBytesAndStillAdvanceTime) {
  // Noise at 1 kbit/s overflows the rate buffer, so the rate control starts skipping frames.
  Vp9Encoder enc = open_vp9_encoder(kVp9W, kVp9H, {.bitrate = 1'000});
  std::mt19937 rng(5);
  CapturedFrame noise{
      .pixels = std::vector<uint8_t>(kVp9W * kVp9H * 4), .width = kVp9W, .height = kVp9H};
  bool saw_drop = false;
  for (int i = 0; i < 30 && !saw_drop; ++i) {
    for (auto& b : noise.pixels)
      b = static_cast<uint8_t>(rng());
    const uint64_t pts_before = enc.pts();
    const EncoderOutput out = vp9_encode_frame(enc, noise, i == 0, kFrameUs);
    EXPECT_EQ(enc.pts(), pts_before + kFrameUs);
    if (out.dropped) {
      saw_drop = true;
      EXPECT_TRUE(out.bytes.empty());
      EXPECT_FALSE(out.keyframe);
    }
  }
  EXPECT_TRUE(saw_drop);
}

}  // namespace
}  // namespace kestrovan::media
