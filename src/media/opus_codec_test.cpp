#include "media/opus_codec.h"

#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/audio_encode_step.h"
#include "media/audio_format.h"
#include "platform/sim/testing/audio_testing.h"

namespace kestrovan::media {
namespace {

std::vector<float> tone(size_t samples_per_channel,
                        double hz,
                        double amplitude,
                        size_t offset = 0) {
  std::vector<float> out;
  for (size_t i = 0; i < samples_per_channel; ++i) {
    auto v = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * hz * double(i + offset) / kAudioRate));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

std::vector<float> left(const std::vector<float>& interleaved) {
  std::vector<float> out;
  for (size_t i = 0; i < interleaved.size(); i += 2)
    out.push_back(interleaved[i]);
  return out;
}

// Packets of other durations, as a viewer's encoder may make them.
Bytes encode_with_libopus(int samples_per_channel, double hz) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48'000, 2, OPUS_APPLICATION_VOIP, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<float> pcm = tone(static_cast<size_t>(samples_per_channel), hz, 0.3);
  std::vector<unsigned char> out(4'000);
  int n = opus_encode_float(enc, pcm.data(), samples_per_channel, out.data(),
                            static_cast<opus_int32>(out.size()));
  opus_encoder_destroy(enc);
  EXPECT_GT(n, 0);
  const auto* b = reinterpret_cast<const std::byte*>(out.data());
  return Bytes(b, b + n);
}

TEST(OpusCodec, ToneSurvivesEncodeAndDecode) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder.ok());
  auto decoder = OpusFrameDecoder::create();
  ASSERT_TRUE(decoder.ok());
  std::vector<float> decoded;
  for (size_t frame = 0; frame < 25; ++frame) {
    auto pcm = tone(kSamplesPerChannel, 1000, 0.5, frame * kSamplesPerChannel);
    auto packet = opus_encode_frame(*encoder, pcm);
    ASSERT_TRUE(packet.ok()) << packet.error().joined();
    EXPECT_LE(packet->size(), kOpusMaxPacket);
    auto samples = opus_decode_frame(*decoder, *packet);
    ASSERT_TRUE(samples.ok()) << samples.error().joined();
    ASSERT_EQ(samples->size(), kFrameValues);
    decoded.insert(decoded.end(), samples->begin(), samples->end());
  }
  auto l = left(decoded);
  std::span<const float> settled(l.data() + 4'800, l.size() - 4'800);
  EXPECT_NEAR(platform::sim::tone_level(settled, kAudioRate, 1000), 0.5, 0.05);
  EXPECT_LT(platform::sim::tone_level(settled, kAudioRate, 1500), 0.02);
}

TEST(OpusCodec, DecodesPacketsOfEveryDurationUpTo60Milliseconds) {
  auto decoder = OpusFrameDecoder::create();
  ASSERT_TRUE(decoder.ok());
  for (int samples : {480, 960, 1'920, 2'880}) {  // 10, 20, 40 and 60 ms
    auto got = opus_decode_frame(*decoder, encode_with_libopus(samples, 440));
    ASSERT_TRUE(got.ok()) << samples << ": " << got.error().joined();
    EXPECT_EQ(got->size(), static_cast<size_t>(samples) * 2);
  }
}

TEST(OpusCodec, DamagedPacketFailsAndTheNextDecodes) {
  auto decoder = OpusFrameDecoder::create();
  ASSERT_TRUE(decoder.ok());
  // TOC code 3 (arbitrary frame count) with a frame count byte of 0 is invalid (RFC 6716 3.2.5).
  const Bytes damaged = {std::byte{0x03}, std::byte{0x00}};
  auto bad = opus_decode_frame(*decoder, damaged);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().joined(), testing::StartsWith("decoding Opus: "));
  EXPECT_THAT(bad.error().joined(), testing::HasSubstr(opus_strerror(OPUS_INVALID_PACKET)));
  auto good = opus_decode_frame(*decoder, encode_with_libopus(960, 440));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->size(), kFrameValues);
}

TEST(OpusCodec, EmptyPacketConcealsOneFrame) {
  auto decoder = OpusFrameDecoder::create();
  ASSERT_TRUE(decoder.ok());
  auto got = opus_decode_frame(*decoder, Bytes{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kFrameValues);
}

TEST(AudioEncodeStep, SilenceSendsNothingButTheTimestampMovesOn) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder.ok());
  AudioEncodeStep step(std::move(*encoder), 1'000);

  std::vector<float> quiet(kFrameValues, 0.5f / 32'768);  // below 2^-15 everywhere
  quiet[7] = -0.99f / 32'768;
  auto first = step.push(quiet);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());

  std::vector<float> audible = quiet;
  audible[100] = 1.0f / 32'768;  // exactly 2^-15 is not silence
  auto second = step.push(audible);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->rtp_timestamp, 1'000u + 960);
  EXPECT_FALSE((*second)->payload.empty());
  EXPECT_EQ(step.next_timestamp(), 1'000u + 2 * 960);
}

TEST(AudioEncodeStep, RefusesFramesOfAnotherLength) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder.ok());
  AudioEncodeStep step(std::move(*encoder), 0);
  auto got = step.push(std::vector<float>(1'919, 0.5f));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().joined(), "expected 1920 samples, got 1919");
  EXPECT_EQ(step.next_timestamp(), 0u);
}

TEST(AudioEncodeStep, TimestampWrapsAround) {
  auto encoder = OpusFrameEncoder::create();
  ASSERT_TRUE(encoder.ok());
  AudioEncodeStep step(std::move(*encoder), 0xFFFF'FF00u);
  ASSERT_TRUE(step.push(std::vector<float>(kFrameValues, 0.0f)).ok());
  EXPECT_EQ(step.next_timestamp(), 0xFFFF'FF00u + 960u);  // modulo 2^32
}

}  // namespace
}  // namespace kestrovan::media
