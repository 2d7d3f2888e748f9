// The SSRC our RTCP feedback and receiver reports name as their sender: the first local stream
// still bound (RFC 3550 6.4.2, a receiver reports under its own SSRC), else a fallback for a
// connection that sends nothing of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrovan::webrtc {

class FeedbackSender {
 public:
  explicit FeedbackSender(uint32_t fallback) : fallback_(fallback) {}

  void bind(uint32_t ssrc) {
    if (std::find(local_.begin(), local_.end(), ssrc) == local_.end())
      local_.push_back(ssrc);
  }
  void unbind(uint32_t ssrc) { std::erase(local_, ssrc); }
  uint32_t ssrc() const { return local_.empty() ? fallback_ : local_.front(); }

 private:
  uint32_t fallback_;
  std::vector<uint32_t> local_;  // in binding order
};

}  // namespace kestrovan::webrtc
