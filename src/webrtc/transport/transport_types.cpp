#include "webrtc/transport/transport_types.h"

#include <fmt/format.h>

#include "ice/candidate.h"

namespace kestrovan::webrtc {
namespace {

class LayerIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "webrtc io"; }
  std::string message(int value) const override {
    switch (static_cast<IoErrc>(value)) {
      case IoErrc::WriteZero:
        return "failed to write any bytes";
    }
    return "unknown I/O error";
  }
};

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

const std::error_category& io_error_category() {
  static const LayerIoCategory category;
  return category;
}

std::error_code make_error_code(IoErrc e) {
  return {static_cast<int>(e), io_error_category()};
}

bool is_transient_io_error(std::error_code code) {
  return code == std::errc::operation_would_block ||
         code == std::errc::resource_unavailable_try_again || code == std::errc::timed_out ||
         code == std::errc::interrupted || code == std::errc::connection_refused ||
         code == std::errc::connection_reset;
}

std::optional<EcnCodepoint> ecn_from_bits(uint8_t tos) {
  switch (tos & 0b11) {
    case 0b10:
      return EcnCodepoint::Ect0;
    case 0b01:
      return EcnCodepoint::Ect1;
    case 0b11:
      return EcnCodepoint::Ce;
    default:
      return std::nullopt;
  }
}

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
