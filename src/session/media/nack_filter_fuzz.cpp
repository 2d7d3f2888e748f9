// NackFilter on arbitrary RTCP from the viewer: whatever parses as a compound packet goes through
// the filter's read side after a run of sent packets and sender reports; no crash, and whatever
// passes on is RTCP that still serializes.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "session/media/nack_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrovan;
  using namespace std::chrono_literals;
  auto parsed = rtc::parse_rtcp_compound({reinterpret_cast<const std::byte*>(data), size});
  if (!parsed)
    return 0;
  auto sent = std::make_shared<session::SentPackets>();
  session::NackFilter filter(sent);
  session::ResendTap tap(sent);
  const platform::SteadyTime t0{std::chrono::seconds(100)};
  for (uint16_t s = 0; s < 64; ++s) {
    rtc::RtpPacket p;
    p.header.ssrc = size > 0 ? data[0] : 0;
    p.header.sequence_number = static_cast<uint16_t>(s * 7);
    filter.handle_write(webrtc::ChainMessage::of_rtp(t0 + s * 1ms, p));
    if (s % 2)
      tap.handle_write(webrtc::ChainMessage::of_rtp(t0 + s * 2ms, p));
  }
  rtc::SenderReport sr;
  sr.ntp_timestamp = size > 8 ? uint64_t{data[4]} << 32 : 0;
  filter.handle_write(webrtc::ChainMessage::of_rtcp(t0, {sr}));
  for (int round = 0; round < 3; ++round) {
    filter.handle_read(webrtc::ChainMessage::of_rtcp(t0 + round * 3s, *parsed));
    while (auto out = filter.poll_read()) {
      CHECK(out->is_rtcp());
      CHECK(!out->rtcp().empty());
      (void)rtc::serialize_rtcp_compound(out->rtcp());
    }
  }
  while (filter.poll_write()) {
  }
  return 0;
}
