// The hardware AV1 encoder as the selection and the capture-encode thread see it. On Windows it
// is a Media Foundation transform; this build has no such encoder, so opening always fails and
// the selection falls back to libaom.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/encoder.h"
#include "media/pipeline.h"

namespace kestrovan::media {

class MfAv1Encoder {
 public:
  virtual ~MfAv1Encoder() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // One picture in, at most one temporal unit out. Throws Error; the caller then falls back to
  // libaom for good.
  virtual EncoderOutput encode(const CapturedFrame& frame, bool keyframe, uint64_t duration_us) = 0;
  // The mean-bitrate codec value; a refusal is only logged.
  virtual void set_bitrate(uint32_t bitrate) = 0;
};

// Opens the hardware AV1 encoder for a size and bitrate. Throws Error: "frame size must be even",
// "no hardware AV1 encoder MFT" (always, on this build).
std::unique_ptr<MfAv1Encoder> av1_mf_open(uint32_t width, uint32_t height, uint32_t bitrate);

}  // namespace kestrovan::media
