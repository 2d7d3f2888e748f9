#include "rtc/rtcp_packet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/check.h"

namespace kestrovan::rtc {
namespace {

// Common header (RFC 3550 6.4.1):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  RC/FMT |      PT       |     length (words - 1)        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr size_t kReportBlockSize = 24;
constexpr uint8_t kMaxCount = 31;

std::optional<ReportBlock> read_report_block(ByteReader& r) {
  ReportBlock b;
  auto ssrc = r.u32();
  auto lost = r.u32();
  auto highest = r.u32();
  auto jitter = r.u32();
  auto lsr = r.u32();
  auto dlsr = r.u32();
  if (!dlsr)
    return std::nullopt;
  b.ssrc = *ssrc;
  b.fraction_lost = static_cast<uint8_t>(*lost >> 24);
  // Sign-extend the 24-bit cumulative count.
  b.cumulative_lost = static_cast<int32_t>((*lost & 0xFFFFFF) ^ 0x800000) - 0x800000;
  b.extended_highest_sequence = *highest;
  b.jitter = *jitter;
  b.last_sender_report = *lsr;
  b.delay_since_last_sender_report = *dlsr;
  return b;
}

void write_report_block(ByteWriter& w, const ReportBlock& b) {
  CHECK(b.cumulative_lost >= -0x800000 && b.cumulative_lost <= 0x7FFFFF);
  w.u32(b.ssrc);
  w.u32((uint32_t{b.fraction_lost} << 24) | (static_cast<uint32_t>(b.cumulative_lost) & 0xFFFFFF));
  w.u32(b.extended_highest_sequence);
  w.u32(b.jitter);
  w.u32(b.last_sender_report);
  w.u32(b.delay_since_last_sender_report);
}

// Report blocks and the profile extension after them; the extension is whole words.
bool read_reports(ByteReader& r,
                  uint8_t count,
                  std::vector<ReportBlock>& blocks,
                  Bytes& extension) {
  if (r.remaining() < count * kReportBlockSize)
    return false;
  blocks.reserve(count);
  for (uint8_t i = 0; i < count; ++i)
    blocks.push_back(*read_report_block(r));
  if (r.remaining() % 4 != 0)
    return false;
  auto rest = r.rest();
  extension.assign(rest.begin(), rest.end());
  return true;
}

std::optional<RtcpPacket> parse_sender_report(const RtcpHeaderView& v) {
  ByteReader r(v.body);
  SenderReport sr;
  auto ssrc = r.u32();
  auto ntp = r.u64();
  auto rtp = r.u32();
  auto packets = r.u32();
  auto octets = r.u32();
  if (!octets)
    return std::nullopt;
  sr.ssrc = *ssrc;
  sr.ntp_timestamp = *ntp;
  sr.rtp_timestamp = *rtp;
  sr.packet_count = *packets;
  sr.octet_count = *octets;
  if (!read_reports(r, v.count, sr.report_blocks, sr.profile_extension))
    return std::nullopt;
  return sr;
}

std::optional<RtcpPacket> parse_receiver_report(const RtcpHeaderView& v) {
  ByteReader r(v.body);
  ReceiverReport rr;
  auto ssrc = r.u32();
  if (!ssrc)
    return std::nullopt;
  rr.ssrc = *ssrc;
  if (!read_reports(r, v.count, rr.report_blocks, rr.profile_extension))
    return std::nullopt;
  return rr;
}

// RFC 3550 6.5: each chunk is an SSRC, items (type, length, text), and one or more null octets
// that end the list and pad the chunk to a 32-bit boundary.
std::optional<RtcpPacket> parse_source_description(const RtcpHeaderView& v) {
  ByteReader r(v.body);
  SourceDescription sdes;
  sdes.chunks.reserve(v.count);
  for (uint8_t i = 0; i < v.count; ++i) {
    SdesChunk chunk;
    auto ssrc = r.u32();
    if (!ssrc)
      return std::nullopt;
    chunk.ssrc = *ssrc;
    for (;;) {
      auto type = r.u8();
      if (!type)
        return std::nullopt;
      if (*type == 0)
        break;
      auto len = r.u8();
      if (!len)
        return std::nullopt;
      auto text = r.take(*len);
      if (!text)
        return std::nullopt;
      chunk.items.push_back({*type, std::string(as_text(*text))});
    }
    // Skip the rest of the null octets up to the chunk's word boundary.
    while (r.position() % 4 != 0) {
      auto pad = r.u8();
      if (!pad || *pad != 0)
        return std::nullopt;
    }
    sdes.chunks.push_back(std::move(chunk));
  }
  return sdes;
}

std::optional<RtcpPacket> parse_goodbye(const RtcpHeaderView& v) {
  ByteReader r(v.body);
  Goodbye bye;
  for (uint8_t i = 0; i < v.count; ++i) {
    auto ssrc = r.u32();
    if (!ssrc)
      return std::nullopt;
    bye.ssrcs.push_back(*ssrc);
  }
  if (!r.empty()) {
    auto len = r.u8();
    auto text = r.take(*len);
    if (!text)
      return std::nullopt;
    bye.reason = std::string(as_text(*text));
  }
  return bye;
}

void write_packet(const SenderReport& sr, Bytes& out) {
  CHECK(sr.report_blocks.size() <= kMaxCount && sr.profile_extension.size() % 4 == 0);
  size_t start = rtcp_detail::begin_packet(out, static_cast<uint8_t>(sr.report_blocks.size()),
                                           kRtcpSenderReport);
  ByteWriter w(out);
  w.u32(sr.ssrc);
  w.u64(sr.ntp_timestamp);
  w.u32(sr.rtp_timestamp);
  w.u32(sr.packet_count);
  w.u32(sr.octet_count);
  for (const auto& b : sr.report_blocks)
    write_report_block(w, b);
  w.bytes(sr.profile_extension);
  rtcp_detail::finish_packet(out, start);
}

void write_packet(const ReceiverReport& rr, Bytes& out) {
  CHECK(rr.report_blocks.size() <= kMaxCount && rr.profile_extension.size() % 4 == 0);
  size_t start = rtcp_detail::begin_packet(out, static_cast<uint8_t>(rr.report_blocks.size()),
                                           kRtcpReceiverReport);
  ByteWriter w(out);
  w.u32(rr.ssrc);
  for (const auto& b : rr.report_blocks)
    write_report_block(w, b);
  w.bytes(rr.profile_extension);
  rtcp_detail::finish_packet(out, start);
}

void write_packet(const SourceDescription& sdes, Bytes& out) {
  CHECK(sdes.chunks.size() <= kMaxCount);
  size_t start = rtcp_detail::begin_packet(out, static_cast<uint8_t>(sdes.chunks.size()),
                                           kRtcpSourceDescription);
  ByteWriter w(out);
  for (const auto& chunk : sdes.chunks) {
    w.u32(chunk.ssrc);
    for (const auto& item : chunk.items) {
      CHECK(item.type != 0 && item.value.size() <= 255);
      w.u8(item.type);
      w.u8(static_cast<uint8_t>(item.value.size()));
      w.text(item.value);
    }
    // At least one null octet, then up to the next word boundary.
    w.u8(0);
    while ((out.size() - start) % 4 != 0)
      w.u8(0);
  }
  rtcp_detail::finish_packet(out, start);
}

void write_packet(const Goodbye& bye, Bytes& out) {
  CHECK(bye.ssrcs.size() <= kMaxCount && bye.reason.size() <= 255);
  size_t start =
      rtcp_detail::begin_packet(out, static_cast<uint8_t>(bye.ssrcs.size()), kRtcpGoodbye);
  ByteWriter w(out);
  for (uint32_t ssrc : bye.ssrcs)
    w.u32(ssrc);
  if (!bye.reason.empty()) {
    w.u8(static_cast<uint8_t>(bye.reason.size()));
    w.text(bye.reason);
  }
  rtcp_detail::finish_packet(out, start);
}

void write_packet(const UnknownRtcp& u, Bytes& out) {
  CHECK(u.count <= kMaxCount && u.body.size() % 4 == 0);
  size_t start = rtcp_detail::begin_packet(out, u.count, u.packet_type);
  if (u.padding)
    out[start] |= std::byte{0x20};
  ByteWriter(out).bytes(u.body);
  rtcp_detail::finish_packet(out, start);
}

std::string block_text(const std::vector<ReportBlock>& blocks) {
  std::string s;
  for (const auto& b : blocks) {
    s += fmt::format(
        "{}{{ ssrc: {}, fraction_lost: {}, lost: {}, highest: {}, jitter: {}, lsr: {}, "
        "dlsr: {} }}",
        s.empty() ? "" : ", ", b.ssrc, b.fraction_lost, b.cumulative_lost,
        b.extended_highest_sequence, b.jitter, b.last_sender_report,
        b.delay_since_last_sender_report);
  }
  return s;
}

}  // namespace

namespace rtcp_detail {

std::optional<RtcpPacket> parse_unknown(const RtcpHeaderView& v) {
  UnknownRtcp u;
  u.packet_type = v.packet_type;
  u.count = v.count;
  u.padding = v.padding;
  auto raw = v.packet.subspan(4);
  u.body.assign(raw.begin(), raw.end());
  return u;
}

size_t begin_packet(Bytes& out, uint8_t count, uint8_t packet_type) {
  CHECK(count <= kMaxCount);
  size_t start = out.size();
  ByteWriter w(out);
  w.u8(static_cast<uint8_t>(0x80 | count));
  w.u8(packet_type);
  w.u16(0);
  return start;
}

void finish_packet(Bytes& out, size_t start) {
  while ((out.size() - start) % 4 != 0)
    out.push_back(std::byte{0});
  const size_t words = (out.size() - start) / 4 - 1;
  CHECK(words <= 0xFFFF);
  ByteWriter(out).put_u16(start + 2, static_cast<uint16_t>(words));
}

}  // namespace rtcp_detail

std::optional<RtcpHeaderView> RtcpCompoundReader::next() {
  if (rest_.empty() || failed_)
    return std::nullopt;
  ByteReader r(rest_);
  auto b0 = r.u8();
  auto pt = r.u8();
  auto words = r.u16();
  if (!words || (*b0 >> 6) != 2 || rest_.size() < (size_t{*words} + 1) * 4) {
    failed_ = true;
    return std::nullopt;
  }
  RtcpHeaderView v;
  v.padding = (*b0 & 0x20) != 0;
  v.count = *b0 & 0x1F;
  v.packet_type = *pt;
  v.packet = rest_.first((size_t{*words} + 1) * 4);
  v.body = v.packet.subspan(4);
  if (v.padding) {
    // RFC 3550 6.4.1: the last octet counts the padding, itself included.
    const size_t pad = v.body.empty() ? 0 : static_cast<uint8_t>(v.body.back());
    if (pad == 0 || pad > v.body.size()) {
      failed_ = true;
      return std::nullopt;
    }
    v.body = v.body.first(v.body.size() - pad);
  }
  rest_ = rest_.subspan(v.packet.size());
  return v;
}

std::optional<RtcpPacket> parse_rtcp_packet(const RtcpHeaderView& view) {
  switch (view.packet_type) {
    case kRtcpSenderReport:
      return parse_sender_report(view);
    case kRtcpReceiverReport:
      return parse_receiver_report(view);
    case kRtcpSourceDescription:
      return parse_source_description(view);
    case kRtcpGoodbye:
      return parse_goodbye(view);
    case kRtcpTransportFeedback:
    case kRtcpPayloadFeedback:
      return rtcp_detail::parse_feedback(view);
    default:
      return rtcp_detail::parse_unknown(view);
  }
}

std::optional<std::vector<RtcpPacket>> parse_rtcp_compound(ByteSpan compound) {
  RtcpCompoundReader reader(compound);
  std::vector<RtcpPacket> packets;
  while (auto view = reader.next()) {
    auto packet = parse_rtcp_packet(*view);
    if (!packet)
      return std::nullopt;
    packets.push_back(std::move(*packet));
  }
  if (reader.failed() || packets.empty())
    return std::nullopt;
  return packets;
}

void serialize_rtcp(const RtcpPacket& packet, Bytes& out) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, SenderReport> || std::is_same_v<T, ReceiverReport> ||
                      std::is_same_v<T, SourceDescription> || std::is_same_v<T, Goodbye> ||
                      std::is_same_v<T, UnknownRtcp>) {
          write_packet(p, out);
        } else if constexpr (std::is_same_v<T, TransportFeedback>) {
          rtcp_detail::serialize_transport_feedback(p, out);
        } else {
          rtcp_detail::serialize_feedback(packet, out);
        }
      },
      packet);
}

Bytes serialize_rtcp_compound(std::span<const RtcpPacket> packets) {
  Bytes out;
  for (const auto& p : packets)
    serialize_rtcp(p, out);
  return out;
}

bool is_keyframe_request(const RtcpPacket& packet) {
  return std::holds_alternative<PictureLossIndication>(packet) ||
         std::holds_alternative<FullIntraRequest>(packet);
}

std::string rtcp_to_string(const RtcpPacket& packet) {
  struct Text {
    std::string operator()(const SenderReport& p) const {
      return fmt::format(
          "SenderReport {{ ssrc: {}, ntp: {}, rtp: {}, packets: {}, octets: {}, reports: [{}] }}",
          p.ssrc, p.ntp_timestamp, p.rtp_timestamp, p.packet_count, p.octet_count,
          block_text(p.report_blocks));
    }
    std::string operator()(const ReceiverReport& p) const {
      return fmt::format("ReceiverReport {{ ssrc: {}, reports: [{}] }}", p.ssrc,
                         block_text(p.report_blocks));
    }
    std::string operator()(const SourceDescription& p) const {
      std::string s;
      for (const auto& c : p.chunks) {
        s += fmt::format("{}{{ ssrc: {}", s.empty() ? "" : ", ", c.ssrc);
        for (const auto& i : c.items)
          s += fmt::format(", {}: {:?}", i.type, i.value);
        s += " }";
      }
      return fmt::format("SourceDescription {{ chunks: [{}] }}", s);
    }
    std::string operator()(const Goodbye& p) const {
      return fmt::format("Goodbye {{ ssrcs: [{}], reason: {:?} }}", fmt::join(p.ssrcs, ", "),
                         p.reason);
    }
    std::string operator()(const GenericNack& p) const {
      return fmt::format("GenericNack {{ sender_ssrc: {}, media_ssrc: {}, lost: [{}] }}",
                         p.sender_ssrc, p.media_ssrc, fmt::join(p.sequence_numbers(), ", "));
    }
    std::string operator()(const PictureLossIndication& p) const {
      return fmt::format("PictureLossIndication {{ sender_ssrc: {}, media_ssrc: {} }}",
                         p.sender_ssrc, p.media_ssrc);
    }
    std::string operator()(const FullIntraRequest& p) const {
      std::string s;
      for (const auto& e : p.entries)
        s += fmt::format("{}{{ ssrc: {}, seq: {} }}", s.empty() ? "" : ", ", e.ssrc,
                         e.sequence_number);
      return fmt::format("FullIntraRequest {{ sender_ssrc: {}, entries: [{}] }}", p.sender_ssrc, s);
    }
    std::string operator()(const ReceiverEstimatedMaxBitrate& p) const {
      return fmt::format(
          "ReceiverEstimatedMaxBitrate {{ sender_ssrc: {}, bitrate: {}, ssrcs: [{}] }}",
          p.sender_ssrc, p.bitrate, fmt::join(p.ssrcs, ", "));
    }
    std::string operator()(const TransportFeedback& p) const {
      return fmt::format(
          "TransportFeedback {{ sender_ssrc: {}, media_ssrc: {}, base: {}, count: {}, "
          "reference_time: {}, feedback_count: {} }}",
          p.sender_ssrc, p.media_ssrc, p.base_sequence, p.packets.size(), p.reference_time,
          p.feedback_count);
    }
    std::string operator()(const UnknownRtcp& p) const {
      return fmt::format("UnknownRtcp {{ packet_type: {}, count: {}, body: {} bytes }}",
                         p.packet_type, p.count, p.body.size());
    }
  };
  return std::visit(Text{}, packet);
}

}  // namespace kestrovan::rtc
