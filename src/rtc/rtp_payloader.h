// Payloader: cuts one media sample (an encoded picture, an audio frame) into the payloads of its
// RTP packets, each at most a given size. The payload formats live with the media that makes the
// samples (VP9 and AV1 with the session's video); packetizers take any of them through this
// interface. Plain state, copied with copy(); one sequence at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrovan::rtc {

class Payloader {
 public:
  virtual ~Payloader() = default;
  // "Av1Payloader", "Vp9Payloader { picture_id: 17 }".
  virtual std::string debug_name() const = 0;
  // The payloads of one sample, each at most `max_size` bytes; an empty list when there is
  // nothing to send. An error for a sample the format cannot carry.
  virtual Result<std::vector<Bytes>, std::string> payload(size_t max_size,
                                                          std::span<const uint8_t> sample) = 0;
  virtual std::unique_ptr<Payloader> copy() const = 0;
};

}  // namespace kestrovan::rtc
