// The Opus code against the reference tools of opus-tools and sox: the PC's sound, captured and
// encoded, written as an Ogg Opus file (RFC 7845) that opusinfo and opusdec read; and packets of
// 20, 40 and 60 ms made by opusenc, decoded and played as the viewer's microphone.
#include <cstdio>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio_capture.h"
#include "media/audio_encode_step.h"
#include "media/microphone_playback.h"
#include "media/opus_codec.h"
#include "media/testing/opus_tools_test_support.h"
#include "platform/sim/testing/audio_testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::sim::AudioTestMachine;
using opus_tools::have_tools;
using opus_tools::number_after;
using opus_tools::OggOpusWriter;
using opus_tools::run_tool;

// The packets of an Ogg file, headers included, reassembled across lacing values.
std::vector<Bytes> read_ogg_packets(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ByteReader r(as_bytes(file));
  std::vector<Bytes> packets;
  Bytes current;
  while (!r.empty()) {
    auto capture = r.take(4);
    if (!capture || as_text(*capture) != "OggS")
      break;
    auto header = r.take(22);
    auto count = r.u8();
    if (!header || !count)
      break;
    auto lacing = r.take(*count);
    if (!lacing)
      break;
    for (std::byte l : *lacing) {
      auto seg = r.take(std::to_integer<size_t>(l));
      if (!seg)
        return packets;
      current.insert(current.end(), seg->begin(), seg->end());
      if (std::to_integer<int>(l) < 255)
        packets.push_back(std::exchange(current, {}));
    }
  }
  return packets;
}


TEST(OpusPeers, CapturedToneWrittenAsOggOpusPlaysInTheReferenceDecoder) {
  if (!have_tools({"opusinfo", "opusdec", "opusenc", "sox"}))
    GTEST_SKIP() << "opus-tools and sox are not installed";
  AudioTestMachine machine;
  machine.play({.machine = true, .hz = 1000, .amplitude = 0.5});

  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder.ok()) << encoder.error().joined();
  const int pre_skip = encoder->lookahead();
  AudioEncodeStep step(std::move(*encoder), 0);
  AudioCapture capture(/*wants_per_app=*/false, 0);

  const auto file = machine.root() / "tone.opus";
  constexpr int kPackets = 100;  // 2 s
  {
    OggOpusWriter ogg(file, pre_skip);
    for (int i = 0; i < kPackets; ++i) {
      auto frame = next_audio_frame(capture);
      ASSERT_TRUE(frame.ok()) << frame.error().joined();
      auto sent = step.push(*frame);
      ASSERT_TRUE(sent.ok()) << sent.error().joined();
      ASSERT_TRUE(sent->has_value()) << "frame " << i << " was silent";
      const EncodedAudio& packet = **sent;
      ogg.packet(packet.payload, packet.rtp_timestamp + kSamplesPerChannel, i + 1 == kPackets);
    }
  }

  const std::string info = run_tool("opusinfo " + file.string());
  EXPECT_THAT(info, testing::Not(testing::HasSubstr("WARNING"))) << info;
  EXPECT_THAT(info, testing::Not(testing::HasSubstr("ERROR"))) << info;
  EXPECT_THAT(info, testing::HasSubstr("Channels: 2")) << info;
  EXPECT_THAT(info, testing::HasSubstr("Pre-skip: " + std::to_string(pre_skip))) << info;
  // Every packet holds 20 ms, so the length counts the packets.
  EXPECT_THAT(info,
              testing::HasSubstr("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"))
      << info;
  const double seconds = number_after(info, R"(Playback length: 0m:([0-9.]+)s)");
  EXPECT_NEAR(seconds, (kPackets * 960.0 - pre_skip) / 48'000, 0.0011) << info;

  const auto wav = machine.root() / "tone.wav";
  const std::string decoded =
      run_tool("opusdec --quiet --rate 48000 " + file.string() + " " + wav.string());
  ASSERT_TRUE(std::filesystem::exists(wav)) << decoded;
  const std::string stat = run_tool("sox " + wav.string() + " -n remix 1 stat");
  EXPECT_NEAR(number_after(stat, R"(Rough\s+frequency:\s+([0-9]+))"), 1000, 10) << stat;
  EXPECT_NEAR(number_after(stat, R"(Maximum amplitude:\s+([0-9.]+))"), 0.5, 0.06) << stat;
  EXPECT_NEAR(number_after(stat, R"(Length \(seconds\):\s+([0-9.]+))"), seconds, 0.001) << stat;
}

TEST(OpusPeers, MicrophonePacketsOf20To60MillisecondsPlay) {
  if (!have_tools({"opusinfo", "opusdec", "opusenc", "sox"}))
    GTEST_SKIP() << "opus-tools and sox are not installed";
  AudioTestMachine machine;
  machine.set_endpoints({{.id = "spk", .name = "Speakers"}, {.id = "cable", .name = "CABLE Input"}},
                        "spk");
  const auto wav = machine.root() / "voice.wav";
  run_tool("sox -n -r 48000 -c 2 -b 16 " + wav.string() + " synth 1 sine 440 vol 0.5");
  for (int ms : {20, 40, 60}) {
    SCOPED_TRACE(ms);
    std::filesystem::remove(machine.root() / "audio/played/cable.raw");
    const auto opus = machine.root() / ("voice" + std::to_string(ms) + ".opus");
    const std::string enc = run_tool("opusenc --quiet --framesize " + std::to_string(ms) + " " +
                                wav.string() + " " + opus.string());
    std::vector<Bytes> packets = read_ogg_packets(opus);
    ASSERT_GT(packets.size(), 2u) << enc;
    packets.erase(packets.begin(), packets.begin() + 2);  // OpusHead and OpusTags

    auto decoder = OpusFrameDecoder::create();
    ASSERT_TRUE(decoder.ok());
    auto out = open_audio_output(std::string("cable"));
    ASSERT_TRUE(out);
    size_t decoded_frames = 0;
    for (const Bytes& packet : packets) {
      auto samples = opus_decode_frame(*decoder, packet);
      ASSERT_TRUE(samples.ok()) << samples.error().joined();
      decoded_frames += samples->size() / 2;
      auto written = fill_playback_buffer(*out, *samples);
      ASSERT_TRUE(written.ok()) << written.error().joined();
      // The packets arrive as fast as they play.
      machine.advance(std::chrono::microseconds(samples->size() / 2 * 1'000'000 / 48'000));
    }
    const auto played = machine.played("cable");
    EXPECT_EQ(played.values.size() / 2, decoded_frames);  // nothing dropped
    auto left = played.channel(0);
    ASSERT_GT(left.size(), 9'600u);
    std::span<const float> settled(left.data() + 4'800, left.size() - 9'600);
    EXPECT_NEAR(platform::sim::tone_level(settled, 48'000, 440), 0.5, 0.05);
  }
}

}  // namespace
}  // namespace kestrovan::media
