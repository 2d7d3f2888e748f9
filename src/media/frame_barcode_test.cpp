// The simulated desktop's frame barcode through the real encoders and their reference decoders:
// what a viewer decodes still says which content frame it shows.
#include <gtest/gtest.h>

#include "media/aom_encoder.h"
#include "media/testing/encoder_test_support.h"
#include "media/vp9_encoder.h"
#include "platform/sim/compose.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr uint32_t kBarcodeW = 800, kBarcodeH = 450;
constexpr uint32_t kBitrate = 2'000'000;
constexpr uint64_t kBarcodeFrameUs = 100'000;
constexpr int kFrames = 12;
// The window's frame, and so its barcode, starts here in the picture.
constexpr uint32_t kLeft = 40, kTop = 30;

bool have_decoder(const std::string& name) {
  if (have_program(name))
    return true;
  if (std::getenv("CI"))
    ADD_FAILURE() << name << " is needed";
  return false;
}

// Composes kFrames pictures of a pattern window that shows one content frame every 100 ms.
std::vector<CapturedFrame> pictures(platform::sim::TestMachine& m) {
  m.open_window({.frame = {int32_t(kLeft), int32_t(kTop), 760, 420},
                 .content = {{"kind", "pattern"}, {"fps", 10}}});
  std::vector<CapturedFrame> out;
  for (int i = 0; i < kFrames; ++i) {
    const platform::Image image = platform::sim::compose_desktop(
        *m.desktop_store().state(), {0, 0, int32_t(kBarcodeW), int32_t(kBarcodeH)},
        platform::sim::machine_now_ms(), m.root());
    out.push_back({image.bytes, kBarcodeW, kBarcodeH, 0});
    m.clock().advance(100ms);
  }
  return out;
}

// The frame numbers read from each decoded I420 picture.
std::vector<std::optional<uint32_t>> numbers_in(const std::vector<uint8_t>& yuv) {
  const size_t frame_bytes = size_t{kBarcodeW} * kBarcodeH * 3 / 2;
  std::vector<std::optional<uint32_t>> out;
  for (size_t at = 0; at + frame_bytes <= yuv.size(); at += frame_bytes) {
    out.push_back(
        platform::sim::read_frame_number(std::span(yuv).subspan(at, size_t{kBarcodeW} * kBarcodeH),
                                         kBarcodeW, kBarcodeW, kBarcodeH, kLeft, kTop));
  }
  return out;
}

std::vector<std::optional<uint32_t>> expected() {
  std::vector<std::optional<uint32_t>> out;
  for (int i = 0; i < kFrames; ++i)
    out.push_back(static_cast<uint32_t>(i));
  return out;
}

// Encodes the pictures with `encode`, decodes them with `decoder` and reads the frame numbers.
template <class Encode>
void barcode_survives(const std::string& decoder, const char fourcc[4], Encode encode) {
  if (!have_decoder(decoder))
    GTEST_SKIP() << decoder << " is not installed";
  platform::sim::TestMachine m({.manual_clock = true});
  const auto dir = temp_folder();
  IvfWriter ivf(dir / "out.ivf", fourcc, kBarcodeW, kBarcodeH);
  int i = 0;
  for (const auto& picture : pictures(m)) {
    const EncoderOutput out = encode(picture, i++ == 0);
    ASSERT_FALSE(out.dropped);
    ivf.write(out.bytes);
  }
  ivf.close();
  ASSERT_TRUE(run(decoder + " --i420 --rawvideo -o " + (dir / "out.yuv").string() + " " +
                      (dir / "out.ivf").string(),
                  dir / "decoder.log"));
  EXPECT_EQ(numbers_in(read_file(dir / "out.yuv")), expected());
}

TEST(FrameBarcode, SurvivesVp9At2Mbits) {
  Vp9Encoder enc = open_vp9_encoder(kBarcodeW, kBarcodeH, {.bitrate = kBitrate});
  barcode_survives("vpxdec", "VP90", [&](const CapturedFrame& picture, bool key) {
    return vp9_encode_frame(enc, picture, key, kBarcodeFrameUs);
  });
}

TEST(FrameBarcode, SurvivesAv1At2Mbits) {
  AomEncoder enc = open_aom_encoder(kBarcodeW, kBarcodeH, kBitrate, 1);
  barcode_survives("aomdec", "AV01", [&](const CapturedFrame& picture, bool key) {
    return aom_encode_frame(enc, picture, key, kBarcodeFrameUs);
  });
}

}  // namespace
}  // namespace kestrovan::media
