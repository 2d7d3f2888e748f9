// The viewer's microphone packets are outside input: any bytes must decode or fail cleanly, and
// the decoder must stay usable afterwards.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "media/audio_format.h"
#include "media/opus_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan;
  static auto decoder = media::OpusFrameDecoder::create();
  CHECK(decoder.ok());
  auto samples =
      media::opus_decode_frame(*decoder, ByteSpan(reinterpret_cast<const std::byte*>(data), size));
  if (samples.ok()) {
    CHECK(samples->size() % media::kAudioChannels == 0);
    CHECK(samples->size() <= media::kOpusMaxSamplesPerChannel * media::kAudioChannels);
  }
  return 0;
}
