#include "webrtc/transport/transport_types.h"

#include <fmt/format.h>

#include "ice/candidate.h"

namespace kestrovan::webrtc {
namespace {

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// 64-bit mix of splitmix64, enough to spread the address hashes by the seed.
size_t mix(size_t h) {
  uint64_t z = static_cast<uint64_t>(h) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<size_t>(z ^ (z >> 31));
}

}  // namespace

std::string FourTuple::debug_text() const {
  return fmt::format("FourTuple {{ local_addr: {}, peer_addr: {} }}", local_addr.to_string(),
                     peer_addr.to_string());
}

size_t FourTupleHash::operator()(const FourTuple& t) const noexcept {
  std::hash<SocketAddress> h;
  return mix(seed ^ mix(h(t.local_addr)) ^ (mix(h(t.peer_addr)) << 1));
}

std::string RTCIceCandidateInit::debug_text() const {
  return fmt::format(
      "RTCIceCandidateInit {{ candidate: \"{}\", sdp_mid: {}, sdp_mline_index: {}, "
      "username_fragment: {}, url: {} }}",
      candidate, optional_text(sdp_mid),
      sdp_mline_index ? fmt::format("Some({})", *sdp_mline_index) : std::string("None"),
      optional_text(username_fragment), optional_text(url));
}

Result<RTCIceCandidateInit, std::string> candidate_to_init(const ice::Candidate& candidate) {
  std::string line = ice::marshal_candidate(candidate);
  if (line.empty())
    return Err{std::string("candidate has no line form")};
  RTCIceCandidateInit init;
  init.candidate = "candidate:" + line;
  init.sdp_mid = "";
  init.sdp_mline_index = 0;
  return init;
}

}  // namespace kestrovan::webrtc
