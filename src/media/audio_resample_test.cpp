#include "media/audio_resample.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovan::media {
namespace {

using platform::WaveFormat;
using platform::WaveSubFormat;

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

constexpr DeviceFormat kStereoFloat48{.channels = 2, .rate = 48'000, .is_float = true};

TEST(LoopbackResampler, AtTheSameRateEveryPairIsTheSourceFrameOneFrameLate) {
  LoopbackResampler r;
  std::vector<float> out;
  r.append(bytes_of<float>({0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}), 3, kStereoFloat48, out);
  EXPECT_THAT(out, testing::ElementsAre(0.0f, 0.0f, 0.1f, -0.1f, 0.2f, -0.2f));
  out.clear();
  r.append(bytes_of<float>({0.4f, -0.4f}), 1, kStereoFloat48, out);
  // The first pair of a packet is the last frame of the previous one.
  EXPECT_THAT(out, testing::ElementsAre(0.3f, -0.3f));
}

TEST(LoopbackResampler, At44100HzEach441FramePacketYields480Pairs) {
  const DeviceFormat f{.channels = 2, .rate = 44'100, .is_float = true};
  LoopbackResampler r;
  std::vector<float> ramp;
  for (int i = 0; i < 441; ++i) {
    ramp.push_back(static_cast<float>(i) / 441);
    ramp.push_back(-static_cast<float>(i) / 441);
  }
  std::vector<float> out;
  for (int packet = 0; packet < 10; ++packet) {
    out.clear();
    r.append(bytes_of(ramp), 441, f, out);
    ASSERT_EQ(out.size(), 960u) << "packet " << packet;
  }
  // Inside a packet the output interpolates: pair 2 sits at source position 2 × 0.91875.
  EXPECT_NEAR(out[4], (2 * 0.91875 - 1) / 441, 1e-6);
  EXPECT_FLOAT_EQ(out[5], -out[4]);
}

TEST(LoopbackResampler, MonoSixteenBitFeedsBothChannelsDividedBy32768) {
  const DeviceFormat f{.channels = 1, .rate = 48'000, .is_float = false};
  LoopbackResampler r;
  std::vector<float> out;
  r.append(bytes_of<int16_t>({16'384, -32'768, 0}), 3, f, out);
  EXPECT_THAT(out, testing::ElementsAre(0.0f, 0.0f, 0.5f, 0.5f, -1.0f, -1.0f));
}

TEST(LoopbackResampler, SixChannelsUseOnlyTheFirstTwo) {
  const DeviceFormat f{.channels = 6, .rate = 48'000, .is_float = true};
  LoopbackResampler r;
  std::vector<float> out;
  r.append(bytes_of<float>({0.1f, 0.2f, 9, 9, 9, 9, 0.3f, 0.4f, 9, 9, 9, 9}), 2, f, out);
  EXPECT_THAT(out, testing::ElementsAre(0.0f, 0.0f, 0.1f, 0.2f));
}

TEST(LoopbackResampler, ShortPacketBytesReadAsZero) {
  LoopbackResampler r;
  std::vector<float> out;
  r.append(bytes_of<float>({0.5f, 0.5f}), 3, kStereoFloat48, out);  // claims 3 frames, holds 1
  EXPECT_THAT(out, testing::ElementsAre(0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f));
}

TEST(LoopbackResampler, SilentPacketAppendsRoundedZeroPairsAndForgetsTheLastFrame) {
  std::vector<float> out;
  LoopbackResampler at_44100;
  at_44100.append_silence(441, 44'100, out);
  EXPECT_EQ(out.size(), 960u);
  EXPECT_THAT(out, testing::Each(0.0f));

  LoopbackResampler r;
  r.append(bytes_of<float>({0.7f, 0.7f}), 1, kStereoFloat48, out);
  r.append_silence(480, 48'000, out);
  out.clear();
  r.append(bytes_of<float>({0.2f, 0.2f}), 1, kStereoFloat48, out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0.0f);  // interpolates from 0, not from the 0.7 before the silence
}

TEST(DeviceFormatRule, ClassifiesMixFormats) {
  struct Case {
    WaveFormat format;
    std::string error;  // empty: accepted
    bool is_float = false;
  };
  const Case cases[] = {
      {{.tag = 3, .channels = 2, .rate = 48'000, .bits = 32}, "", true},
      {{.tag = 1, .channels = 2, .rate = 44'100, .bits = 16}, "", false},
      {{.tag = 0xFFFE, .sub_format = WaveSubFormat::IeeeFloat, .channels = 8, .bits = 32},
       "",
       true},
      {{.tag = 0xFFFE, .sub_format = WaveSubFormat::Pcm, .channels = 2, .bits = 16}, "", false},
      {{.tag = 1, .channels = 2, .bits = 24}, "unsupported audio format: 24 bits, tag 1"},
      {{.tag = 0xFFFE, .sub_format = WaveSubFormat::Pcm, .bits = 24},
       "unsupported audio format: 24 bits, tag 1"},
      {{.tag = 0xFFFE, .sub_format = WaveSubFormat::Other, .bits = 32},
       "unsupported audio format: 32 bits, tag 1"},
      // Read as 32-bit floats, 64-bit samples would be garbage.
      {{.tag = 3, .channels = 2, .bits = 64}, "unsupported audio format: 64 bits, tag 3"},
      {{.tag = 3, .channels = 0, .bits = 32}, "the audio endpoint reports no channels"},
      {{.tag = 3, .channels = 2, .rate = 0, .bits = 32},
       "the audio endpoint reports a rate of 0 Hz"},
  };
  for (const Case& c : cases) {
    auto got = read_device_format(c.format);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().joined();
      EXPECT_EQ(got->is_float, c.is_float);
      EXPECT_EQ(got->channels, c.format.channels);
    } else {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().joined(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrovan::media
