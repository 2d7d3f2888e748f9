// RTP parser fuzz target: every accepted packet writes back to bytes that read again as the same
// packet, and the in-place view agrees with the owned value.
#include <cstdlib>

#include "rtc/rtp_packet.h"

using namespace kestrovan;
using namespace kestrovan::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  auto view = RtpPacketView::parse(input);
  auto packet = RtpPacket::parse(input);
  if (view.has_value() != packet.has_value())
    std::abort();
  if (!packet)
    return 0;
  for (const auto& e : packet->header.extensions) {
    auto found = view->extension(e.id);
    if (!found)
      std::abort();
  }
  const Bytes wire = packet->serialize();
  if (wire.size() != packet->serialized_size())
    std::abort();
  auto again = RtpPacket::parse(wire);
  if (!again || !(*again == *packet))
    std::abort();
  if (again->serialize() != wire)
    std::abort();
  return 0;
}
