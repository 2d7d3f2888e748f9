// The SDP attributes a WebRTC offerer writes and reads, as values with parse and text forms:
// rtpmap and fmtp (RFC 8866 6.6, 6.15), rtcp-fb (RFC 4585 4.2), extmap (RFC 8285 8), fingerprint
// and setup (RFC 8122, 4145), ssrc and ssrc-group (RFC 5576), msid (RFC 8830), group (RFC 5888,
// BUNDLE RFC 9143), sctp-port and max-message-size (RFC 8841) and the media direction.
// parse gives nullopt for a value that does not follow the attribute's grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtp_parameters.h"

namespace kestrovan::rtc {

// a=rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]
struct SdpRtpMap {
  uint8_t payload_type = 0;
  std::string encoding_name;
  uint32_t clock_rate = 0;
  std::optional<uint16_t> channels;
  static std::optional<SdpRtpMap> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpRtpMap&) const = default;
};

// a=fmtp:<payload type> <parameters>
struct SdpFmtp {
  uint8_t payload_type = 0;
  std::string parameters;
  static std::optional<SdpFmtp> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpFmtp&) const = default;
};

// a=rtcp-fb:<payload type or *> <type> [<parameter>]
struct SdpRtcpFb {
  std::optional<uint8_t> payload_type;  // nullopt: "*", every payload type of the section
  RtcpFeedback feedback;
  static std::optional<SdpRtcpFb> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpRtcpFb&) const = default;
};

// a=extmap:<id>[/<direction>] <uri> [<extension attributes>]
struct SdpExtmap {
  RtpHeaderExtensionParameters extension;
  std::string attributes;
  static std::optional<SdpExtmap> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpExtmap&) const = default;
};

// a=fingerprint:<hash function> <upper-case hex pairs joined by colons>
struct SdpFingerprint {
  std::string hash_function;  // lower case: "sha-256"
  std::string value;          // "AB:CD:..."
  static std::optional<SdpFingerprint> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpFingerprint&) const = default;
};

enum class DtlsSetup : uint8_t { ActPass, Active, Passive, HoldConn };
std::optional<DtlsSetup> parse_dtls_setup(std::string_view value);
std::string_view dtls_setup_name(DtlsSetup setup);

enum class MediaDirection : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view media_direction_name(MediaDirection direction);  // the attribute name
std::optional<MediaDirection> parse_media_direction(std::string_view name);
// The direction the far side takes for ours: sendonly <-> recvonly.
MediaDirection reverse_direction(MediaDirection direction);

// a=ssrc:<ssrc> <attribute>[:<value>]
struct SdpSsrc {
  uint32_t ssrc = 0;
  std::string attribute;
  std::optional<std::string> value;
  static std::optional<SdpSsrc> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpSsrc&) const = default;
};

// a=ssrc-group:<semantics> <ssrc> ...
struct SdpSsrcGroup {
  std::string semantics;
  std::vector<uint32_t> ssrcs;
  static std::optional<SdpSsrcGroup> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpSsrcGroup&) const = default;
};

// a=msid:<stream id> [<track id>]; "-" is the stream id of a track without a stream.
struct SdpMsid {
  std::string stream_id;
  std::string track_id;
  static std::optional<SdpMsid> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpMsid&) const = default;
};

// a=group:<semantics> <mid> ...
struct SdpGroup {
  std::string semantics;  // "BUNDLE"
  std::vector<std::string> mids;
  static std::optional<SdpGroup> parse(std::string_view value);
  std::string to_string() const;
  bool operator==(const SdpGroup&) const = default;
};

// A decimal attribute value (sctp-port, max-message-size), surrounding spaces allowed.
std::optional<uint64_t> parse_sdp_number(std::string_view value);

}  // namespace kestrovan::rtc
