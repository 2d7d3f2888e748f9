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
#include "platform/sim/testing.h"
#include "session/session_audio.h"

namespace kestrovan::session {
namespace {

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
  for (const char* tool : {"opusinfo", "opusdec", "sox"}) {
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

// One logical Ogg Opus stream, one packet per page.
class OggOpusFile {
 public:
  OggOpusFile(const std::filesystem::path& path, int pre_skip) : out_(path, std::ios::binary) {
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    put_le(head, static_cast<uint64_t>(pre_skip), 2);
    put_le(head, 48'000, 4);
    put_le(head, 0, 2);
    head.push_back(0);
    page(head, 0, 0x02);
    const std::string vendor = "kestrovan session test";
    std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, vendor.size(), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    put_le(tags, 0, 4);
    page(tags, 0, 0);
  }
  void packet(const Bytes& data, uint64_t granule, bool last) {
    std::vector<uint8_t> bytes(data.size());
    std::memcpy(bytes.data(), data.data(), data.size());
    page(bytes, granule, last ? 0x04 : 0);
  }

 private:
  void page(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags) {
    std::vector<uint8_t> p = {'O', 'g', 'g', 'S', 0, flags};
    put_le(p, granule, 8);
    put_le(p, 0x5345'5353, 4);
    put_le(p, sequence_++, 4);
    put_le(p, 0, 4);
    size_t left = packet.size();
    std::vector<uint8_t> lacing;
    while (left >= 255) {
      lacing.push_back(255);
      left -= 255;
    }
    lacing.push_back(static_cast<uint8_t>(left));
    p.push_back(static_cast<uint8_t>(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), packet.begin(), packet.end());
    const uint32_t crc = ogg_crc(p);
    for (int i = 0; i < 4; ++i)
      p[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    out_.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }

  std::ofstream out_;
  uint32_t sequence_ = 0;
};

TEST(SessionAudioPeers, TheSoundThreadsPacketsOfASoxTonePlayInTheReferenceDecoder) {
  if (!have_tools())
    GTEST_SKIP() << "opus-tools and sox are not installed";
  platform::sim::TestMachine machine;
  const auto raw = machine.root() / "tone.f32";
  run("sox -n -r 48000 -c 2 -e floating-point -b 32 -L " + raw.string() +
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
    OggOpusFile ogg(file, pre_skip);
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& h = packets[i].header;
      EXPECT_EQ(h.payload_type, 111);
      EXPECT_EQ(h.sequence_number, static_cast<uint16_t>(100 + i));
      const uint32_t elapsed = h.timestamp - first_timestamp;  // modulo 2^32
      EXPECT_EQ(elapsed, 960u * i);
      ogg.packet(packets[i].payload, uint64_t{elapsed} + 960, i + 1 == packets.size());
    }
  }
  const std::string info = run("opusinfo " + file.string());
  EXPECT_THAT(info, testing::Not(testing::HasSubstr("WARNING"))) << info;
  EXPECT_THAT(info, testing::Not(testing::HasSubstr("ERROR"))) << info;
  EXPECT_THAT(info, testing::HasSubstr("Channels: 2")) << info;
  EXPECT_THAT(info,
              testing::HasSubstr("Packet duration:   20.0ms (max),   20.0ms (avg),   20.0ms (min)"))
      << info;

  const auto wav = machine.root() / "tone.wav";
  const std::string decoded =
      run("opusdec --quiet --rate 48000 " + file.string() + " " + wav.string());
  ASSERT_TRUE(std::filesystem::exists(wav)) << decoded;
  const std::string stat = run("sox " + wav.string() + " -n remix 1 stat");
  EXPECT_NEAR(number_after(stat, R"(Rough\s+frequency:\s+([0-9]+))"), 440, 10) << stat;
  EXPECT_NEAR(number_after(stat, R"(Maximum amplitude:\s+([0-9.]+))"), 0.5, 0.06) << stat;
}

}  // namespace
}  // namespace kestrovan::session
