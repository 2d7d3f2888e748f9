// Unwrapping of 16-bit RTP and transport-wide sequence numbers into a 64-bit count, so that
// windows and differences work across the wrap at 65,535. Each number is taken as the nearest one
// to the number before it (a step of at most 32,767 in either direction).
#pragma once

#include <cstdint>
#include <optional>

namespace kestrovan::webrtc {

class SequenceUnwrapper {
 public:
  // The unwrapped value of `seq`; the first number unwraps to itself (0 .. 65,535), so the
  // unwrapped values of a stream stay positive for any realistic session.
  int64_t unwrap(uint16_t seq) {
    if (!last_) {
      last_ = seq;
      return *last_;
    }
    const auto step =
        static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(*last_)));
    *last_ += step;
    return *last_;
  }
  // Unwraps without moving the reference (for looking up numbers a peer names).
  int64_t peek(uint16_t seq) const {
    if (!last_)
      return seq;
    const auto step =
        static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(*last_)));
    return *last_ + step;
  }
  bool started() const { return last_.has_value(); }

 private:
  std::optional<int64_t> last_;
};

}  // namespace kestrovan::webrtc
