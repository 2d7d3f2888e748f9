// Parsing and writing an RTP video packet and a compound RTCP packet, the per-packet work of the
// media path.
#include <benchmark/benchmark.h>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"

namespace kestrovan::rtc {
namespace {

RtpPacket video_packet() {
  RtpPacket p;
  p.header.marker = true;
  p.header.payload_type = 45;
  p.header.sequence_number = 4242;
  p.header.timestamp = 90000;
  p.header.ssrc = 0x1A2B3C4D;
  p.set_extension(2, as_bytes("0"));                            // mid
  p.set_extension(3, Bytes{std::byte{0x01}, std::byte{0x02}});  // transport-wide sequence number
  p.payload = Bytes(1200, std::byte{0x5A});
  return p;
}

std::vector<RtcpPacket> receiver_compound() {
  std::vector<std::optional<int64_t>> arrivals;
  for (int i = 0; i < 40; ++i)
    arrivals.push_back(i % 9 == 4 ? std::nullopt : std::optional<int64_t>(1'000'000 + i * 700));
  return {
      ReceiverReport{1, {{0x1A2B3C4D, 3, 10, 70000, 12, 0x12345678, 6554}}, {}},
      SourceDescription{{{1, {{kSdesCname, "viewer-cname-0123"}}}}},
      GenericNack::from_sequence_numbers(1, 0x1A2B3C4D, std::vector<uint16_t>{100, 102, 103, 140}),
      PictureLossIndication{1, 0x1A2B3C4D},
      *TransportFeedback::from_arrivals(1, 0x1A2B3C4D, 500, 7, arrivals),
  };
}

void BM_RtpViewParse(benchmark::State& state) {
  const Bytes wire = video_packet().serialize();
  for (auto _ : state) {
    auto view = RtpPacketView::parse(wire);
    benchmark::DoNotOptimize(view->extension(3));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RtpViewParse);

void BM_RtpPacketParse(benchmark::State& state) {
  const Bytes wire = video_packet().serialize();
  for (auto _ : state)
    benchmark::DoNotOptimize(RtpPacket::parse(wire));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RtpPacketParse);

void BM_RtpPacketWrite(benchmark::State& state) {
  const RtpPacket packet = video_packet();
  Bytes out;
  out.reserve(1500);
  for (auto _ : state) {
    out.clear();
    packet.serialize(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RtpPacketWrite);

void BM_RtcpCompoundWalk(benchmark::State& state) {
  const Bytes wire = serialize_rtcp_compound(receiver_compound());
  for (auto _ : state) {
    RtcpCompoundReader reader(wire);
    int keyframe_requests = 0;
    while (auto v = reader.next())
      keyframe_requests += v->packet_type == kRtcpPayloadFeedback;
    benchmark::DoNotOptimize(keyframe_requests);
  }
}
BENCHMARK(BM_RtcpCompoundWalk);

void BM_RtcpCompoundParse(benchmark::State& state) {
  const Bytes wire = serialize_rtcp_compound(receiver_compound());
  for (auto _ : state)
    benchmark::DoNotOptimize(parse_rtcp_compound(wire));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RtcpCompoundParse);

void BM_RtcpCompoundWrite(benchmark::State& state) {
  const auto packets = receiver_compound();
  for (auto _ : state)
    benchmark::DoNotOptimize(serialize_rtcp_compound(packets));
}
BENCHMARK(BM_RtcpCompoundWrite);

}  // namespace
}  // namespace kestrovan::rtc

