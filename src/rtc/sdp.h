// SDP session descriptions (RFC 8866): the lines of a description as values, parsed from text and
// written back. This layer knows the line grammar only; the meaning of attributes for WebRTC (JSEP)
// is in sdp_attributes.h and sdp_jsep.h.
//
// Parsing is lenient where browsers differ (LF or CRLF line ends, blank lines, attribute order) and
// strict where a description would be ambiguous (a type letter this grammar does not know, a
// malformed v=, o=, c=, b=, t= or m= line, a session-only line inside a media section). Attribute
// values are kept exactly as written (a leading space included), so writing what was read gives an
// equal description. Writing always uses CRLF and the line order of RFC 8866 section 5. Plain
// values: any thread may use its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestrovan::rtc {

// a=<name> or a=<name>:<value>.
struct SdpAttribute {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const SdpAttribute&) const = default;
};

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
struct SdpOrigin {
  std::string username = "-";
  std::string session_id = "0";
  std::string session_version = "0";
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "127.0.0.1";
  bool operator==(const SdpOrigin&) const = default;
};

// c=<nettype> <addrtype> <connection-address>
struct SdpConnection {
  std::string network_type = "IN";
  std::string address_type = "IP4";
  std::string address = "0.0.0.0";
  bool operator==(const SdpConnection&) const = default;
};

// b=<bwtype>:<bandwidth>
struct SdpBandwidth {
  std::string type;
  uint64_t value = 0;
  bool operator==(const SdpBandwidth&) const = default;
};

// t=<start-time> <stop-time>, with its r= lines kept as text.
struct SdpTiming {
  uint64_t start = 0;
  uint64_t stop = 0;
  std::vector<std::string> repeats;
  bool operator==(const SdpTiming&) const = default;
};

// Attribute lookups shared by session and media level.
class SdpAttributeList {
 public:
  std::vector<SdpAttribute> attributes;

  bool has(std::string_view name) const;
  // The value of the first attribute with this name (empty text for a flag attribute).
  std::optional<std::string_view> first(std::string_view name) const;
  // The values of every attribute with this name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string name, std::optional<std::string> value = std::nullopt);
  bool operator==(const SdpAttributeList&) const = default;
};

// m=<media> <port>[/<number of ports>] <proto> <fmt> ...
struct SdpMedia : SdpAttributeList {
  std::string media;  // "audio", "video", "application"
  uint16_t port = 9;
  std::optional<uint16_t> port_count;
  std::string protocol;
  std::vector<std::string> formats;
  std::optional<std::string> title;  // i=
  std::vector<SdpConnection> connections;
  std::vector<SdpBandwidth> bandwidths;
  std::optional<std::string> key;  // k= (obsolete; kept)
  bool operator==(const SdpMedia&) const = default;
};

struct SessionDescription : SdpAttributeList {
  SdpOrigin origin;
  std::string session_name = "-";
  std::optional<std::string> information;  // i=
  std::optional<std::string> uri;          // u=
  std::vector<std::string> emails;         // e=
  std::vector<std::string> phones;         // p=
  std::optional<SdpConnection> connection;
  std::vector<SdpBandwidth> bandwidths;
  std::vector<SdpTiming> timings{SdpTiming{}};
  std::optional<std::string> zone_adjustments;  // z=
  std::optional<std::string> key;               // k=
  std::vector<SdpMedia> media;

  // Errors name the line: "line 4: the m= line has no port".
  static Result<SessionDescription, std::string> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SessionDescription&) const = default;
};

}  // namespace kestrovan::rtc
