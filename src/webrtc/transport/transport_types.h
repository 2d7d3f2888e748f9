// Values the WebRTC layer's transports, driver and protocol core exchange: the layer's error,
// datagrams with their addresses, four-tuples, candidates in their signalled form, ICE servers and
// the transport policy. Plain values; no thread affinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/socket_address.h"
#include "ice/ice_url.h"
#include "platform/clock.h"
#include "runtime/io_types.h"

namespace kestrovan::ice {
struct Candidate;
}

namespace kestrovan::webrtc {

// The layer runs on the process's runtime, whose tasks, sockets, timers and primitives it names
// as its own.
using namespace kestrovan::runtime;
using platform::SteadyTime;
using kestrovan::IpAddress;
using kestrovan::SocketAddress;

// The layer's one error: an I/O error with the system's error, or a general error with a text.
struct WebrtcError {
  enum class Kind : uint8_t { Io, General };
  Kind kind = Kind::General;
  std::error_code io;
  std::string text;

  static WebrtcError from_io(std::error_code code) { return {Kind::Io, code, code.message()}; }
  static WebrtcError general(std::string text) { return {Kind::General, {}, std::move(text)}; }
  const std::string& message() const { return text; }
};

enum class TransportProtocol : uint8_t { Udp, Tcp };

// One datagram with where it came from or goes to; received datagrams carry their arrival time.
struct TaggedDatagram {
  SteadyTime now;
  SocketAddress local_addr;
  SocketAddress peer_addr;
  TransportProtocol protocol = TransportProtocol::Udp;
  std::optional<uint8_t> ecn;  // absent in the datagrams this layer makes
  Bytes payload;
};

// Our end and the far end. Equality and hashing cover both addresses whole.
struct FourTuple {
  SocketAddress local_addr;
  SocketAddress peer_addr;

  bool operator==(const FourTuple&) const = default;
  // "FourTuple { local_addr: 192.0.2.1:5000, peer_addr: 198.51.100.7:3478 }".
  std::string debug_text() const;
};

struct FourTupleHash {
  // A per-map seed keeps the layout of a map unpredictable to senders of datagrams.
  size_t seed = 0;
  size_t operator()(const FourTuple& t) const noexcept;
};

// A candidate as exchanged with the remote peer (the W3C RTCIceCandidateInit dictionary).
struct RTCIceCandidateInit {
  std::string candidate;  // the candidate line, with or without the leading "candidate:"
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;

  bool operator==(const RTCIceCandidateInit&) const = default;
  // The end-of-candidates marker: an empty candidate and every other member absent.
  static RTCIceCandidateInit end_of_candidates() { return {}; }
  bool is_end_of_candidates() const { return *this == RTCIceCandidateInit{}; }
  // "RTCIceCandidateInit { candidate: \"...\", sdp_mid: Some(\"\"), ... }".
  std::string debug_text() const;
};

// The local candidate in its signalled form: "candidate:" and the line, sdp_mid "", index 0.
Result<RTCIceCandidateInit, std::string> candidate_to_init(const ice::Candidate& candidate);

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const RTCIceServer&) const = default;
};

enum class RTCIceTransportPolicy : uint8_t { Unspecified = 0, All = 1, Relay = 2 };

// The word of a parsed server URL's transport: "udp", "tcp" or "unknown".
inline std::string_view write_network_type(ice::ProtoType transport) {
  return ice::url_proto_text(transport);
}

}  // namespace kestrovan::webrtc

