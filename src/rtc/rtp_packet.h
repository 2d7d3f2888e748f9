// RTP packets (RFC 3550 section 5.1) with header extensions in the one-byte and two-byte forms of
// RFC 8285.
//
// Two shapes:
// - RtpPacketView: parsed in place over the received bytes; no allocation, valid while the bytes
//   live. The hot receive path reads fields and extensions through it.
// - RtpPacket: an owned value (header and payload) that moves whole through tracks, channels and
// the
//   driver, and serializes back to wire bytes.
// Neither throws on outside input: parse gives nullopt for bytes that are not a well-formed packet.
// Plain values with no shared state: any thread may use its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace kestrovan::rtc {

inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;  // RFC 8285 section 4.2
inline constexpr uint16_t kTwoByteExtensionProfile =
    0x1000;  // RFC 8285 section 4.3 (low 4 bits: appbits)
inline constexpr size_t kRtpFixedHeaderSize = 12;
inline constexpr size_t kMaxCsrcs = 15;

// One RFC 8285 element: local identifier and its data.
struct RtpExtension {
  uint8_t id = 0;
  Bytes data;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;  // 7 bits
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  // RFC 8285 elements in wire order (ids unique).
  std::vector<RtpExtension> extensions;
  // The extension profile to write. nullopt: none when there are no elements, else the one-byte
  // form when every element fits it (id 1-14, 1-16 bytes), else the two-byte form. A parsed packet
  // keeps the profile it arrived with; a one-byte profile whose elements no longer fit is written
  // two-byte.
  std::optional<uint16_t> extension_profile;
  // Body of an extension whose profile is neither RFC 8285 form, kept as is (whole 32-bit words).
  Bytes raw_extension;

  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacket {
  RtpHeader header;
  Bytes payload;
  uint8_t padding_size = 0;  // RFC 3550 section 5.1 P bit: padding bytes including the count byte

  static std::optional<RtpPacket> parse(ByteSpan packet);
  size_t serialized_size() const;
  void serialize(Bytes& out) const;  // appends
  Bytes serialize() const;

  const RtpExtension* extension(uint8_t id) const;
  // Replaces the element with this id or appends one. id 1-255; data at most 255 bytes.
  void set_extension(uint8_t id, ByteSpan data);
  bool remove_extension(uint8_t id);

  // "RtpPacket { ssrc: .., seq: .., ts: .., pt: .., marker: .., payload: N bytes }" for logs.
  std::string to_string() const;
  bool operator==(const RtpPacket&) const = default;
};

class RtpPacketView {
 public:
  // Checks the whole layout, extension elements included.
  static std::optional<RtpPacketView> parse(ByteSpan packet);

  bool marker() const { return marker_; }
  uint8_t payload_type() const { return payload_type_; }
  uint16_t sequence_number() const { return sequence_number_; }
  uint32_t timestamp() const { return timestamp_; }
  uint32_t ssrc() const { return ssrc_; }
  size_t csrc_count() const { return csrc_count_; }
  uint32_t csrc(size_t index) const;
  bool has_extension() const { return has_extension_; }
  uint16_t extension_profile() const { return extension_profile_; }
  ByteSpan extension_block() const { return extension_block_; }
  // The data of the RFC 8285 element with this id, when the packet has one.
  std::optional<ByteSpan> extension(uint8_t id) const;
  ByteSpan payload() const { return payload_; }
  uint8_t padding_size() const { return padding_size_; }
  size_t header_size() const { return header_size_; }
  ByteSpan bytes() const { return bytes_; }

  RtpPacket to_packet() const;

  // Calls f(id, data) for every RFC 8285 element in wire order; false when the block is not one.
  template <class F>
  bool for_each_extension(F&& f) const;

 private:
  ByteSpan bytes_;
  ByteSpan extension_block_;
  ByteSpan payload_;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  uint16_t sequence_number_ = 0;
  uint16_t extension_profile_ = 0;
  uint8_t payload_type_ = 0;
  uint8_t csrc_count_ = 0;
  uint8_t padding_size_ = 0;
  bool marker_ = false;
  bool has_extension_ = false;
  size_t header_size_ = 0;
};

// Walks an RFC 8285 extension block; f(id, data) for each element. False for a malformed block
// (an element running past the end). Padding bytes (id 0) are skipped one byte at a time; a
// one-byte id 15 ends the walk (RFC 8285 section 4.2).
template <class F>
bool walk_rtp_extensions(uint16_t profile, ByteSpan block, F&& f) {
  const bool one_byte = profile == kOneByteExtensionProfile;
  size_t i = 0;
  while (i < block.size()) {
    const auto b0 = static_cast<uint8_t>(block[i]);
    if (one_byte) {
      const uint8_t id = b0 >> 4;
      if (id == 0) {  // a padding byte; its length bits are ignored
        ++i;
        continue;
      }
      if (id == 15)
        return true;
      const size_t len = (b0 & 0x0F) + 1u;
      if (i + 1 + len > block.size())
        return false;
      f(id, block.subspan(i + 1, len));
      i += 1 + len;
    } else {
      if (b0 == 0) {
        ++i;
        continue;
      }
      if (i + 2 > block.size())
        return false;
      const size_t len = static_cast<uint8_t>(block[i + 1]);
      if (i + 2 + len > block.size())
        return false;
      f(b0, block.subspan(i + 2, len));
      i += 2 + len;
    }
  }
  return true;
}

inline bool is_rfc8285_profile(uint16_t profile) {
  return profile == kOneByteExtensionProfile || (profile & 0xFFF0) == kTwoByteExtensionProfile;
}

template <class F>
bool RtpPacketView::for_each_extension(F&& f) const {
  if (!has_extension_ || !is_rfc8285_profile(extension_profile_))
    return false;
  return walk_rtp_extensions(extension_profile_, extension_block_, f);
}

// RFC 5761 section 4: with RTP and RTCP on one port, a second byte of 192-223 (payload types
// 64-95 with the marker bit) marks RTCP.
bool looks_like_rtcp(ByteSpan packet);

}  // namespace kestrovan::rtc
