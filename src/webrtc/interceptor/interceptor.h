// The sans-I/O interceptor interface. Every RTP and RTCP message of a peer connection passes the
// interceptors of its chain (interceptor_chain.h): the read side carries what arrived from the
// network towards the tracks, the write side what the tracks send towards the network. An
// interceptor takes messages in, gives messages out when polled, may drop, change or add messages,
// keeps its own timers (poll_timeout / handle_timeout) and learns the connection's streams when
// negotiation settles.
//
// Interceptors never read a clock: every message carries the instant it entered the chain, and
// handle_timeout gets the current instant. Each interceptor belongs to one chain and lives on the
// sequence that drives it (the peer connection's driver task); none is thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_parameters.h"

namespace kestrovan::webrtc {

using platform::SteadyTime;

// Facts an interceptor attaches to a message for the interceptors beyond it (and the tracks).
struct MessageAttributes {
  // The congestion controller's current send-bitrate estimate in bit/s, attached to every
  // read-side RTCP message by the congestion-control interceptor (congestion_controller.h); the
  // pacer and the session's estimate tap above it read it. Not checked for range or finiteness.
  std::optional<double> bitrate_estimate;
  // Set by the NACK responder on an RTP packet it sends again, so that the pacer lets it go
  // before new media.
  bool retransmission = false;

  bool operator==(const MessageAttributes&) const = default;
};

// One message in the chain: an RTP packet or an RTCP compound packet (its packets in order).
struct ChainMessage {
  // The instant the message entered the chain. An interceptor that holds a message back (the
  // pacer) hands it on with the instant it let it go, so that those beyond it see when it left.
  SteadyTime now;
  std::variant<rtc::RtpPacket, rtc::RtcpBatch> body;
  MessageAttributes attributes;

  bool is_rtp() const { return body.index() == 0; }
  bool is_rtcp() const { return body.index() == 1; }
  rtc::RtpPacket& rtp() { return std::get<0>(body); }
  const rtc::RtpPacket& rtp() const { return std::get<0>(body); }
  rtc::RtcpBatch& rtcp() { return std::get<1>(body); }
  const rtc::RtcpBatch& rtcp() const { return std::get<1>(body); }

  static ChainMessage of_rtp(SteadyTime now, rtc::RtpPacket packet) {
    return {now, std::move(packet), {}};
  }
  static ChainMessage of_rtcp(SteadyTime now, rtc::RtcpBatch packets) {
    return {now, std::move(packets), {}};
  }
};

// One negotiated RTP stream of the connection: a local stream (an SSRC we send) or a remote one
// (an SSRC the peer sends), with what negotiation settled for its media section.
struct StreamInfo {
  uint32_t ssrc = 0;
  rtc::MediaKind kind = rtc::MediaKind::Video;
  std::string mid;
  // The stream's codecs as negotiated (payload type, MIME type, clock rate, channels, fmtp,
  // feedback); the first is the preferred one.
  std::vector<rtc::RtpCodecParameters> codecs;
  // The header extensions negotiated for the media section, with their ids.
  std::vector<rtc::RtpHeaderExtensionParameters> header_extensions;

  // The id negotiated for the extension URI, when there is one.
  std::optional<uint8_t> extension_id(std::string_view uri) const;
  // Whether any codec of the stream negotiated this feedback (parameter "" matches only "").
  bool has_feedback(std::string_view type, std::string_view parameter = {}) const;
  // The clock rate of the codec with this payload type, else of the first codec, else 0.
  uint32_t clock_rate(std::optional<uint8_t> payload_type = std::nullopt) const;

  bool operator==(const StreamInfo&) const = default;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // A short name for logs ("nack responder").
  virtual std::string_view name() const = 0;

  // Read side: a message coming from the network (or from the interceptors before this one).
  virtual void handle_read(ChainMessage message) = 0;
  // The next message to hand on towards the tracks, oldest first.
  virtual std::optional<ChainMessage> poll_read() = 0;

  // Write side: a message going to the network (or from the interceptors after this one).
  virtual void handle_write(ChainMessage message) = 0;
  // The next message to hand on towards the network, oldest first; messages this interceptor
  // makes itself (resends, reports, feedback) come out here too.
  virtual std::optional<ChainMessage> poll_write() = 0;

  // Timers: the earliest instant the interceptor wants handle_timeout, or none.
  virtual std::optional<SteadyTime> poll_timeout() const { return std::nullopt; }
  virtual void handle_timeout(SteadyTime now) { (void)now; }

  // Streams as negotiation settles them; a stream bound again replaces the earlier facts.
  virtual void bind_local_stream(const StreamInfo& info) { (void)info; }
  virtual void unbind_local_stream(uint32_t ssrc) { (void)ssrc; }
  virtual void bind_remote_stream(const StreamInfo& info) { (void)info; }
  virtual void unbind_remote_stream(uint32_t ssrc) { (void)ssrc; }

  // The connection closes: drop what is queued and every timer.
  virtual void close() {}
};

// An interceptor with one first-in first-out queue per direction that passes every message on
// unchanged; subclasses override the handlers they need and queue through queue_read/queue_write.
class QueueingInterceptor : public Interceptor {
 public:
  void handle_read(ChainMessage message) override;
  std::optional<ChainMessage> poll_read() override;
  void handle_write(ChainMessage message) override;
  std::optional<ChainMessage> poll_write() override;
  void close() override;

 protected:
  void queue_read(ChainMessage message) { reads_.push_back(std::move(message)); }
  void queue_write(ChainMessage message) { writes_.push_back(std::move(message)); }

 private:
  std::deque<ChainMessage> reads_;
  std::deque<ChainMessage> writes_;
};

// Takes the oldest message of a queue, or none when it is empty.
std::optional<ChainMessage> pop_message(std::deque<ChainMessage>& queue);

}  // namespace kestrovan::webrtc
