// An RTP packetizer for whole media samples, and the table of payloaders by codec MIME type that
// makes one for a codec. A packetizer numbers its packets from a sequence source it may share with
// other holders (they all see the same numbers), and advances its timestamp by the duration of
// each sample.
//
// RtpSequencer is thread-safe; an RtpPacketizer belongs to one sequence at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_payloader.h"
#include "webrtc/transport/transport_types.h"

namespace kestrovan::webrtc {

// The payloaders this process can packetize with, by MIME type (compared in any case). The media
// that owns a payload format registers it (the session: VP9 and AV1).
class PayloaderRegistry {
 public:
  using Factory = std::function<std::unique_ptr<rtc::Payloader>()>;
  // A later registration of the same MIME type replaces the earlier one.
  void add(std::string mime_type, Factory factory);
  // A new payloader for the MIME type, or the error "no RTP payloader for codec {mime}".
  Result<std::unique_ptr<rtc::Payloader>, WebrtcError> make(std::string_view mime_type) const;

 private:
  std::vector<std::pair<std::string, Factory>> factories_;
};

// A 16-bit sequence-number source; copies share one counter.
class RtpSequencer {
 public:
  explicit RtpSequencer(uint16_t first) : next_(std::make_shared<std::atomic<uint16_t>>(first)) {}
  // The next number (wrapping).
  uint16_t next_sequence_number() const { return next_->fetch_add(1); }
  // The number the next call gives, without taking it.
  uint16_t peek() const { return next_->load(); }

 private:
  std::shared_ptr<std::atomic<uint16_t>> next_;
};

struct RtpPacketizerConfig {
  size_t mtu = 1200;  // whole RTP packet: the fixed header and the payload
  uint8_t payload_type = 0;
  uint32_t ssrc = 0;
  uint32_t clock_rate = 0;
  uint32_t initial_timestamp = 0;
  // The time base: an instant paired with the wall-clock time read at that instant.
  SteadyTime time_base;
  platform::SystemTime wall_time_base;
  bool abs_send_time = false;
};

class RtpPacketizer {
 public:
  RtpPacketizer(RtpPacketizerConfig config,
                std::unique_ptr<rtc::Payloader> payloader,
                RtpSequencer sequencer);

  // The packets of one sample lasting `duration` clock ticks, the marker on the last; the
  // timestamp then advances by `duration`. The payloader's error leaves numbers and time alone.
  Result<std::vector<rtc::RtpPacket>, std::string> packetize(std::span<const uint8_t> sample,
                                                             uint32_t duration);

  const RtpPacketizerConfig& config() const { return config_; }
  const rtc::Payloader& payloader() const { return *payloader_; }
  const RtpSequencer& sequencer() const { return sequencer_; }
  uint32_t next_timestamp() const { return timestamp_; }

 private:
  RtpPacketizerConfig config_;
  std::unique_ptr<rtc::Payloader> payloader_;
  RtpSequencer sequencer_;
  uint32_t timestamp_;
};

}  // namespace kestrovan::webrtc
