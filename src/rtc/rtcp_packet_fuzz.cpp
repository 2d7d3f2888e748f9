// RTCP parser fuzz target: every accepted compound packet writes back to bytes that read again as
// the same packets, and writing those gives the same bytes.
#include <cstdlib>

#include "rtc/rtcp_packet.h"

using namespace kestrovan;
using namespace kestrovan::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(reinterpret_cast<const std::byte*>(data), size);
  auto packets = parse_rtcp_compound(input);
  if (!packets)
    return 0;
  for (const auto& p : *packets) {
    (void)rtcp_to_string(p);
    if (const auto* nack = std::get_if<GenericNack>(&p))
      (void)nack->sequence_numbers();
    if (const auto* fb = std::get_if<TransportFeedback>(&p))
      (void)fb->arrival_micros();
  }
  const Bytes wire = serialize_rtcp_compound(*packets);
  auto again = parse_rtcp_compound(wire);
  if (!again || *again != *packets)
    std::abort();
  if (serialize_rtcp_compound(*again) != wire)
    std::abort();
  return 0;
}
