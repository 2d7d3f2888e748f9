// Our VP9 and AV1 encoders' pictures, packetized, judged by real peers: tshark reads the RTP
// headers of a capture (the marker closes each picture and only it, one timestamp per picture,
// payloads of at most 1,200 bytes); GStreamer's VP9 depayloader and decoder play the capture to
// its end; and the AV1 OBUs rebuilt from our payloads decode with aomdec to the same pictures
// (MD5) as the encoder's own stream.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "media/aom_encoder.h"
#include "media/testing/encoder_test_support.h"
#include "media/vp9_encoder.h"
#include "rtc/testing/tshark_test_support.h"
#include "session/media/rtp_video.h"
#include "session/media/testing/rtp_video_test_support.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using media::testing_support::have_program;
using media::testing_support::IvfWriter;
using media::testing_support::moving_picture;
using media::testing_support::run;
using media::testing_support::temp_folder;

constexpr uint32_t kWidth = 640, kHeight = 360;
constexpr int kPictures = 45;
const SteadyTime kT0{std::chrono::seconds(100)};

void require(const std::string& program, const std::string& package) {
  if (have_program(program))
    return;
  if (std::getenv("CI"))
    FAIL() << program << " missing: install " << package;
  GTEST_SKIP() << program << " missing (" << package << ")";
}

struct Encoded {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<rtc::RtpPacket> packets;
  std::vector<std::vector<Bytes>> payloads;  // per picture
};

// Encodes a moving picture (a key frame first and at picture 30) and packetizes each output at
// 30 pictures a second; a high bitrate makes key frames span many packets.
template <class Encode>
Encoded encode_and_packetize(VideoRtpPacketizer packetizer, Encode&& encode) {
  Encoded e;
  for (int i = 0; i < kPictures; ++i) {
    auto out = encode(moving_picture(kWidth, kHeight, static_cast<uint32_t>(i)), i == 0 || i == 30);
    if (out.bytes.empty())
      continue;
    auto packets = video_rtp_packetize(packetizer, out.bytes, kT0 + i * 33333us);
    EXPECT_TRUE(packets.ok()) << (packets.ok() ? "" : packets.error());
    std::vector<Bytes> payloads;
    for (auto& p : *packets) {
      payloads.push_back(p.payload);
      e.packets.push_back(std::move(p));
    }
    e.payloads.push_back(std::move(payloads));
    e.pictures.push_back(std::move(out.bytes));
  }
  return e;
}

// tshark's view of the capture: the marker only on the last packet of each picture, one
// timestamp per picture (rising), consecutive sequence numbers, payloads within 1,200 bytes.
void check_with_tshark(const Encoded& e, uint8_t payload_type) {
  std::vector<Bytes> datagrams;
  for (const auto& p : e.packets)
    datagrams.push_back(p.serialize());
  auto d = rtc::testing::decode(
      datagrams, {"rtp.seq", "rtp.timestamp", "rtp.marker", "rtp.p_type", "udp.length"}, "rtp");
  ASSERT_EQ(d.size(), e.packets.size());
  size_t frame = 1;
  std::set<uint32_t> timestamps;
  std::optional<uint32_t> last_seq;
  for (const auto& picture : e.payloads) {
    std::optional<std::string> ts;
    for (size_t k = 0; k < picture.size(); ++k, ++frame) {
      auto& f = d[static_cast<int>(frame)];
      ASSERT_EQ(f["rtp.p_type"], std::vector<std::string>{std::to_string(payload_type)});
      EXPECT_EQ(f["rtp.marker"], std::vector<std::string>{k + 1 == picture.size() ? "1" : "0"});
      if (!ts)
        ts = f["rtp.timestamp"].at(0);
      EXPECT_EQ(f["rtp.timestamp"].at(0), *ts) << "frame " << frame;
      const uint32_t seq = static_cast<uint32_t>(std::stoul(f["rtp.seq"].at(0)));
      if (last_seq) {
        EXPECT_EQ(seq, (*last_seq + 1) % 65536);
      }
      last_seq = seq;
      // The UDP length less its header and the 12-byte RTP header.
      EXPECT_LE(std::stoul(f["udp.length"].at(0)) - 8 - 12, kMaxVideoPayload);
    }
    EXPECT_TRUE(timestamps.insert(static_cast<uint32_t>(std::stoul(*ts))).second);
  }
}

TEST(RtpVideoPeers, Vp9PicturesReadByTsharkAndDecodedByGstreamerToTheEnd) {
  require("tshark", "tshark");
  require("gst-launch-1.0", "gstreamer1.0-tools, gstreamer1.0-plugins-good and -bad");
  auto encoder = media::open_vp9_encoder(kWidth, kHeight, {.bitrate = 4'000'000});
  VideoRtpPacketizer packetizer(kT0, std::make_unique<Vp9Payloader>(32700), 0x5EED, 1234, 65500,
                                98);
  auto e = encode_and_packetize(packetizer, [&](const media::CapturedFrame& f, bool key) {
    return media::vp9_encode_frame(encoder, f, key, 33333);
  });
  ASSERT_GT(e.pictures.size(), 40u);
  ASSERT_GT(e.payloads[0].size(), 2u) << "the key frame should span several packets";
  check_with_tshark(e, 98);

  const auto dir = temp_folder();
  std::vector<Bytes> datagrams;
  for (const auto& p : e.packets)
    datagrams.push_back(p.serialize());
  rtc::testing::write_file(dir / "vp9.pcap", rtc::testing::pcap_of(datagrams, 1000));
  const std::string pipeline = fmt::format(
      "gst-launch-1.0 -q filesrc location={} ! pcapparse dst-port={} ! "
      "'application/x-rtp,media=video,clock-rate=90000,encoding-name=VP9,payload=98' ! "
      "rtpvp9depay ! vp9dec ! checksumsink sync=false",
      (dir / "vp9.pcap").string(), rtc::testing::kPort);
  const bool played = run(pipeline, dir / "gst.log");
  const auto log = media::testing_support::read_file(dir / "gst.log");
  ASSERT_TRUE(played) << std::string(log.begin(), log.end());
  // checksumsink prints one line per decoded picture.
  const auto lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(static_cast<size_t>(lines), e.pictures.size()) << std::string(log.begin(), log.end());
}

TEST(RtpVideoPeers, Av1ObusRebuiltFromOurPayloadsDecodeLikeTheEncodersOwn) {
  require("tshark", "tshark");
  require("aomdec", "aom-tools");
  auto encoder = media::open_aom_encoder(kWidth, kHeight, 4'000'000, 2);
  VideoRtpPacketizer packetizer(kT0, std::make_unique<Av1Payloader>(), 0xA1A1, 99, 0, 45);
  auto e = encode_and_packetize(packetizer, [&](const media::CapturedFrame& f, bool key) {
    return media::aom_encode_frame(encoder, f, key, 33333);
  });
  ASSERT_GT(e.pictures.size(), 40u);
  ASSERT_GT(e.payloads[0].size(), 2u);
  check_with_tshark(e, 45);

  const auto dir = temp_folder();
  {
    IvfWriter own(dir / "own.ivf", "AV01", kWidth, kHeight);
    IvfWriter rebuilt(dir / "rebuilt.ivf", "AV01", kWidth, kHeight);
    for (size_t i = 0; i < e.pictures.size(); ++i) {
      own.write(e.pictures[i]);
      auto unit = testing::av1_depacketize(e.payloads[i]);
      ASSERT_TRUE(unit.has_value()) << "picture " << i;
      rebuilt.write(*unit);
    }
  }
  // aomdec prints the MD5 of every decoded picture together, then the file's name.
  auto md5_of = [&](const std::string& name) {
    const auto log = dir / (name + ".md5");
    EXPECT_TRUE(run(fmt::format("aomdec --md5 {}/{}.ivf", dir.string(), name), log)) << name;
    const auto text = media::testing_support::read_file(log);
    const std::string line(text.begin(), text.end());
    return line.substr(0, line.find_first_of(" \n"));
  };
  const std::string own = md5_of("own");
  EXPECT_EQ(own.size(), 32u) << own;
  EXPECT_NE(own, "d41d8cd98f00b204e9800998ecf8427e");  // the MD5 of nothing
  EXPECT_EQ(md5_of("rebuilt"), own);
}

}  // namespace
}  // namespace kestrovan::session
