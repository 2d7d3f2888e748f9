#include "rtc/tcp_framing.h"

namespace kestrovan::rtc {

std::optional<Bytes> tcp_frame_encode(ByteSpan payload) {
  if (payload.size() > kMaxTcpFramePayload)
    return std::nullopt;
  Bytes out;
  out.reserve(payload.size() + 2);
  ByteWriter w(out);
  w.u16(static_cast<uint16_t>(payload.size()));
  w.bytes(payload);
  return out;
}

void TcpFrameDecoder::feed(ByteSpan bytes) {
  while (!bytes.empty()) {
    if (partial_.size() < 2) {
      size_t n = std::min<size_t>(2 - partial_.size(), bytes.size());
      partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (partial_.size() < 2)
        return;
    }
    size_t length = (static_cast<size_t>(partial_[0]) << 8) | static_cast<size_t>(partial_[1]);
    size_t have = partial_.size() - 2;
    size_t n = std::min(length - have, bytes.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (partial_.size() - 2 == length) {
      if (length > 0)
        frames_.emplace_back(partial_.begin() + 2, partial_.end());
      partial_.clear();
    }
  }
}

std::optional<Bytes> TcpFrameDecoder::next_frame() {
  if (frames_.empty())
    return std::nullopt;
  Bytes f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

}  // namespace kestrovan::rtc
