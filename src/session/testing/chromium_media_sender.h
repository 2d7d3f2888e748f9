// The media a session sends, made for the tests that meet the real browser: a moving 640x360 test
// picture at 30 pictures/s through the VP9 or AV1 encoder, packetized as the session does and
// written on the "app-video" track; a 440 Hz tone in 20 ms Opus frames (payload type 111) on the
// "app-audio" track. A picture-loss indication or a full intra request read from the video track
// makes the next picture a key picture. Each stream runs on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media/aom_encoder.h"
#include "media/audio_format.h"
#include "media/opus_codec.h"
#include "media/vp9_encoder.h"
#include "session/media/media_caps.h"
#include "session/media/rtp_video.h"
#include "webrtc/media/local_track.h"
#include "webrtc/testing/peer_connection_test_support.h"

namespace kestrovan::webrtc::testing {

inline constexpr uint32_t kTestWidth = 640;
inline constexpr uint32_t kTestHeight = 360;
inline constexpr auto kPictureInterval = std::chrono::microseconds(33'333);
inline constexpr uint32_t kVideoSsrc = 0x4b564944;
inline constexpr uint32_t kAudioSsrc = 0x4b415544;

// The test sequence (B, G, R, A): a window that slides over a wider pattern (a gradient and a
// band of fine detail), with a bright square crossing it every 4 s, so that every picture
// differs from the one before and the encoder has something to spend its bits on. Pictures are
// cut from the pattern made once, so that a slow (sanitized) build keeps up with 30 a second.
class TestPictures {
 public:
  TestPictures() : pattern_(size_t{kPatternWidth} * kTestHeight * 4) {
    for (uint32_t y = 0; y < kTestHeight; ++y) {
      for (uint32_t x = 0; x < kPatternWidth; ++x) {
        uint8_t* p = &pattern_[(size_t{y} * kPatternWidth + x) * 4];
        uint8_t b = static_cast<uint8_t>(x);
        uint8_t g = static_cast<uint8_t>(y + x / 3);
        uint8_t r = static_cast<uint8_t>(x ^ y);
        if (y >= 260 && y < 320) {
          const uint32_t h = (x * 2654435761u) ^ (y * 40503u);
          b = g = r = static_cast<uint8_t>(h >> 24);
        }
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
      }
    }
  }

  media::CapturedFrame picture(uint32_t n) const {
    media::CapturedFrame f;
    f.width = kTestWidth;
    f.height = kTestHeight;
    f.pixels.resize(size_t{kTestWidth} * kTestHeight * 4);
    const uint32_t offset = (n * 4) % (kPatternWidth - kTestWidth);
    const uint32_t square_x = (n * 5) % (kTestWidth - 80);
    for (uint32_t y = 0; y < kTestHeight; ++y) {
      uint8_t* row = &f.pixels[size_t{y} * kTestWidth * 4];
      std::memcpy(row, &pattern_[(size_t{y} * kPatternWidth + offset) * 4], size_t{kTestWidth} * 4);
      if (y >= 140 && y < 220)
        std::memset(row + size_t{square_x} * 4, 240, 80 * 4);
    }
    return f;
  }

 private:
  static constexpr uint32_t kPatternWidth = 2 * kTestWidth;
  std::vector<uint8_t> pattern_;
};

// One 20 ms frame of a 440 Hz tone, both channels, starting at sample `first`.
inline std::vector<float> tone_frame(uint64_t first) {
  std::vector<float> v(media::kFrameValues);
  for (size_t i = 0; i < media::kSamplesPerChannel; ++i) {
    const double t = static_cast<double>(first + i) / 48'000.0;
    const float s = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
    v[2 * i] = s;
    v[2 * i + 1] = s;
  }
  return v;
}

inline TrackDescription track_of(const session::LocalTrackDescription& d) {
  TrackDescription t;
  t.stream_id = d.stream_id;
  t.track_id = d.track_id;
  t.label = d.label;
  t.kind = d.kind;
  for (const auto& e : d.encodings) {
    TrackCoding c;
    c.ssrc = e.ssrc;
    c.codec = RTCRtpCodecCapability::of(e.codec);
    c.payload_type = e.codec.payload_type;
    t.codings.push_back(std::move(c));
  }
  return t;
}

class MediaSender {
 public:
  MediaSender(TaskScheduler& scheduler,
              bool av1,
              std::shared_ptr<LocalRtpTrack> video,
              std::shared_ptr<LocalRtpTrack> audio)
      : scheduler_(scheduler), av1_(av1), video_(std::move(video)), audio_(std::move(audio)) {}

  ~MediaSender() { stop(); }

  void start(uint32_t bitrate) {
    bitrate_ = bitrate;
    video_thread_ = std::thread([this] { send_video(); });
    audio_thread_ = std::thread([this] { send_audio(); });
    rtcp_thread_ = std::thread([this] { read_feedback(); });
  }

  // Ends the two sending threads; the feedback reader ends when the track's queue closes.
  void stop() {
    stopping_ = true;
    if (video_thread_.joinable())
      video_thread_.join();
    if (audio_thread_.joinable())
      audio_thread_.join();
  }
  void join_feedback() {
    if (rtcp_thread_.joinable())
      rtcp_thread_.join();
  }

  void set_bitrate(uint32_t bitrate) { bitrate_ = bitrate; }

  // A gap between two pictures this long is one the browser counts as a freeze.
  static constexpr auto kStall = std::chrono::milliseconds(150);

  std::atomic<uint64_t> pictures{0};
  // Pictures that left more than kStall after the one before: this machine held the sender up.
  std::atomic<uint64_t> stalls{0};
  std::atomic<uint64_t> key_requests{0};
  std::atomic<uint64_t> audio_frames{0};
  std::atomic<uint64_t> write_failures{0};
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void fail(std::string text) {
    std::lock_guard lock(mutex_);
    if (error_.empty())
      error_ = std::move(text);
  }

  bool write_all(std::shared_ptr<LocalRtpTrack> track, std::vector<rtc::RtpPacket> packets) {
    return run(scheduler_, [track, packets = std::move(packets)]() mutable -> Future<bool> {
      for (auto& p : packets)
        if (!(co_await track->write_rtp(std::move(p))).ok())
          co_return false;
      co_return true;
    });
  }

  void send_video() {
    try {
      std::optional<media::Vp9Encoder> vp9;
      std::optional<media::AomEncoder> aom;
      uint32_t applied = bitrate_;
      if (av1_)
        aom.emplace(media::open_aom_encoder(kTestWidth, kTestHeight, applied, 1));
      else
        vp9.emplace(media::open_vp9_encoder(kTestWidth, kTestHeight, {.bitrate = applied}));
      std::unique_ptr<rtc::Payloader> payloader;
      if (av1_)
        payloader = std::make_unique<session::Av1Payloader>();
      else
        payloader = std::make_unique<session::Vp9Payloader>(0x1234);
      session::VideoRtpPacketizer packetizer(
          std::chrono::steady_clock::now(), std::move(payloader), kVideoSsrc, 0x2f00'0000, 0xfff0,
          av1_ ? session::kAv1PayloadType : session::kVp9PayloadType);
      const TestPictures sequence;
      std::optional<std::chrono::steady_clock::time_point> last_written;
      auto next = std::chrono::steady_clock::now();
      for (uint32_t n = 0; !stopping_; ++n) {
        std::this_thread::sleep_until(next);
        next += kPictureInterval;
        const auto capture = std::chrono::steady_clock::now();
        if (const uint32_t wanted = bitrate_; wanted != applied) {
          applied = wanted;
          if (av1_)
            media::aom_set_bitrate(*aom, applied);
          else
            media::vp9_set_bitrate(*vp9, applied);
        }
        const bool key = n == 0 || key_wanted_.exchange(false);
        const auto picture = sequence.picture(n);
        const auto out = av1_ ? media::aom_encode_frame(*aom, picture, key, 33'333)
                              : media::vp9_encode_frame(*vp9, picture, key, 33'333);
        if (out.bytes.empty())
          continue;
        auto packets = session::video_rtp_packetize(packetizer, out.bytes, capture);
        if (!packets.ok()) {
          fail("packetizing: " + packets.error());
          return;
        }
        if (!write_all(video_, std::move(packets.value()))) {
          ++write_failures;
          continue;
        }
        ++pictures;
        const auto written = std::chrono::steady_clock::now();
        if (last_written && written - *last_written > kStall)
          ++stalls;
        last_written = written;
      }
    } catch (const std::exception& e) {
      fail(std::string("the video sender stopped: ") + e.what());
    }
  }

  void send_audio() {
    auto encoder = media::OpusFrameEncoder::create();
    if (!encoder.ok()) {
      fail(encoder.error().what());
      return;
    }
    uint16_t sequence = 4321;
    uint32_t timestamp = 0x10000;
    uint64_t sample = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(20);
      const auto samples = tone_frame(sample);
      auto encoded = media::opus_encode_frame(encoder.value(), samples);
      if (!encoded.ok()) {
        fail(encoded.error().what());
        return;
      }
      rtc::RtpPacket p;
      p.header.ssrc = kAudioSsrc;
      p.header.payload_type = session::kOpusPayloadType;
      p.header.sequence_number = sequence++;
      p.header.timestamp = timestamp;
      p.header.marker = sample == 0;
      p.payload = std::move(encoded.value());
      timestamp += static_cast<uint32_t>(media::kSamplesPerChannel);
      sample += media::kSamplesPerChannel;
      std::vector<rtc::RtpPacket> one;
      one.push_back(std::move(p));
      if (!write_all(audio_, std::move(one)))
        ++write_failures;
      else
        ++audio_frames;
    }
  }

  void read_feedback() {
    while (auto batch = run(scheduler_, [track = video_] { return track->read_rtcp(); })) {
      for (const auto& packet : *batch) {
        if (std::holds_alternative<rtc::PictureLossIndication>(packet) ||
            std::holds_alternative<rtc::FullIntraRequest>(packet)) {
          key_wanted_ = true;
          ++key_requests;
        }
      }
    }
  }

  TaskScheduler& scheduler_;
  const bool av1_;
  std::shared_ptr<LocalRtpTrack> video_;
  std::shared_ptr<LocalRtpTrack> audio_;
  std::atomic<uint32_t> bitrate_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> key_wanted_{false};
  std::mutex mutex_;
  std::string error_;
  std::thread video_thread_;
  std::thread audio_thread_;
  std::thread rtcp_thread_;
};

}  // namespace kestrovan::webrtc::testing
