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
#include "platform/sim/testing/audio_testing.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::sim::AudioTestMachine;

// CRC-32 of Ogg pages: polynomial 0x04C11DB7, no reflection, initial value and final XOR 0
// (RFC 3533 section 6).
uint32_t ogg_crc(const std::vector<uint8_t>& data) {
  uint32_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000'0000u) ? (crc << 1) ^ 0x04C1'1DB7u : crc << 1;
  }
  return crc;
}

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes one logical Ogg Opus stream, one packet per page.
class OggOpusWriter {
 public:
  OggOpusWriter(const std::filesystem::path& path, int pre_skip) : out_(path, std::ios::binary) {
    // Identification header (RFC 7845 section 5.1).
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    put_le(head, static_cast<uint64_t>(pre_skip), 2);
    put_le(head, 48'000, 4);  // input sample rate
    put_le(head, 0, 2);       // output gain
    head.push_back(0);        // channel mapping family 0: mono or stereo
    page(head, 0, 0x02);
    // Comment header (section 5.2): vendor string and no user comments.
    const std::string vendor = "kestrovan test";
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, vendor.size(), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    put_le(tags, 0, 4);
    page(tags, 0, 0);
  }

  // `granule`: the 48 kHz samples up to the end of this packet, pre-skip included (section 4).
  void packet(const Bytes& data, uint64_t granule, bool last) {
    std::vector<uint8_t> bytes(data.size());
    std::memcpy(bytes.data(), data.data(), data.size());
    page(bytes, granule, last ? 0x04 : 0);
  }

 private:
  void page(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags) {
    // RFC 3533 section 6: "OggS", version, header type, granule position, serial number, page
    // sequence number, CRC, segment count, lacing values, then the data.
    std::vector<uint8_t> p = {'O', 'g', 'g', 'S', 0, flags};
    put_le(p, granule, 8);
    put_le(p, 0x4B53'5456, 4);
    put_le(p, sequence_++, 4);
    put_le(p, 0, 4);
    size_t left = packet.size();
    std::vector<uint8_t> lacing;
    while (left >= 255) {
      lacing.push_back(255);
      left -= 255;
    }
    lacing.push_back(static_cast<uint8_t>(left));  // a final value below 255 ends the packet
    p.push_back(static_cast<uint8_t>(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), packet.begin(), packet.end());
    uint32_t crc = ogg_crc(p);
    for (int i = 0; i < 4; ++i)
      p[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    out_.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }

  std::ofstream out_;
  uint32_t sequence_ = 0;
};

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

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe)
    return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe))
    out.append(buf, n);
  ::pclose(pipe);
  return out;
}

bool have_tools() {
  for (const char* tool : {"opusinfo", "opusdec", "opusenc", "sox"}) {
    if (run(std::string("command -v ") + tool).empty())
      return false;
  }
  return true;
}

double number_after(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)))
    return -1;
  return std::stod(m[1].str());
}

TEST(OpusPeers, CapturedToneWrittenAsOggOpusPlaysInTheReferenceDecoder) {
  if (!have_tools())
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

  const std::string info = run("opusinfo " + file.string());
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
      run("opusdec --quiet --rate 48000 " + file.string() + " " + wav.string());
  ASSERT_TRUE(std::filesystem::exists(wav)) << decoded;
  const std::string stat = run("sox " + wav.string() + " -n remix 1 stat");
  EXPECT_NEAR(number_after(stat, R"(Rough\s+frequency:\s+([0-9]+))"), 1000, 10) << stat;
  EXPECT_NEAR(number_after(stat, R"(Maximum amplitude:\s+([0-9.]+))"), 0.5, 0.06) << stat;
  EXPECT_NEAR(number_after(stat, R"(Length \(seconds\):\s+([0-9.]+))"), seconds, 0.001) << stat;
}

TEST(OpusPeers, MicrophonePacketsOf20To60MillisecondsPlay) {
  if (!have_tools())
    GTEST_SKIP() << "opus-tools and sox are not installed";
  AudioTestMachine machine;
  machine.set_endpoints({{.id = "spk", .name = "Speakers"}, {.id = "cable", .name = "CABLE Input"}},
                        "spk");
  const auto wav = machine.root() / "voice.wav";
  run("sox -n -r 48000 -c 2 -b 16 " + wav.string() + " synth 1 sine 440 vol 0.5");
  for (int ms : {20, 40, 60}) {
    SCOPED_TRACE(ms);
    std::filesystem::remove(machine.root() / "audio/played/cable.raw");
    const auto opus = machine.root() / ("voice" + std::to_string(ms) + ".opus");
    const std::string enc = run("opusenc --quiet --framesize " + std::to_string(ms) + " " +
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
