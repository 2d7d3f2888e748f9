// The session's video hot path after the encoder: one encoded 1920x1080 picture (VP9 or AV1, key
// or inter, from our encoders) packetized into RTP packets of at most 1,200 payload bytes,
// serialized and SRTP-protected, with AES-128-GCM or AES-CM-128 with HMAC-SHA1-80. Reports the
// picture's size and packet count beside the time per picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "media/aom_encoder.h"
#include "media/pipeline.h"
#include "media/vp9_encoder.h"
#include "rtc/dtls_transport.h"
#include "rtc/srtp_session.h"
#include "session/media/media_caps.h"
#include "session/media/rtp_video.h"

namespace kestrovan::session {
namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kBitrate = 4'000'000;  // the session's ceiling

// A desktop-like picture: flat areas, a gradient, text-like detail that moves with `n`.
media::CapturedFrame picture(uint32_t n) {
  media::CapturedFrame f;
  f.width = kWidth;
  f.height = kHeight;
  f.pixels.resize(size_t{kWidth} * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &f.pixels[(size_t{y} * kWidth + x) * 4];
      uint8_t v = static_cast<uint8_t>(x / 8 + y / 8);
      if (y % 24 < 14 && x % 640 < 560) {
        const uint32_t h = ((x + n * 9) * 2654435761u) ^ (y * 40503u);
        v = (h >> 28) > 9 ? 250 : 20;
      }
      p[0] = v;
      p[1] = static_cast<uint8_t>(v + y / 16);
      p[2] = static_cast<uint8_t>(v + x / 16);
      p[3] = 255;
    }
  }
  return f;
}

enum Codec { kVp9 = 0, kAv1 = 1 };

// Picture 0 (key) and picture 1 (inter) of each codec, encoded once.
const std::vector<uint8_t>& encoded(Codec codec, bool key) {
  static std::map<std::pair<int, bool>, std::vector<uint8_t>> pictures;
  auto found = pictures.find({codec, key});
  if (found != pictures.end())
    return found->second;
  const auto first = picture(0);
  const auto second = picture(1);
  if (codec == kVp9) {
    auto e = media::open_vp9_encoder(kWidth, kHeight, {.bitrate = kBitrate});
    pictures[{codec, true}] = media::vp9_encode_frame(e, first, true, 33'333).bytes;
    pictures[{codec, false}] = media::vp9_encode_frame(e, second, false, 33'333).bytes;
  } else {
    auto e = media::open_aom_encoder(kWidth, kHeight, kBitrate, 1);
    pictures[{codec, true}] = media::aom_encode_frame(e, first, true, 33'333).bytes;
    pictures[{codec, false}] = media::aom_encode_frame(e, second, false, 33'333).bytes;
  }
  return pictures[{codec, key}];
}

// range(0): codec; range(1): 1 key, 0 inter; range(2): the SRTP profile's number.
void BM_PacketizeAndProtect(benchmark::State& state) {
  const auto codec = static_cast<Codec>(state.range(0));
  const bool key = state.range(1) != 0;
  const auto profile = static_cast<rtc::SrtpProfile>(state.range(2));
  const auto& bytes = encoded(codec, key);
  if (bytes.empty()) {
    state.SkipWithError("the encoder gave no picture");
    return;
  }
  const Bytes key_salt(rtc::srtp_master_key_size(profile) + rtc::srtp_master_salt_size(profile),
                       std::byte{7});
  auto srtp = rtc::SrtpSession::create(profile, key_salt, key_salt);
  if (!srtp.ok()) {
    state.SkipWithError("no SRTP session");
    return;
  }
  std::unique_ptr<Payloader> payloader;
  if (codec == kAv1)
    payloader = std::make_unique<Av1Payloader>();
  else
    payloader = std::make_unique<Vp9Payloader>(1);
  VideoRtpPacketizer packetizer(std::chrono::steady_clock::now(), std::move(payloader), 0x1234,
                                0, 0, codec == kAv1 ? kAv1PayloadType : kVp9PayloadType);
  size_t packets = 0;
  for (auto _ : state) {
    auto rtp = video_rtp_packetize(packetizer, bytes, std::chrono::steady_clock::now());
    if (!rtp.ok()) {
      state.SkipWithError("packetizing failed");
      break;
    }
    packets = rtp.value().size();
    for (const auto& p : rtp.value()) {
      Bytes wire = p.serialize();
      if (!srtp.value()->protect_rtp(wire).ok()) {
        state.SkipWithError("protecting failed");
        return;
      }
      benchmark::DoNotOptimize(wire.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["picture_bytes"] = static_cast<double>(bytes.size());
  state.counters["packets"] = static_cast<double>(packets);
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"av1", "key", "profile"});
  for (int codec : {kVp9, kAv1})
    for (int key : {1, 0})
      for (auto profile : {rtc::SrtpProfile::AeadAes128Gcm, rtc::SrtpProfile::Aes128CmSha1_80})
        b->Args({codec, key, static_cast<int64_t>(profile)});
}
BENCHMARK(BM_PacketizeAndProtect)->Apply(cases)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrovan::session
