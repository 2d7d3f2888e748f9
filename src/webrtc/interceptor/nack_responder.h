// NACK responder: resends RTP packets the peer asks for with RFC 4585 generic NACKs. For every
// local stream that negotiated the feedback "nack" it keeps the last `history` packets it wrote
// (by sequence number); a NACK for one of them on the read side makes the stored packet go out
// again, unchanged, on the write side from this position (so the interceptors below it, the
// pacer and the transport-wide sender, see the resend like any packet; its message is marked as
// a retransmission, which the pacer lets go before new media). Numbers no longer in the history
// are not answered. The NACK itself passes on.
//
// One sequence (the chain's driver).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::webrtc {

struct NackResponderSettings {
  uint16_t history = 1024;  // packets kept per local stream
};

class NackResponder final : public QueueingInterceptor {
 public:
  explicit NackResponder(NackResponderSettings settings = {});

  std::string_view name() const override { return "nack responder"; }
  void handle_read(ChainMessage message) override;
  void handle_write(ChainMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void close() override;

  // Packets resent so far.
  uint64_t resent() const { return resent_; }

 private:
  using History = std::vector<std::optional<rtc::RtpPacket>>;  // slot: sequence number % size

  NackResponderSettings settings_;
  std::map<uint32_t, History> histories_;  // by local SSRC
  uint64_t resent_ = 0;
};

}  // namespace kestrovan::webrtc
