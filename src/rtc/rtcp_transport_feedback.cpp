// Transport-wide congestion control feedback, draft-holmer-rmcat-transport-wide-cc-extensions-01
// section 3.1 (RTPFB, FMT 15):
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  FMT=15 |    PT=205     |           length              |
// |                     SSRC of packet sender                     |
// |                      SSRC of media source                     |
// |      base sequence number     |      packet status count      |
// |                 reference time                | fb pkt. count |
// |          packet chunk         |         packet chunk          |
// .                                                               .
// |         packet chunk          |  recv delta   |  recv delta   |
// .                                                               .
// |           recv delta          |  recv delta   | zero padding  |
//
// Packet chunks (3.1.2-3.1.4): run length (T=0, 2-bit symbol, 13-bit run) or status vector (T=1;
// S=0: fourteen 1-bit symbols, S=1: seven 2-bit symbols). Symbols: 00 not received, 01 small delta
// (one unsigned byte), 10 large or negative delta (two signed bytes), 11 reserved. Deltas are in
// 250 µs ticks, the reference time in 64 ms units (24-bit signed).
#include <algorithm>

#include "base/check.h"
#include "rtc/rtcp_packet.h"

namespace kestrovan::rtc {
namespace {

using Status = TransportFeedback::Status;
constexpr uint16_t kMaxRunLength = 0x1FFF;
constexpr size_t kOneBitSymbols = 14;
constexpr size_t kTwoBitSymbols = 7;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --q;
  return q;
}

int32_t sign_extend_24(uint32_t v) {
  return static_cast<int32_t>((v & 0xFFFFFF) ^ 0x800000) - 0x800000;
}

// The next chunk for packets[i...]; returns how many statuses it covers.
size_t write_chunk(ByteWriter& w,
                   const std::vector<TransportFeedback::PacketStatus>& packets,
                   size_t i) {
  const size_t remaining = packets.size() - i;
  size_t run = 1;
  while (run < remaining && run < kMaxRunLength && packets[i + run].status == packets[i].status)
    ++run;
  if (run >= kOneBitSymbols || run == remaining) {
    w.u16(static_cast<uint16_t>((static_cast<uint16_t>(packets[i].status) << 13) | run));
    return run;
  }
  const size_t one_bit = std::min(kOneBitSymbols, remaining);
  bool small_only = true;
  for (size_t k = 0; k < one_bit; ++k)
    small_only &= packets[i + k].status != Status::LargeDelta;
  if (small_only) {
    uint16_t chunk = 0x8000;
    for (size_t k = 0; k < one_bit; ++k)
      if (packets[i + k].status == Status::SmallDelta)
        chunk |= uint16_t(1u << (13 - k));
    w.u16(chunk);
    return one_bit;
  }
  const size_t two_bit = std::min(kTwoBitSymbols, remaining);
  uint16_t chunk = 0xC000;
  for (size_t k = 0; k < two_bit; ++k)
    chunk |= uint16_t(static_cast<uint16_t>(packets[i + k].status) << (12 - 2 * k));
  w.u16(chunk);
  return two_bit;
}

}  // namespace

namespace rtcp_detail {

std::optional<TransportFeedback> parse_transport_feedback(ByteSpan body) {
  ByteReader r(body);
  TransportFeedback fb;
  auto sender = r.u32();
  auto media = r.u32();
  auto base = r.u16();
  auto count = r.u16();
  auto reference = r.u24();
  auto fb_count = r.u8();
  if (!fb_count)
    return std::nullopt;
  fb.sender_ssrc = *sender;
  fb.media_ssrc = *media;
  fb.base_sequence = *base;
  fb.reference_time = sign_extend_24(*reference);
  fb.feedback_count = *fb_count;
  fb.packets.reserve(*count);
  while (fb.packets.size() < *count) {
    auto chunk = r.u16();
    if (!chunk)
      return std::nullopt;
    const size_t left = *count - fb.packets.size();
    if ((*chunk & 0x8000) == 0) {
      const auto symbol = static_cast<uint8_t>((*chunk >> 13) & 0x3);
      if (symbol == 3)
        return std::nullopt;
      const size_t run = std::min<size_t>(*chunk & kMaxRunLength, left);
      fb.packets.insert(fb.packets.end(), run, {static_cast<Status>(symbol), 0});
    } else if ((*chunk & 0x4000) == 0) {
      for (size_t k = 0; k < std::min(kOneBitSymbols, left); ++k)
        fb.packets.push_back(
            {(*chunk >> (13 - k)) & 1 ? Status::SmallDelta : Status::NotReceived, 0});
    } else {
      for (size_t k = 0; k < std::min(kTwoBitSymbols, left); ++k) {
        const auto symbol = static_cast<uint8_t>((*chunk >> (12 - 2 * k)) & 0x3);
        if (symbol == 3)
          return std::nullopt;
        fb.packets.push_back({static_cast<Status>(symbol), 0});
      }
    }
  }
  for (auto& p : fb.packets) {
    if (p.status == Status::SmallDelta) {
      auto d = r.u8();
      if (!d)
        return std::nullopt;
      p.delta = *d;
    } else if (p.status == Status::LargeDelta) {
      auto d = r.u16();
      if (!d)
        return std::nullopt;
      p.delta = static_cast<int16_t>(*d);
    }
  }
  // What follows is zero padding up to the word boundary.
  return fb;
}

void serialize_transport_feedback(const TransportFeedback& fb, Bytes& out) {
  CHECK(fb.packets.size() <= 0xFFFF);
  CHECK(fb.reference_time >= -0x800000 && fb.reference_time <= 0x7FFFFF);
  size_t start = begin_packet(out, kFmtTransportWideCc, kRtcpTransportFeedback);
  ByteWriter w(out);
  w.u32(fb.sender_ssrc);
  w.u32(fb.media_ssrc);
  w.u16(fb.base_sequence);
  w.u16(static_cast<uint16_t>(fb.packets.size()));
  w.u24(static_cast<uint32_t>(fb.reference_time) & 0xFFFFFF);
  w.u8(fb.feedback_count);
  for (size_t i = 0; i < fb.packets.size();)
    i += write_chunk(w, fb.packets, i);
  for (const auto& p : fb.packets) {
    if (p.status == Status::SmallDelta) {
      CHECK(p.delta >= 0 && p.delta <= 255);
      w.u8(static_cast<uint8_t>(p.delta));
    } else if (p.status == Status::LargeDelta) {
      CHECK(p.delta >= INT16_MIN && p.delta <= INT16_MAX);
      w.u16(static_cast<uint16_t>(static_cast<int16_t>(p.delta)));
    }
  }
  finish_packet(out, start);
}

}  // namespace rtcp_detail

std::optional<TransportFeedback> TransportFeedback::from_arrivals(
    uint32_t sender_ssrc,
    uint32_t media_ssrc,
    uint16_t base_sequence,
    uint8_t feedback_count,
    std::span<const std::optional<int64_t>> arrival_micros) {
  if (arrival_micros.size() > 0xFFFF)
    return std::nullopt;
  TransportFeedback fb;
  fb.sender_ssrc = sender_ssrc;
  fb.media_ssrc = media_ssrc;
  fb.base_sequence = base_sequence;
  fb.feedback_count = feedback_count;
  fb.packets.reserve(arrival_micros.size());
  std::optional<int64_t> reported;  // the arrival time the receiver will compute so far
  for (const auto& arrival : arrival_micros) {
    if (!arrival) {
      fb.packets.push_back({Status::NotReceived, 0});
      continue;
    }
    if (!reported) {
      const int64_t reference = floor_div(*arrival, kReferenceTimeMicros);
      fb.reference_time = sign_extend_24(static_cast<uint32_t>(reference));
      reported = reference * kReferenceTimeMicros;
    }
    const int64_t ticks = floor_div(*arrival - *reported, kDeltaTickMicros);
    if (ticks < INT16_MIN || ticks > INT16_MAX)
      return std::nullopt;
    *reported += ticks * kDeltaTickMicros;
    fb.packets.push_back({ticks >= 0 && ticks <= 255 ? Status::SmallDelta : Status::LargeDelta,
                          static_cast<int32_t>(ticks)});
  }
  return fb;
}

std::vector<std::optional<int64_t>> TransportFeedback::arrival_micros() const {
  std::vector<std::optional<int64_t>> out;
  out.reserve(packets.size());
  int64_t at = int64_t{reference_time} * kReferenceTimeMicros;
  for (const auto& p : packets) {
    if (p.status == Status::NotReceived) {
      out.push_back(std::nullopt);
      continue;
    }
    at += int64_t{p.delta} * kDeltaTickMicros;
    out.push_back(at);
  }
  return out;
}

}  // namespace kestrovan::rtc
