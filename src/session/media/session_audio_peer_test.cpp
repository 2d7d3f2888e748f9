// The session's sound thread against the reference tools: a sox tone goes through the
// "audio-encode" loop, its RTP packets are written as an Ogg Opus file (RFC 7845, granule
// positions from the RTP timestamps) that opusinfo and opusdec read, and sox measures the tone.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/opus_codec.h"
#include "media/testing/opus_tools_test_support.h"
#include "platform/sim/testing/testing.h"
#include "session/media/session_audio.h"

namespace kestrovan::session {
namespace {

using media::opus_tools::have_tools;
using media::opus_tools::number_after;
using media::opus_tools::run_tool;
using media::opus_tools::OggOpusWriter;

TEST(SessionAudioPeers, TheSoundThreadsPacketsOfASoxTonePlayInTheReferenceDecoder) {
  if (!have_tools({"opusinfo", "opusdec", "sox"}))
    GTEST_SKIP() << "opus-tools and sox are not installed";
  platform::sim::TestMachine machine;
  const auto raw = machine.root() / "tone.f32";
  run_tool("sox -n -r 48000 -c 2 -e floating-point -b 32 -L " + raw.string() +
      " synth 2 sine 440 vol 0.5");
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);)
    samples.push_back(v);
  ASSERT_EQ(samples.size(), 2u * 96'000) << "sox made no tone";

  size_t at = 0;
  AudioFrameSource source = [&]() -> std::optional<Result<std::vector<float>, Error>> {
    if (at + 1920 > samples.size())
      return std::nullopt;
    std::vector<float> buffer(samples.begin() + static_cast<ptrdiff_t>(at),
                              samples.begin() + static_cast<ptrdiff_t>(at + 1920));
    at += 1920;
    return Result<std::vector<float>, Error>(std::move(buffer));
  };
  auto channel = std::make_shared<AudioPacketChannel>(200);
  const uint32_t first_timestamp = 0xFFFF'F000;  // wraps during the tone
  run_audio_encode(source, channel, 7, 100, first_timestamp, "s");
  std::vector<rtc::RtpPacket> packets;
  while (auto p = channel->try_recv())
    packets.push_back(std::move(*p));
  ASSERT_EQ(packets.size(), 100u);

  auto probe = media::OpusFrameEncoder::create();
  ASSERT_TRUE(probe.ok());
  const int pre_skip = probe->lookahead();
  const auto file = machine.root() / "tone.opus";
  {
    OggOpusWriter ogg(file, pre_skip);
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& h = packets[i].header;
      EXPECT_EQ(h.payload_type, 111);
      EXPECT_EQ(h.sequence_number, static_cast<uint16_t>(100 + i));
      const uint32_t elapsed = h.timestamp - first_timestamp;  // modulo 2^32
      EXPECT_EQ(elapsed, 960u * i);
      ogg.packet(packets[i].payload, uint64_t{elapsed} + 960, i + 1 == packets.size());
    }
  }
  const std::string info = run_tool("opusinfo " + file.string());
  EXPECT_THAT(info, testing::Not(testing::HasSubstr("WARNING"))) << info;
  EXPECT_THAT(info, testing::Not(testing::HasSubstr("ERROR"))) << info;
  EXPECT_THAT(info, testing::HasSubstr("Channels: 2")) << info;
  EXPECT_THAT(info,
              testing::HasSubstr("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"))
      << info;

  const auto wav = machine.root() / "tone.wav";
  const std::string decoded =
      run_tool("opusdec --quiet --rate 48000 " + file.string() + " " + wav.string());
  ASSERT_TRUE(std::filesystem::exists(wav)) << decoded;
  const std::string stat = run_tool("sox " + wav.string() + " -n remix 1 stat");
  EXPECT_NEAR(number_after(stat, R"(Rough\s+frequency:\s+([0-9]+))"), 440, 10) << stat;
  EXPECT_NEAR(number_after(stat, R"(Maximum amplitude:\s+([0-9.]+))"), 0.5, 0.06) << stat;
}

}  // namespace
}  // namespace kestrovan::session
