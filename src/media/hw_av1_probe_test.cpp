#include "media/hw_av1_probe.h"

#include <gtest/gtest.h>

#include "media/testing/encoder_test_support.h"
#include "media/testing/hw_av1_test_support.h"

namespace kestrovan::media {
namespace {

using namespace testing_support;

struct ProbeRun {
  int code = -1;
  std::string err;
};

// Runs the probe with a window whose picture changes every other frame.
ProbeRun probe(const HwAv1ProbeOptions& options) {
  uint32_t calls = 0, t = 0;
  std::FILE* err = std::tmpfile();
  ProbeRun r;
  r.code = run_hw_av1_probe(
      moving_picture(kW, kH, 0),
      [&]() -> std::optional<CapturedFrame> {
        if (++calls % 2)
          return std::nullopt;
        return moving_picture(kW, kH, ++t);
      },
      options, err);
  std::rewind(err);
  char buf[512] = {};
  r.err.assign(buf, std::fread(buf, 1, sizeof(buf) - 1, err));
  std::fclose(err);
  return r;
}

TEST(HwAv1Probe, WritesDecodableIvfWithKeyframesEveryK) {
  ASSERT_TRUE(have_program("aomdec")) << "aomdec (Debian aom-tools) is needed";
  HardwareMachine m(sim_encoder({{"strip_sequence_header", true}}));
  const auto dir = temp_folder();
  const HwAv1ProbeOptions options{.frames = 12,
                                  .ivf = dir / "out.ivf",
                                  .keyframe_every = 5,
                                  .frame_time = std::chrono::milliseconds(5)};
  const ProbeRun r = probe(options);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const IvfContents ivf = read_ivf(read_file(options.ivf));
  EXPECT_EQ(ivf.fourcc, "AV01");
  EXPECT_EQ(ivf.width, kW);
  EXPECT_EQ(ivf.height, kH);
  EXPECT_EQ(ivf.count, 12u);
  ASSERT_EQ(ivf.frames.size(), 12u);
  const auto keys = decoded_keyframes(ivf.frames);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(keys[i], i % 5 == 0) << "frame " << i;
  ASSERT_TRUE(run("aomdec --rawvideo -o " + (dir / "out.yuv").string() + " " + options.ivf.string(),
                  dir / "aomdec.log"));
  EXPECT_EQ(read_file(dir / "out.yuv").size(), 12u * kW * kH * 3 / 2);
}

TEST(HwAv1Probe, ErrorsEndTheRunWithTheirChain) {
  struct Case {
    std::optional<json> encoder;
    std::string err;
  } cases[] = {
      {std::nullopt, "error: no hardware AV1 encoder MFT\n"},
      {sim_encoder({{"never_needs_input", true}}),
       "error: the hardware AV1 encoder did not ask for a frame: nothing in 200 ms\n"},
  };
  for (const Case& c : cases) {
    HardwareMachine m(c.encoder);
    const auto dir = temp_folder();
    const ProbeRun r = probe({.frames = 3, .ivf = dir / "out.ivf"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace kestrovan::media
