// RFC 4571 framing of datagrams on a TCP stream, as ICE-TCP (RFC 6544) uses it:
//
//    0                   1                   2                   3
//   |             LENGTH            |  datagram (LENGTH bytes) ...  |
//
// The decoder belongs to one stream and keeps a partial frame until the rest arrives. Zero-length
// frames carry nothing and are skipped.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "base/bytes.h"

namespace kestrovan::rtc {

inline constexpr size_t kMaxTcpFramePayload = 0xFFFF;

// The frame for `payload`, or nullopt when it does not fit the 16-bit length.
std::optional<Bytes> tcp_frame_encode(ByteSpan payload);

class TcpFrameDecoder {
 public:
  // Adds bytes read from the stream; complete frames become available to next_frame().
  void feed(ByteSpan bytes);
  std::optional<Bytes> next_frame();
  // Bytes of the unfinished frame held (at most 2 + 65535).
  size_t buffered() const { return partial_.size(); }

 private:
  Bytes partial_;
  std::deque<Bytes> frames_;
};

}  // namespace kestrovan::rtc
