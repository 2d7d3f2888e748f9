// NACK generator: asks the peer for the RTP packets it did not receive, with RFC 4585 generic
// NACKs (section 6.2.1). For every remote stream that negotiated the feedback "nack", it keeps a
// log of the last `window` sequence numbers; every `interval` it sends, for each such stream, one
// NACK naming the numbers below the highest one received that have not arrived (yet). A number
// stays asked for until it arrives or falls out of the window.
//
// Read side: RTP is logged and passed on; everything passes unchanged. Write side: unchanged;
// its NACKs enter here. One sequence (the chain's driver).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "webrtc/interceptor/feedback_sender.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/sequence_unwrapper.h"

namespace kestrovan::webrtc {

struct NackGeneratorSettings {
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  uint16_t window = 512;  // sequence numbers looked back from the highest received
  // The sender SSRC of the NACKs while the connection has no local stream.
  uint32_t sender_ssrc = 1;
};

// Which of the last `window` sequence numbers of one stream arrived.
class ReceiveLog {
 public:
  explicit ReceiveLog(uint16_t window);
  void add(uint16_t seq);
  // The missing numbers below the highest received, oldest first.
  std::vector<uint16_t> missing() const;

 private:
  size_t slot(int64_t n) const { return static_cast<size_t>(((n % size()) + size()) % size()); }
  bool received(int64_t n) const { return marks_[slot(n)]; }
  void mark(int64_t n, bool v) { marks_[slot(n)] = v; }
  int64_t size() const { return static_cast<int64_t>(marks_.size()); }

  SequenceUnwrapper unwrapper_;
  std::vector<bool> marks_;
  int64_t begin_ = 0;  // the first number the log knows of
  int64_t end_ = 0;    // one past the highest received
};

class NackGenerator final : public QueueingInterceptor {
 public:
  explicit NackGenerator(NackGeneratorSettings settings = {});

  std::string_view name() const override { return "nack generator"; }
  void handle_read(ChainMessage message) override;
  std::optional<SteadyTime> poll_timeout() const override;
  void handle_timeout(SteadyTime now) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(uint32_t ssrc) override;
  void close() override;

 private:
  NackGeneratorSettings settings_;
  std::map<uint32_t, ReceiveLog> logs_;  // by remote SSRC
  FeedbackSender sender_;
  std::optional<SteadyTime> next_;
};

}  // namespace kestrovan::webrtc
