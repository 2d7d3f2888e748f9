#include "rtc/data_channel_dcep.h"

namespace kestrovan::rtc {
namespace {

// RFC 8832 section 8.2.1.
constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr size_t kOpenHeader = 12;

bool known_channel_type(uint8_t t) {
  switch (t) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
      return true;
    default:
      return false;
  }
}

}  // namespace

void DcepOpen::serialize(Bytes& out) const {
  ByteWriter w(out);
  w.u8(kOpen);
  w.u8(static_cast<uint8_t>(channel_type));
  w.u16(priority);
  w.u32(reliability);
  w.u16(static_cast<uint16_t>(label.size()));
  w.u16(static_cast<uint16_t>(protocol.size()));
  w.text(label);
  w.text(protocol);
}

void DcepAck::serialize(Bytes& out) const {
  ByteWriter(out).u8(kAck);
}

Result<DcepMessage, std::string> parse_dcep(ByteSpan message) {
  ByteReader r(message);
  auto type = r.u8();
  if (!type)
    return Err{std::string("empty DCEP message")};
  if (*type == kAck) {
    if (!r.empty())
      return Err{std::string("DATA_CHANNEL_ACK with trailing bytes")};
    return DcepMessage(DcepAck{});
  }
  if (*type != kOpen)
    return Err{"unknown DCEP message type " + std::to_string(*type)};
  if (message.size() < kOpenHeader)
    return Err{std::string("DATA_CHANNEL_OPEN too short")};
  DcepOpen open;
  uint8_t channel_type = *r.u8();
  if (!known_channel_type(channel_type))
    return Err{"unknown channel type " + std::to_string(channel_type)};
  open.channel_type = static_cast<DcepChannelType>(channel_type);
  open.priority = *r.u16();
  open.reliability = *r.u32();
  uint16_t label_length = *r.u16();
  uint16_t protocol_length = *r.u16();
  if (r.remaining() != size_t{label_length} + protocol_length)
    return Err{std::string("DATA_CHANNEL_OPEN lengths do not match its size")};
  open.label = std::string(as_text(*r.take(label_length)));
  open.protocol = std::string(as_text(*r.take(protocol_length)));
  return DcepMessage(std::move(open));
}

}  // namespace kestrovan::rtc
