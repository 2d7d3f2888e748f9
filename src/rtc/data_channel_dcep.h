// The Data Channel Establishment Protocol messages (RFC 8832 section 5) and the SCTP payload
// protocol identifiers of WebRTC data channels (RFC 8831 section 8, RFC 8832 section 8.1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrovan::rtc {

namespace ppid {
constexpr uint32_t kDcep = 50;
constexpr uint32_t kString = 51;
constexpr uint32_t kBinary = 53;
// RFC 8831 section 6.6: an empty message travels as one zero byte under these.
constexpr uint32_t kStringEmpty = 56;
constexpr uint32_t kBinaryEmpty = 57;
}  // namespace ppid

// RFC 8832 section 5.1; the high bit means unordered.
enum class DcepChannelType : uint8_t {
  Reliable = 0x00,
  ReliableUnordered = 0x80,
  PartialReliableRexmit = 0x01,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimed = 0x02,
  PartialReliableTimedUnordered = 0x82,
};

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  Message Type |  Channel Type |            Priority           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                    Reliability Parameter                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |         Label Length          |       Protocol Length         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// \                             Label                             /
// \                            Protocol                           /
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
struct DcepOpen {
  DcepChannelType channel_type = DcepChannelType::Reliable;
  uint16_t priority = 0;
  // Retransmissions (Rexmit) or lifetime in milliseconds (Timed); 0 for reliable channels.
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (static_cast<uint8_t>(channel_type) & 0x80) == 0; }
  void serialize(Bytes& out) const;
  bool operator==(const DcepOpen&) const = default;
};

// RFC 8832 section 5.2: the message type alone.
struct DcepAck {
  void serialize(Bytes& out) const;
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Parses one DCEP message (the whole SCTP user message of PPID 50). The lengths must account for
// every byte; an unknown message or channel type is refused.
Result<DcepMessage, std::string> parse_dcep(ByteSpan message);

}  // namespace kestrovan::rtc
