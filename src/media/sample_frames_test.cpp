#include "media/sample_frames.h"

#include <aom/aom_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

constexpr uint8_t kBlock[4] = {40, 120, 220, 255};

const uint8_t* pixel(const SampleFrame& f, uint32_t x, uint32_t y) {
  return &f.bgra[(size_t{y} * f.width + x) * 4];
}

bool in_block(const SampleFrame& f, uint32_t i, uint32_t x, uint32_t y) {
  const uint32_t x0 = (37 * i) % (f.width > 16 ? f.width - 16 : 1);
  return x >= x0 && x < x0 + 16 && y >= f.height / 2 && y < f.height / 2 + 16;
}

TEST(SampleFrames, TextScrollsUpALinePerPictureAndTheBlockMovesRight) {
  const uint32_t w = 200, h = 120, n = 5;
  const auto frames = make_sample_frames(w, h, n);
  ASSERT_EQ(frames.size(), n);
  size_t inked = 0;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(frames[i].bgra.size(), size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = pixel(frames[i], x, y);
        ASSERT_EQ(p[3], 255);
        if (in_block(frames[i], i, x, y)) {
          ASSERT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(kBlock, kBlock + 4))
              << i << " " << x << "," << y;
          continue;
        }
        inked += p[0] != 255;
        // Picture i + 1 is picture i moved up by 18 rows, the block aside.
        if (i + 1 < n && y >= 18 && !in_block(frames[i + 1], i + 1, x, y - 18)) {
          const uint8_t* q = pixel(frames[i + 1], x, y - 18);
          ASSERT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(q, q + 4))
              << i << " " << x << "," << y;
        }
      }
    }
  }
  EXPECT_GT(inked, 1000u);
  // Rows 8..17 of the first picture carry the first line, in the heading colour; row 7 is blank.
  for (uint32_t x = 0; x < w; ++x)
    EXPECT_EQ(pixel(frames[0], x, 7)[0], 255);
  bool heading = false;
  for (uint32_t x = 0; x < w; ++x)
    heading |= pixel(frames[0], x, 8)[0] == 200 || pixel(frames[0], x, 9)[0] == 200;
  EXPECT_TRUE(heading);
  EXPECT_EQ(make_sample_frames(w, h, n)[4].bgra, frames[4].bgra);  // the ink state starts again
}

TEST(SampleFrames, NarrowPicturesHoldOnlyTheBlock) {
  for (uint32_t w : {16u, 9u}) {
    const auto frames = make_sample_frames(w, 40, 3);
    for (uint32_t i = 0; i < 3; ++i) {
      for (uint32_t y = 0; y < 40; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const bool block = y >= 20 && y < 36;  // x0 is 0 and the block is cut at the width
          EXPECT_EQ(pixel(frames[i], x, y)[0], block ? 40 : 255) << w << " " << x << "," << y;
        }
      }
    }
  }
  EXPECT_TRUE(make_sample_frames(64, 64, 0).empty());
}

TEST(SampleFrames, ConvertsToAnI420Image) {
  const auto frames = make_sample_frames(66, 34, 1);
  AomImage image = sample_frame_to_i420(frames[0]);
  EXPECT_EQ(image->fmt, AOM_IMG_FMT_I420);
  EXPECT_EQ(image->d_w, 66u);
  EXPECT_EQ(image->d_h, 34u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image->planes[AOM_PLANE_Y]) % 32, 0u);
  try {
    // Past the largest side libaom allocates.
    sample_frame_to_i420(SampleFrame{{}, 0x10000000, 2});
    ADD_FAILURE() << "the image was made";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "aom_img_alloc failed for 268435456x2");
  }
}

// python3 draws the pictures from their description on its own and must get the probe's bytes.
TEST(SampleFrames, AnIndependentDrawingMatchesTheProbeByteForByte) {
  const char* ci = std::getenv("CI");
  if (!std::filesystem::exists("/usr/bin/python3")) {
    if (ci)
      FAIL() << "/usr/bin/python3 is missing";
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  platform::sim::TestMachine machine;
  const std::string probe = KESTROVAN_MEDIA_PROBE;
  const std::string script =
      std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/sample_frames_peer.py";
  for (const char* size : {"203x77", "16x30", "1280x720"}) {
    const auto out = machine.root() / "frames.bgra";
    const std::string count = std::string(size) == "1280x720" ? "3" : "6";
    const std::string run =
        probe + " sample-frames --size " + size + " --count " + count + " --out " + out.string();
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    const std::string check =
        "/usr/bin/python3 " + script + " " + size + " " + count + " " + out.string();
    EXPECT_EQ(std::system(check.c_str()), 0) << check;
  }
}

}  // namespace
}  // namespace kestrovan::media
