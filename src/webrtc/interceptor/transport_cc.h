// Transport-wide congestion control (draft-holmer-rmcat-transport-wide-cc-extensions-01): the
// sender numbers every outgoing RTP packet of the connection in one 16-bit sequence (the header
// extension of section 2), and the receiver reports when each numbered packet arrived (the RTPFB
// feedback of section 3.1, FMT 15, as Chromium sends and reads it).
//
// TransportCcSender, write side: puts the next number on each RTP packet of a local stream that
// negotiated the extension; one counter for the whole connection.
// TransportCcReceiver, read side: notes the arrival instant of each RTP packet of a remote stream
// that carries the extension, and every `interval` sends feedback for the numbers since the last
// feedback, the ones that did not arrive marked as such.
//
// Both: one sequence (the chain's driver).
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

// The extension's value: the sequence number, big-endian.
std::optional<uint16_t> read_transport_sequence(const rtc::RtpPacket& packet, uint8_t id);
// Keeps in `ids`, by SSRC, the id the stream negotiated for the extension (none: not kept).
void note_transport_cc_id(std::map<uint32_t, uint8_t>& ids, const StreamInfo& info);

class TransportCcSender final : public QueueingInterceptor {
 public:
  std::string_view name() const override { return "transport-wide cc sender"; }
  void handle_write(ChainMessage message) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;

 private:
  std::map<uint32_t, uint8_t> ids_;  // negotiated extension id by local SSRC
  uint16_t next_ = 1;
};

struct TransportCcReceiverSettings {
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // The sender SSRC of the feedback while the connection has no local stream.
  uint32_t sender_ssrc = 1;
};

class TransportCcReceiver final : public QueueingInterceptor {
 public:
  // Numbers one feedback packet covers at most; a longer run goes out as several packets.
  static constexpr int64_t kMaxPacketsPerFeedback = 1000;

  explicit TransportCcReceiver(TransportCcReceiverSettings settings = {});

  std::string_view name() const override { return "transport-wide cc receiver"; }
  void handle_read(ChainMessage message) override;
  std::optional<SteadyTime> poll_timeout() const override { return next_; }
  void handle_timeout(SteadyTime now) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(uint32_t ssrc) override;
  void close() override;

 private:
  // Feedback for the numbers [first, last] of arrivals_, each packet at most the maximum.
  void send_feedback(SteadyTime now);

  TransportCcReceiverSettings settings_;
  std::map<uint32_t, uint8_t> ids_;  // negotiated extension id by remote SSRC
  FeedbackSender sender_;
  SequenceUnwrapper unwrapper_;
  std::map<int64_t, SteadyTime> arrivals_;  // not yet reported
  std::optional<int64_t> next_base_;        // one past the last number reported
  std::optional<SteadyTime> epoch_;         // arrival times are reported relative to it
  uint32_t media_ssrc_ = 0;                 // of the last packet seen
  uint8_t feedback_count_ = 0;
  std::optional<SteadyTime> next_;
};

}  // namespace kestrovan::webrtc
