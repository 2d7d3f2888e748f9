#include "media/microphone_playback.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/testing/audio_test_support.h"
#include "platform/sim/testing/audio_testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::WaveFormat;
using platform::sim::AudioTestMachine;
using platform::sim::EndpointSpec;

constexpr WaveFormat kFloat48{.tag = 3, .channels = 2, .rate = 48'000, .bits = 32};

// Frame k of the input holds left = k / 1000 and right = -k / 1000.
std::vector<float> ramp(size_t frames) {
  std::vector<float> out;
  for (size_t k = 0; k < frames; ++k) {
    out.push_back(static_cast<float>(k) / 1000);
    out.push_back(-static_cast<float>(k) / 1000);
  }
  return out;
}

class MicrophonePlaybackTest : public testing::Test {
 protected:
  void SetUp() override { ::unsetenv("KESTROVAN_AUDIO_OUT"); }
  void TearDown() override { ::unsetenv("KESTROVAN_AUDIO_OUT"); }

  // One endpoint "out" with `format`, opened.
  std::unique_ptr<AudioPlayback> open_single(const WaveFormat& format) {
    machine_.set_endpoints({{.id = "out", .name = "Out", .format = format}}, "out");
    auto p = open_audio_output(std::string("out"));
    EXPECT_TRUE(p) << log_.all();
    return p;
  }

  AudioTestMachine machine_;
  RecordedLog log_;
};

TEST_F(MicrophonePlaybackTest, ChoosesTheFirstActiveOutputContainingTheNameInAnyCase) {
  machine_.set_endpoints(
      {{.id = "a", .name = "Speakers (Realtek)"},
       {.id = "b", .name = "CABLE Input (VB-Audio Virtual Cable)", .active = false},
       {.id = "c", .name = "Line 1 (Virtual Cable 1)"},
       {.id = "d", .name = "Cable Output"}},
      "a");
  auto p = open_audio_output(std::string("cable"));
  ASSERT_TRUE(p) << log_.all();
  EXPECT_EQ(p->name(), "Line 1 (Virtual Cable 1)");
  EXPECT_TRUE(log_.contains("playing the microphone to Line 1 (Virtual Cable 1)"));

  auto first = open_audio_output(std::string(""));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "Speakers (Realtek)");
}

TEST_F(MicrophonePlaybackTest, NamesCompareInUnicodeLowerCase) {
  machine_.set_endpoints({{.id = "a", .name = "Lautsprecher"}, {.id = "b", .name = "ÄRGER Kabel"}},
                         "a");
  ::setenv("KESTROVAN_AUDIO_OUT", "ärger", 1);
  auto p = open_audio_output(std::nullopt);
  ASSERT_TRUE(p) << log_.all();
  EXPECT_EQ(p->name(), "ÄRGER Kabel");
}

TEST_F(MicrophonePlaybackTest, WithoutANameNothingIsOpened) {
  EXPECT_FALSE(open_audio_output(std::nullopt));
  ::setenv("KESTROVAN_AUDIO_OUT", "\xff\xfe", 1);  // not UTF-8
  EXPECT_FALSE(open_audio_output(std::nullopt));
  EXPECT_EQ(log_.all(), "");
}

TEST_F(MicrophonePlaybackTest, FailuresGiveNothingAfterOneWarning) {
  struct Case {
    std::vector<EndpointSpec> endpoints;
    std::string wanted;
    std::string error;
  };
  const Case cases[] = {
      {{{.id = "a", .name = "Speakers"}, {.id = "b", .name = "Headphones"}},
       "cable",
       "no output device matching cable; there is Speakers, Headphones"},
      {{{.id = "a", .name = "Cable", .format = {.tag = 1, .channels = 2, .bits = 24}}},
       "cable",
       "unsupported audio format: 24 bits, tag 1"},
      {{{.id = "a", .name = "Cable", .format = {.tag = 3, .channels = 0, .bits = 32}}},
       "cable",
       "the audio endpoint reports no channels"},
  };
  for (const Case& c : cases) {
    RecordedLog log;
    machine_.set_endpoints(c.endpoints, "a");
    EXPECT_FALSE(open_audio_output(c.wanted));
    EXPECT_TRUE(
        log.contains("WARN kestrovan_streamer::platform::windows: no audio output matching " +
                     c.wanted + ": " + c.error))
        << log.all();
  }
  RecordedLog log;
  machine_.set_endpoints({{.id = "a", .name = "Cable"}}, "a");
  machine_.fault({.point = "audio.initialize", .error = 0x88890008, .times = 1});
  EXPECT_FALSE(open_audio_output(std::string("cable")));
  EXPECT_TRUE(
      log.contains("no audio output matching cable: initializing playback: simulated "
                   "initialisation failure (0x88890008)"))
      << log.all();
}

TEST_F(MicrophonePlaybackTest, ConvertsRateByTheNearestEarlierSample) {
  struct Case {
    uint32_t rate;
    size_t frames_out;
  };
  for (const Case c : {Case{44'100, 882}, Case{96'000, 1'920}, Case{48'000, 960}}) {
    SCOPED_TRACE(c.rate);
    machine_.set_endpoints({}, "");  // drop what an earlier round played
    std::filesystem::remove(machine_.root() / "audio/played/out.raw");
    auto p = open_single({.tag = 3, .channels = 2, .rate = c.rate, .bits = 32});
    ASSERT_TRUE(p);
    ASSERT_TRUE(fill_playback_buffer(*p, ramp(960)).ok());
    auto played = machine_.played("out");
    ASSERT_EQ(played.values.size(), c.frames_out * 2);
    for (size_t i = 0; i < c.frames_out; ++i) {
      const size_t k = i * 48'000 / c.rate;  // floor(i / r)
      ASSERT_FLOAT_EQ(played.values[2 * i], static_cast<float>(k) / 1000) << i;
      ASSERT_FLOAT_EQ(played.values[2 * i + 1], -static_cast<float>(k) / 1000) << i;
    }
  }
}

TEST_F(MicrophonePlaybackTest, SpreadsLeftAndRightOverTheDeviceChannels) {
  for (uint16_t channels : {1, 6}) {
    machine_.set_endpoints({}, "");
    std::filesystem::remove(machine_.root() / "audio/played/out.raw");
    auto p = open_single({.tag = 3, .channels = channels, .rate = 48'000, .bits = 32});
    ASSERT_TRUE(p);
    ASSERT_TRUE(fill_playback_buffer(*p, std::vector<float>{0.25f, -0.5f, 0.75f, -1.0f}).ok());
    auto played = machine_.played("out");
    std::vector<float> want;
    for (float frame : {0.0f, 1.0f}) {
      want.push_back(frame == 0 ? 0.25f : 0.75f);
      for (uint16_t c = 1; c < channels; ++c)
        want.push_back(frame == 0 ? -0.5f : -1.0f);
    }
    EXPECT_EQ(played.values, want) << channels << " channels";
  }
}

TEST_F(MicrophonePlaybackTest, SixteenBitDevicesGetClampedTruncatedValues) {
  auto p = open_single({.tag = 1, .channels = 2, .rate = 48'000, .bits = 16});
  ASSERT_TRUE(p);
  ASSERT_TRUE(
      fill_playback_buffer(*p, std::vector<float>{1.5f, -1.0f, 0.5f, -2.0f, 0.00002f, -0.00005f})
          .ok());
  std::ifstream in(machine_.root() / "audio/played/out.raw", std::ios::binary);
  std::vector<int16_t> pcm(6);
  in.read(reinterpret_cast<char*>(pcm.data()), 12);
  // 0.5 × 32,767 = 16,383.5 truncates to 16,383; 0.00002 × 32,767 = 0.65 to 0.
  EXPECT_THAT(pcm, testing::ElementsAre(32'767, -32'767, 16'383, -32'767, 0, -1));
}

TEST_F(MicrophonePlaybackTest, AFullBufferDropsThePacketAndTimeMakesRoomAgain) {
  auto p = open_single(kFloat48);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->buffer_frames(), 4'800u);  // 100 ms
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(fill_playback_buffer(*p, ramp(960)).ok());
  ASSERT_TRUE(fill_playback_buffer(*p, ramp(960)).ok());  // no room: dropped, no error
  EXPECT_EQ(machine_.played("out").values.size(), 4'800u * 2);
  machine_.advance(10ms);  // the device plays 480 frames
  ASSERT_TRUE(fill_playback_buffer(*p, ramp(960)).ok());
  EXPECT_EQ(machine_.played("out").values.size(), 5'280u * 2);
}

TEST_F(MicrophonePlaybackTest, AFailingPaddingCountsTheWholeBufferFree) {
  auto p = open_single(kFloat48);
  ASSERT_TRUE(p);
  machine_.fault({.point = "audio.padding", .error = 0x80004005, .times = 1});
  ASSERT_TRUE(fill_playback_buffer(*p, ramp(960)).ok());
  EXPECT_EQ(machine_.played("out").values.size(), 960u * 2);
}

TEST_F(MicrophonePlaybackTest, ALostDeviceFailsTheWrite) {
  auto p = open_single(kFloat48);
  ASSERT_TRUE(p);
  machine_.set_active("out", false);
  auto r = fill_playback_buffer(*p, ramp(960));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(),
            "getting the playback buffer: the audio device was removed or reconfigured "
            "(0x88890004)");
}

}  // namespace
}  // namespace kestrovan::media
