// Opus at 48 kHz stereo: one 20 ms frame of float samples into one packet, one packet back into
// float samples. The session owns one encoder (its audio thread) and one decoder (the task that
// receives the viewer's microphone); neither is shared.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

struct OpusEncoder;
struct OpusDecoder;

namespace kestrovan::media {

// OPUS_APPLICATION_AUDIO.
inline constexpr int kOpusApplicationAudio = 2049;
// The bit rate of the PC's sound.
inline constexpr int kOpusBitrate = 64'000;
// Room for one encoded packet.
inline constexpr size_t kOpusMaxPacket = 1'500;
// The longest packet Opus has is 120 ms (RFC 6716 section 3.2.5): 5,760 samples per channel.
inline constexpr size_t kOpusMaxSamplesPerChannel = 5'760;

class OpusFrameEncoder {
 public:
  // Fails with "creating the Opus encoder: {error}".
  static Result<OpusFrameEncoder, Error> create(int bitrate = kOpusBitrate);
  OpusFrameEncoder(OpusFrameEncoder&&) noexcept;
  OpusFrameEncoder& operator=(OpusFrameEncoder&&) noexcept;
  ~OpusFrameEncoder();

  // Samples the decoder must drop at the start of the stream (the encoder's look-ahead).
  int lookahead() const;

 private:
  friend Result<Bytes, Error> opus_encode_frame(OpusFrameEncoder&, std::span<const float>);
  OpusFrameEncoder() = default;
  struct Free {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Free> state_;
  std::vector<unsigned char> buffer_;  // kOpusMaxPacket bytes, reused for every frame
};

class OpusFrameDecoder {
 public:
  // Fails with "creating the Opus decoder: {error}".
  static Result<OpusFrameDecoder, Error> create();
  OpusFrameDecoder(OpusFrameDecoder&&) noexcept;
  OpusFrameDecoder& operator=(OpusFrameDecoder&&) noexcept;
  ~OpusFrameDecoder();

 private:
  friend Result<std::vector<float>, Error> opus_decode_frame(OpusFrameDecoder&, ByteSpan);
  OpusFrameDecoder() = default;
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusDecoder, Free> state_;
  // Room for the longest packet (120 ms), so packets of 40 and 60 ms from the viewer decode too.
  std::vector<float> buffer_;
};

// Encodes one frame of kFrameValues interleaved values (the caller checks the count) into a new
// packet. Fails with "encoding Opus: {error}"; the encoder stays usable.
Result<Bytes, Error> opus_encode_frame(OpusFrameEncoder& encoder, std::span<const float> samples);

// Decodes one packet into 2 × n interleaved values, n the samples per channel it held (up to
// 5,760); an empty packet conceals 20 ms of loss. Fails with "decoding Opus: {error}"; the
// decoder stays usable.
Result<std::vector<float>, Error> opus_decode_frame(OpusFrameDecoder& decoder, ByteSpan packet);

}  // namespace kestrovan::media
