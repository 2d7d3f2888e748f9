#include "media/opus_codec.h"

#include <opus/opus.h>

#include "media/audio_format.h"

namespace kestrovan::media {

void OpusFrameEncoder::Free::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}
void OpusFrameDecoder::Free::operator()(OpusDecoder* d) const {
  opus_decoder_destroy(d);
}

OpusFrameEncoder::OpusFrameEncoder(OpusFrameEncoder&&) noexcept = default;
OpusFrameEncoder& OpusFrameEncoder::operator=(OpusFrameEncoder&&) noexcept = default;
OpusFrameEncoder::~OpusFrameEncoder() = default;
OpusFrameDecoder::OpusFrameDecoder(OpusFrameDecoder&&) noexcept = default;
OpusFrameDecoder& OpusFrameDecoder::operator=(OpusFrameDecoder&&) noexcept = default;
OpusFrameDecoder::~OpusFrameDecoder() = default;

Result<OpusFrameEncoder, Error> OpusFrameEncoder::create(int bitrate) {
  int err = OPUS_OK;
  OpusEncoder* state = opus_encoder_create(static_cast<opus_int32>(kAudioRate), kAudioChannels,
                                           kOpusApplicationAudio, &err);
  if (err != OPUS_OK || !state) {
    return Err{Error::format("creating the Opus encoder: {}", opus_strerror(err))};
  }
  OpusFrameEncoder encoder;
  encoder.state_.reset(state);
  err = opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate));
  if (err != OPUS_OK)
    return Err{Error::format("creating the Opus encoder: {}", opus_strerror(err))};
  encoder.buffer_.resize(kOpusMaxPacket);
  return encoder;
}

int OpusFrameEncoder::lookahead() const {
  opus_int32 samples = 0;
  opus_encoder_ctl(state_.get(), OPUS_GET_LOOKAHEAD(&samples));
  return samples;
}

Result<OpusFrameDecoder, Error> OpusFrameDecoder::create() {
  int err = OPUS_OK;
  OpusDecoder* state =
      opus_decoder_create(static_cast<opus_int32>(kAudioRate), kAudioChannels, &err);
  if (err != OPUS_OK || !state) {
    return Err{Error::format("creating the Opus decoder: {}", opus_strerror(err))};
  }
  OpusFrameDecoder decoder;
  decoder.state_.reset(state);
  decoder.buffer_.resize(kOpusMaxSamplesPerChannel * kAudioChannels);
  return decoder;
}

Result<Bytes, Error> opus_encode_frame(OpusFrameEncoder& encoder, std::span<const float> samples) {
  // The codec reads frame size × channels values; a short span would be read past its end.
  if (samples.size() < kFrameValues) {
    return Err{Error::format("encoding Opus: {}", opus_strerror(OPUS_BAD_ARG))};
  }
  const opus_int32 length =
      opus_encode_float(encoder.state_.get(), samples.data(), static_cast<int>(kSamplesPerChannel),
                        encoder.buffer_.data(), static_cast<opus_int32>(encoder.buffer_.size()));
  if (length < 0)
    return Err{Error::format("encoding Opus: {}", opus_strerror(length))};
  const auto* begin = reinterpret_cast<const std::byte*>(encoder.buffer_.data());
  return Bytes(begin, begin + length);
}

Result<std::vector<float>, Error> opus_decode_frame(OpusFrameDecoder& decoder, ByteSpan packet) {
  // Loss concealment (an empty packet) makes as many samples as it is asked for: one frame.
  const int frame_size = packet.empty() ? static_cast<int>(kSamplesPerChannel)
                                        : static_cast<int>(kOpusMaxSamplesPerChannel);
  const int samples = opus_decode_float(
      decoder.state_.get(),
      packet.empty() ? nullptr : reinterpret_cast<const unsigned char*>(packet.data()),
      static_cast<opus_int32>(packet.size()), decoder.buffer_.data(), frame_size, 0);
  if (samples < 0)
    return Err{Error::format("decoding Opus: {}", opus_strerror(samples))};
  return std::vector<float>(
      decoder.buffer_.begin(),
      decoder.buffer_.begin() + static_cast<ptrdiff_t>(samples) * kAudioChannels);
}

}  // namespace kestrovan::media
