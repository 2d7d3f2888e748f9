#include "rtc/rtp_packet.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/check.h"

namespace kestrovan::rtc {
namespace {

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           synchronization source (SSRC) identifier            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |            contributing source (CSRC) identifiers             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      defined by profile       |           length              |  (X set; RFC 3550 5.3.1)
// |                        header extension                       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

bool fits_one_byte(const std::vector<RtpExtension>& extensions) {
  return std::all_of(extensions.begin(), extensions.end(), [](const RtpExtension& e) {
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
}

// The profile actually written, or nullopt for no extension header.
std::optional<uint16_t> written_profile(const RtpHeader& h) {
  if (!h.extension_profile) {
    if (h.extensions.empty())
      return std::nullopt;
    return fits_one_byte(h.extensions) ? kOneByteExtensionProfile : kTwoByteExtensionProfile;
  }
  if (*h.extension_profile == kOneByteExtensionProfile && !fits_one_byte(h.extensions))
    return kTwoByteExtensionProfile;
  return h.extension_profile;
}

size_t extension_body_size(const RtpHeader& h, uint16_t profile) {
  if (!is_rfc8285_profile(profile))
    return h.raw_extension.size();
  const size_t per_element = profile == kOneByteExtensionProfile ? 1 : 2;
  size_t n = 0;
  for (const auto& e : h.extensions)
    n += per_element + e.data.size();
  return (n + 3) & ~size_t{3};
}

}  // namespace

uint32_t RtpPacketView::csrc(size_t index) const {
  CHECK(index < csrc_count_);
  ByteReader r(bytes_.subspan(kRtpFixedHeaderSize + 4 * index, 4));
  return *r.u32();
}

std::optional<RtpPacketView> RtpPacketView::parse(ByteSpan packet) {
  ByteReader r(packet);
  RtpPacketView v;
  v.bytes_ = packet;
  auto b0 = r.u8();
  auto b1 = r.u8();
  auto seq = r.u16();
  auto ts = r.u32();
  auto ssrc = r.u32();
  if (!ssrc)
    return std::nullopt;
  if ((*b0 >> 6) != 2)
    return std::nullopt;
  const bool padding = (*b0 & 0x20) != 0;
  v.has_extension_ = (*b0 & 0x10) != 0;
  v.csrc_count_ = *b0 & 0x0F;
  v.marker_ = (*b1 & 0x80) != 0;
  v.payload_type_ = *b1 & 0x7F;
  v.sequence_number_ = *seq;
  v.timestamp_ = *ts;
  v.ssrc_ = *ssrc;
  if (!r.skip(4u * v.csrc_count_))
    return std::nullopt;
  if (v.has_extension_) {
    auto profile = r.u16();
    auto words = r.u16();
    if (!words)
      return std::nullopt;
    auto block = r.take(4u * *words);
    if (!block)
      return std::nullopt;
    v.extension_profile_ = *profile;
    v.extension_block_ = *block;
    if (is_rfc8285_profile(*profile) &&
        !walk_rtp_extensions(*profile, *block, [](uint8_t, ByteSpan) {}))
      return std::nullopt;
  }
  v.header_size_ = r.position();
  ByteSpan rest = r.rest();
  if (padding) {
    // RFC 3550 5.1: the last octet counts the padding, itself included.
    if (rest.empty())
      return std::nullopt;
    const auto count = static_cast<uint8_t>(rest.back());
    if (count == 0 || count > rest.size())
      return std::nullopt;
    v.padding_size_ = count;
    rest = rest.first(rest.size() - count);
  }
  v.payload_ = rest;
  return v;
}

std::optional<ByteSpan> RtpPacketView::extension(uint8_t id) const {
  std::optional<ByteSpan> found;
  for_each_extension([&](uint8_t eid, ByteSpan data) {
    if (eid == id && !found)
      found = data;
  });
  return found;
}

RtpPacket RtpPacketView::to_packet() const {
  RtpPacket p;
  p.header.marker = marker_;
  p.header.payload_type = payload_type_;
  p.header.sequence_number = sequence_number_;
  p.header.timestamp = timestamp_;
  p.header.ssrc = ssrc_;
  p.header.csrcs.reserve(csrc_count_);
  for (size_t i = 0; i < csrc_count_; ++i)
    p.header.csrcs.push_back(csrc(i));
  if (has_extension_) {
    p.header.extension_profile = extension_profile_;
    if (is_rfc8285_profile(extension_profile_)) {
      for_each_extension([&](uint8_t id, ByteSpan data) {
        p.header.extensions.push_back({id, Bytes(data.begin(), data.end())});
      });
    } else {
      p.header.raw_extension.assign(extension_block_.begin(), extension_block_.end());
    }
  }
  p.payload.assign(payload_.begin(), payload_.end());
  p.padding_size = padding_size_;
  return p;
}

std::optional<RtpPacket> RtpPacket::parse(ByteSpan packet) {
  auto view = RtpPacketView::parse(packet);
  if (!view)
    return std::nullopt;
  return view->to_packet();
}

size_t RtpPacket::serialized_size() const {
  size_t n = kRtpFixedHeaderSize + 4 * header.csrcs.size() + payload.size() + padding_size;
  if (auto profile = written_profile(header))
    n += 4 + extension_body_size(header, *profile);
  return n;
}

void RtpPacket::serialize(Bytes& out) const {
  CHECK(header.csrcs.size() <= kMaxCsrcs);
  CHECK(header.payload_type < 128);
  const auto profile = written_profile(header);
  out.reserve(out.size() + serialized_size());
  ByteWriter w(out);
  w.u8(static_cast<uint8_t>(0x80 | (padding_size ? 0x20 : 0) | (profile ? 0x10 : 0) |
                            header.csrcs.size()));
  w.u8(static_cast<uint8_t>((header.marker ? 0x80 : 0) | header.payload_type));
  w.u16(header.sequence_number);
  w.u32(header.timestamp);
  w.u32(header.ssrc);
  for (uint32_t csrc : header.csrcs)
    w.u32(csrc);
  if (profile) {
    const size_t body = extension_body_size(header, *profile);
    CHECK(body % 4 == 0 && body / 4 <= 0xFFFF);
    w.u16(*profile);
    w.u16(static_cast<uint16_t>(body / 4));
    const size_t start = w.size();
    if (!is_rfc8285_profile(*profile)) {
      w.bytes(header.raw_extension);
    } else {
      for (const auto& e : header.extensions) {
        if (*profile == kOneByteExtensionProfile) {
          w.u8(static_cast<uint8_t>((e.id << 4) | (e.data.size() - 1)));
        } else {
          CHECK(e.id != 0 && e.data.size() <= 255);
          w.u8(e.id);
          w.u8(static_cast<uint8_t>(e.data.size()));
        }
        w.bytes(e.data);
      }
      w.zeros(body - (w.size() - start));
    }
  }
  w.bytes(payload);
  if (padding_size) {
    w.zeros(padding_size - 1u);
    w.u8(padding_size);
  }
}

Bytes RtpPacket::serialize() const {
  Bytes out;
  // With room for the SRTP tag (and index) that protecting adds in place.
  out.reserve(serialized_size() + 20);
  serialize(out);
  return out;
}

const RtpExtension* RtpPacket::extension(uint8_t id) const {
  for (const auto& e : header.extensions)
    if (e.id == id)
      return &e;
  return nullptr;
}

void RtpPacket::set_extension(uint8_t id, ByteSpan data) {
  CHECK(id != 0 && data.size() <= 255);
  for (auto& e : header.extensions) {
    if (e.id == id) {
      e.data.assign(data.begin(), data.end());
      return;
    }
  }
  header.extensions.push_back({id, Bytes(data.begin(), data.end())});
}

bool RtpPacket::remove_extension(uint8_t id) {
  auto it = std::find_if(header.extensions.begin(), header.extensions.end(),
                         [&](const RtpExtension& e) { return e.id == id; });
  if (it == header.extensions.end())
    return false;
  header.extensions.erase(it);
  return true;
}

std::string RtpPacket::to_string() const {
  return fmt::format(
      "RtpPacket {{ ssrc: {}, seq: {}, ts: {}, pt: {}, marker: {}, extensions: {}, payload: {} "
      "bytes }}",
      header.ssrc, header.sequence_number, header.timestamp, header.payload_type, header.marker,
      header.extensions.size(), payload.size());
}

bool looks_like_rtcp(ByteSpan packet) {
  if (packet.size() < 2)
    return false;
  const auto pt = static_cast<uint8_t>(packet[1]);
  return pt >= 192 && pt <= 223;
}

}  // namespace kestrovan::rtc
