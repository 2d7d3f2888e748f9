// The capture-encode thread through kestrovan-media-probe stream, judged by the reference
// decoders (aomdec, vpxdec) and an independent reader of the IVF files and pictures
// (tests/peers/stream_peer.py).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "media/testing/capture_test_support.h"
#include "media/input_desktop.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using capture_testing::count_of;
using nlohmann::json;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr const char* kProbePython = "/usr/bin/python3";

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string read_probe_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StreamProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kProbePython, "/usr/bin/aomdec", "/usr/bin/vpxdec"}) {
      if (::access(program, X_OK) != 0) {
        if (std::getenv("CI"))
          FAIL() << program << " is needed (python3, aom-tools, vpx-tools)";
        GTEST_SKIP() << program << " is not installed";
      }
    }
    reset_input_desktop_state_for_testing();
  }
  void TearDown() override { reset_input_desktop_state_for_testing(); }

  std::string path(const std::string& name) { return (m_.root() / name).string(); }

  ProgramRun run(const std::vector<std::string>& args, const std::string& env = "") {
    std::string command = env.empty() ? "" : "env " + env + " ";
    for (const auto& a : args)
      command += quoted(a) + " ";
    const std::string out = path("out.txt"), err = path("err.txt");
    const int status = std::system((command + ">" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_probe_file(out),
            read_probe_file(err)};
  }

  ProgramRun peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {kProbePython, peer_};
    all.insert(all.end(), args.begin(), args.end());
    return run(all);
  }

  ProgramRun stream(WindowId w, const std::vector<std::string>& more) {
    std::vector<std::string> args = {KESTROVAN_MEDIA_PROBE, "stream", "--window",
                                      fmt::format("0x{:x}", w), "--ivf", path("out.ivf")};
    args.insert(args.end(), more.begin(), more.end());
    return run(args, "KESTROVAN_LOG=kestrovan_streamer=debug");
  }

  // The IVF file as the peer reads it.
  json ivf() {
    const ProgramRun r = peer({"ivf", path("out.ivf")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0 ? json::parse(r.out) : json::object();
  }

  // Decodes every frame with the codec's reference decoder into raw I420 pictures.
  bool decode(const std::string& fourcc, std::string& log) {
    const std::string tool = fourcc == "AV01" ? "aomdec" : "vpxdec";
    const ProgramRun r = run({tool, "--rawvideo", "-o", path("out.yuv"), path("out.ivf")});
    log = r.out + r.err;
    return r.status == 0;
  }

  TestMachine m_;
  const std::string peer_ = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/stream_peer.py";
};

// A still window at 30 frames/s: one keyframe, sharpening passes, then one frame a second, far
// fewer than 30 a second, decoded to the window's picture. (The simulated capture takes a few
// seconds to give its first picture on a loaded machine, and each sharpening pass is a whole
// encode, slow there too: hence 20 s, time enough for both.)
TEST_F(StreamProbe, AStillWindowIsSharpenedThenKeptAlive) {
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  ASSERT_EQ(peer({"write-png", path("window.png"), "1280", "720"}).status, 0);
  const WindowId app = m_.open_window({.frame = {100, 100, 1380, 820},
                                       .content = {{"kind", "image"}, {"png", path("window.png")}}});
  for (const char* codec : {"av1", "vp9"}) {
    SCOPED_TRACE(codec);
    const ProgramRun r = stream(app, {"--codec", codec, "--seconds", "20", "--bitrate", "2000000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    uint32_t frames = 0, keyframes = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "frames %u keyframes %u 1280x720", &frames, &keyframes),
              2)
        << r.out;
    EXPECT_EQ(keyframes, 1u);
    EXPECT_LT(frames, 120u);
    EXPECT_EQ(count_of(r.err, "still picture sharpened"), 1u) << r.out;

    const json file = ivf();
    EXPECT_EQ(file["fourcc"], std::string(codec) == "av1" ? "AV01" : "VP90");
    EXPECT_EQ(file["frames"], frames);
    EXPECT_EQ(file["header_frames"], frames);
    EXPECT_EQ(file["keyframes"], json::array({0}));
    std::string log;
    ASSERT_TRUE(decode(file["fourcc"], log)) << log;
    const ProgramRun judged =
        peer({"psnr", path("out.yuv"), "1280", "720", path("window.png"), "30"});
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
  }
}

// --scale 50 halves each side; of two close keyframe requests the second falls inside the quiet
// time of the keyframe the first one gave.
TEST_F(StreamProbe, PictureSizeAndKeyframeRequests) {
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  // Small blocks in random colours: a keyframe as large as the rate control lets it be.
  const std::string blocks = std::string(KESTROVAN_SOURCE_DIR) + "/tests/peers/sim_desktop_peer.py";
  ASSERT_EQ(run({kProbePython, blocks, "write-png", path("blocks.png"), "640", "360", "3"}).status,
            0);
  const WindowId app = m_.open_window(
      {.frame = {100, 100, 740, 460}, .content = {{"kind", "image"}, {"png", path("blocks.png")}}});
  const ProgramRun r = stream(app, {"--codec", "vp9", "--seconds", "5", "--scale", "50",
                                    "--keyframe-at-ms", "500,520"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  uint32_t frames = 0;
  uint32_t keyframes = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "frames %u keyframes %u 320x180", &frames, &keyframes), 2)
      << r.out;
  EXPECT_EQ(keyframes, 2u);
  EXPECT_EQ(count_of(r.err, "keyframe request dropped: the last one is still being sent"), 1u)
      << r.err;
  const json file = ivf();
  ASSERT_EQ(file["keyframes"].size(), 2u) << file.dump();
  EXPECT_EQ(file["keyframes"][0], 0);
  EXPECT_EQ(file["sizes"], json::parse("[[320, 180], [320, 180]]"));
  std::string log;
  EXPECT_TRUE(decode("VP90", log)) << log;
}

// The simulated hardware encoder fails after a few frames: one WARN, then libaom, keyframe first.
TEST_F(StreamProbe, AFailingHardwareEncoderGivesWayToLibaom) {
  m_.set_monitors({{.rect = {0, 0, 1920, 1080}}});
  m_.write_json("desktop/encoders.json",
                json::array({{{"adapter", 0},
                              {"name", "Sim AV1"},
                              {"vendor_id", "VEN_1234"},
                              {"knobs", {{"fail_status_after", 5}}}}}));
  const WindowId app = m_.open_window({.frame = {100, 100, 420, 280}});
  const ProgramRun r = stream(app, {"--codec", "av1", "--hardware", "--seconds", "6"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "the hardware AV1 encoder failed ("), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "); switching to libaom"), 1u) << r.err;
  const json file = ivf();
  ASSERT_EQ(file["keyframes"].size(), 2u) << file.dump();
  EXPECT_EQ(file["keyframes"][0], 0);
  std::string log;
  EXPECT_TRUE(decode("AV01", log)) << log;
}

TEST_F(StreamProbe, TellsWhatWentWrong) {
  const ProgramRun gone = stream(0x7777, {"--codec", "vp9", "--seconds", "1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "window gone\n");
  EXPECT_EQ(count_of(gone.err, "the window 0x7777 is gone before its capture began"), 1u)
      << gone.err;
  const ProgramRun bad = run({KESTROVAN_MEDIA_PROBE, "stream", "--window", "0x10", "--codec", "h264",
                       "--ivf", path("x.ivf")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(count_of(bad.err, "bad value \"h264\" for --codec"), 1u) << bad.err;
}

}  // namespace
}  // namespace kestrovan::media
