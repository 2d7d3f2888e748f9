// The PC's sound as RTP packets: silence, wrong buffer sizes, the header of each packet.
#include "session/media/session_audio.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/testing/audio_testing.h"
#include "session/media/media_log.h"
#include "session/paths/testing/turn_tcp_test_support.h"

namespace kestrovan::session {
namespace {

std::vector<float> tone(size_t values = 1'920, float level = 0.25F) {
  std::vector<float> out(values);
  for (size_t i = 0; i < values; ++i)
    out[i] = level * std::sin(static_cast<float>(i / 2) * 0.05F);
  return out;
}

AudioRtpStream make_stream(uint16_t seq, uint32_t ts) {
  auto encoder = media::OpusFrameEncoder::create(media::kOpusBitrate);
  EXPECT_TRUE(encoder.ok());
  return AudioRtpStream(std::move(encoder).value(), 0xA0D10, seq, ts);
}

TEST(AudioRtpStream, SilenceSendsNothingButTheTimestampRuns) {
  // The sequence number wraps from 65,535 and the timestamp from 2^32 - 960.
  auto stream = make_stream(65'535, 0xFFFF'FC40);
  auto first = stream.push(tone());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value());
  const rtc::RtpPacket& p = *first.value();
  EXPECT_EQ(p.header.payload_type, kAudioPayloadType);
  EXPECT_EQ(p.header.sequence_number, 65'535);
  EXPECT_EQ(p.header.timestamp, 0xFFFF'FC40u);
  EXPECT_EQ(p.header.ssrc, 0xA0D10u);
  EXPECT_FALSE(p.header.marker);
  EXPECT_TRUE(p.header.extensions.empty());
  EXPECT_FALSE(p.payload.empty());
  EXPECT_LE(p.serialized_size(), kAudioMaxRtpPacket);

  // Below 2^-15 everywhere is silence, whatever its sign.
  for (const float level : {0.0F, 3.0e-5F, -3.0e-5F}) {
    auto quiet = stream.push(std::vector<float>(1'920, level));
    ASSERT_TRUE(quiet.ok());
    EXPECT_FALSE(quiet.value()) << level;
  }
  auto loud = stream.push(tone());
  ASSERT_TRUE(loud.ok());
  ASSERT_TRUE(loud.value());
  EXPECT_EQ(loud.value()->header.timestamp, static_cast<uint32_t>(0xFFFF'FC40u + 4 * 960));
  EXPECT_EQ(loud.value()->header.sequence_number, 0);  // silence took no number
}

// A silent source sends nothing; the thread still ends at its next buffer once the session's
// side of the channel is gone.
TEST(AudioEncodeLoop, EndsOnSilenceOnceTheReceiverIsGone) {
  auto channel = std::make_shared<AudioPacketChannel>();
  int buffers = 0;
  AudioFrameSource source = [&]() -> std::optional<Result<std::vector<float>, Error>> {
    if (++buffers == 3)
      channel->close_receiving();
    if (buffers > 100)
      return std::nullopt;
    return Result<std::vector<float>, Error>(std::vector<float>(1'920, 0.0F));
  };
  run_audio_encode(source, channel, 0xA0D10, 1, 2, "s");
  EXPECT_EQ(buffers, 3);
}

TEST(AudioRtpStream, ABufferOfTheWrongSizeEndsTheStream) {
  auto stream = make_stream(1, 1);
  auto short_buffer = stream.push(tone(1'918));
  ASSERT_FALSE(short_buffer.ok());
  EXPECT_EQ(short_buffer.error(), "audio encoding failed: expected 1920 samples, got 1918");
  EXPECT_EQ(stream.next_sequence(), 1);
}

TEST(SessionMicrophone, PlaysToTheChosenOutputAndDropsBadPackets) {
  ::unsetenv("KESTROVAN_AUDIO_OUT");
  platform::sim::AudioTestMachine machine;
  machine.set_endpoints({{.id = "cable", .name = "CABLE Input"}}, "cable");
  testing::FieldLogCapture logs{kSessionMediaLogTarget};

  SessionMicrophone mic(std::string("cable"));
  mic.on_packet(as_bytes("before the track"), "s1");  // nothing plays yet
  ASSERT_TRUE(mic.on_track("s1").ok());
  ASSERT_TRUE(mic.playing());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"microphone in, playing to CABLE Input"});
  EXPECT_EQ(logs.lines()[0].level, log::Level::Info);

  auto encoder = media::OpusFrameEncoder::create(media::kOpusBitrate);
  ASSERT_TRUE(encoder.ok());
  auto packet = media::opus_encode_frame(encoder.value(), tone());
  ASSERT_TRUE(packet.ok());
  mic.on_packet(packet.value(), "s1");
  EXPECT_EQ(logs.lines().size(), 1u);

  // A TOC byte of code 3 with no frame count is not a packet.
  const std::byte broken[] = {std::byte{0x03}};
  mic.on_packet(broken, "s1");
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(logs.lines()[1].message.starts_with("dropping a microphone packet: decoding Opus: "))
      << logs.lines()[1].message;
  EXPECT_EQ(logs.lines()[1].level, log::Level::Debug);
  EXPECT_TRUE(mic.playing());
}

TEST(SessionMicrophone, WithoutAnOutputTheMicrophoneIsIgnored) {
  ::unsetenv("KESTROVAN_AUDIO_OUT");
  platform::sim::AudioTestMachine machine;
  testing::FieldLogCapture logs{kSessionMediaLogTarget};
  SessionMicrophone mic(std::nullopt);
  ASSERT_TRUE(mic.on_track("s1").ok());
  EXPECT_FALSE(mic.playing());
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{
                "the viewer is sending a microphone, but there is nowhere to play it"});
  mic.on_packet(as_bytes("x"), "s1");
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace kestrovan::session
