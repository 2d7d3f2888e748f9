#include "ice/candidate.h"

#include <fmt/format.h>

#include <random>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ice/crc32c.h"

namespace kestrovan::ice {
namespace {

constexpr std::string_view kIdAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+";
constexpr std::string_view kMdnsSuffix = ".local";

bool is_mdns_name(std::string_view address) {
  return address.size() >= kMdnsSuffix.size() && address.ends_with(kMdnsSuffix);
}

// Unsigned decimal with an optional leading "+", with the error texts of the shared error type.
template <class T>
Result<T, IceError> parse_uint(std::string_view field) {
  if (field.empty())
    return Err{ice_error(IceErrorKind::ParseInt, "cannot parse integer from empty string")};
  std::string_view digits = field;
  if (digits.front() == '+')
    digits.remove_prefix(1);
  if (digits.empty())
    return Err{ice_error(IceErrorKind::ParseInt, "invalid digit found in string")};
  uint64_t v = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return Err{ice_error(IceErrorKind::ParseInt, "invalid digit found in string")};
    if (!too_large) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > std::numeric_limits<T>::max())
        too_large = true;
    }
  }
  if (too_large)
    return Err{ice_error(IceErrorKind::ParseInt, "number too large to fit in target type")};
  return static_cast<T>(v);
}

Candidate base_record(CandidateConfig& c) {
  Candidate out;
  out.id = c.candidate_id.empty() ? generate_candidate_id() : std::move(c.candidate_id);
  out.component = c.component;
  out.address = std::move(c.address);
  out.port = c.port;
  out.foundation_override = std::move(c.foundation);
  out.priority_override = c.priority;
  return out;
}

CandidateResult build_reflexive(CandidateConfig base,
                                std::string rel_addr,
                                uint16_t rel_port,
                                std::optional<std::string> url,
                                CandidateType type) {
  auto ip = IpAddress::parse(base.address);
  if (!ip)
    return Err{ice_error(IceErrorKind::ErrAddressParseFailed)};
  auto nt = determine_network_type(base.network, *ip);
  if (!nt)
    return Err{nt.error()};
  Candidate c = base_record(base);
  c.network_type = *nt;
  c.candidate_type = type;
  c.resolved_addr = SocketAddress{*ip, c.port};
  c.related_address = CandidateRelatedAddress{std::move(rel_addr), rel_port};
  c.url = std::move(url);
  return c;
}

}  // namespace

std::string_view candidate_type_text(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
    case CandidateType::Unspecified:
      break;
  }
  return "Unknown candidate type";
}

std::string_view candidate_type_name(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "Host";
    case CandidateType::ServerReflexive:
      return "ServerReflexive";
    case CandidateType::PeerReflexive:
      return "PeerReflexive";
    case CandidateType::Relay:
      return "Relay";
    case CandidateType::Unspecified:
      break;
  }
  return "Unspecified";
}

uint32_t candidate_type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return 126;
    case CandidateType::ServerReflexive:
      return 100;
    case CandidateType::PeerReflexive:
      return 110;
    case CandidateType::Relay:
    case CandidateType::Unspecified:
      break;
  }
  return 0;
}

std::string_view network_type_text(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
      return "udp4";
    case NetworkType::Udp6:
      return "udp6";
    case NetworkType::Tcp4:
      return "tcp4";
    case NetworkType::Tcp6:
      return "tcp6";
    case NetworkType::Unspecified:
      break;
  }
  return "unspecified";
}

std::string_view network_type_name(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
      return "Udp4";
    case NetworkType::Udp6:
      return "Udp6";
    case NetworkType::Tcp4:
      return "Tcp4";
    case NetworkType::Tcp6:
      return "Tcp6";
    case NetworkType::Unspecified:
      break;
  }
  return "Unspecified";
}

std::string_view network_short(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
    case NetworkType::Udp6:
      return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6:
      return "tcp";
    case NetworkType::Unspecified:
      break;
  }
  return "Unspecified";
}

bool network_type_is_tcp(NetworkType t) {
  return t == NetworkType::Tcp4 || t == NetworkType::Tcp6;
}

std::string_view tcp_type_text(TcpType t) {
  switch (t) {
    case TcpType::Active:
      return "active";
    case TcpType::Passive:
      return "passive";
    case TcpType::SimultaneousOpen:
      return "so";
    case TcpType::Unspecified:
      break;
  }
  return "unspecified";
}

TcpType tcp_type_from_text(std::string_view text) {
  if (text == "active")
    return TcpType::Active;
  if (text == "passive")
    return TcpType::Passive;
  if (text == "so")
    return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

std::vector<NetworkType> all_network_types() {
  return {NetworkType::Udp4, NetworkType::Udp6, NetworkType::Tcp4, NetworkType::Tcp6};
}

std::string generate_candidate_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kIdAlphabet.size() - 1);
  std::string id = "candidate:";
  for (int i = 0; i < 32; ++i)
    id += kIdAlphabet[pick(rng)];
  return id;
}

Result<NetworkType, IceError> determine_network_type(std::string_view network,
                                                     const IpAddress& ip) {
  const std::string lower = ascii_lower(network.substr(0, 3));
  if (lower == "udp")
    return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
  if (lower == "tcp")
    return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
  return Err{ice_error(IceErrorKind::ErrDetermineNetworkType)};
}

CandidateResult new_candidate_host(CandidateHostConfig config) {
  CandidateConfig& base = config.base;
  Candidate c;
  if (is_mdns_name(base.address)) {
    std::string network = base.network;
    c = base_record(base);
    c.network_type = NetworkType::Udp4;
    c.resolved_addr = SocketAddress{};
    c.network = std::move(network);
  } else {
    auto ip = IpAddress::parse(base.address);
    if (!ip)
      return Err{ice_error(IceErrorKind::ErrAddressParseFailed)};
    auto nt = determine_network_type(base.network, *ip);
    if (!nt)
      return Err{nt.error()};
    std::string network = base.network;
    c = base_record(base);
    c.network_type = *nt;
    c.resolved_addr = SocketAddress{*ip, c.port};
    c.network = std::move(network);
  }
  c.candidate_type = CandidateType::Host;
  c.tcp_type = config.tcp_type;
  return c;
}

CandidateResult new_candidate_server_reflexive(CandidateServerReflexiveConfig config) {
  return build_reflexive(std::move(config.base), std::move(config.rel_addr), config.rel_port,
                         std::move(config.url), CandidateType::ServerReflexive);
}

CandidateResult new_candidate_relay(CandidateRelayConfig config) {
  return build_reflexive(std::move(config.base), std::move(config.rel_addr), config.rel_port,
                         std::move(config.url), CandidateType::Relay);
}

CandidateResult new_candidate_peer_reflexive(CandidatePeerReflexiveConfig config) {
  return build_reflexive(std::move(config.base), std::move(config.rel_addr), config.rel_port,
                         std::nullopt, CandidateType::PeerReflexive);
}

std::string candidate_foundation(const Candidate& c) {
  if (!c.foundation_override.empty())
    return c.foundation_override;
  std::string input;
  input.append(candidate_type_text(c.candidate_type))
      .append(c.address)
      .append(network_type_text(c.network_type));
  return std::to_string(crc32c(input));
}

uint32_t candidate_priority(const Candidate& c) {
  if (c.priority_override != 0)
    return c.priority_override;
  uint32_t local_pref = 65535;
  if (network_type_is_tcp(c.network_type)) {
    // RFC 6544 section 4.2: direction preference by candidate type and TCP type.
    uint32_t direction = 0;
    bool host_like =
        c.candidate_type == CandidateType::Host || c.candidate_type == CandidateType::Relay;
    bool reflexive = c.candidate_type == CandidateType::ServerReflexive ||
                     c.candidate_type == CandidateType::PeerReflexive;
    switch (c.tcp_type) {
      case TcpType::Active:
        direction = host_like ? 6 : reflexive ? 4 : 0;
        break;
      case TcpType::Passive:
        direction = host_like ? 4 : reflexive ? 2 : 0;
        break;
      case TcpType::SimultaneousOpen:
        direction = host_like ? 2 : reflexive ? 6 : 0;
        break;
      case TcpType::Unspecified:
        break;
    }
    local_pref = (direction << 13) + 8191;
  }
  return static_cast<uint32_t>((candidate_type_preference(c.candidate_type) << 24) +
                               (local_pref << 8) + (256u - c.component));
}

std::string marshal_candidate(const Candidate& c) {
  std::string out = fmt::format("{} {} {} {} {} {} typ {}", candidate_foundation(c), c.component,
                                network_short(c.network_type), candidate_priority(c), c.address,
                                c.port, candidate_type_text(c.candidate_type));
  if (c.tcp_type != TcpType::Unspecified)
    out += fmt::format(" tcptype {}", tcp_type_text(c.tcp_type));
  if (c.related_address)
    out += fmt::format(" raddr {} rport {}", c.related_address->address, c.related_address->port);
  return out;
}

std::string candidate_text(const Candidate& c) {
  std::string out = fmt::format("{} {} {}:{}", network_type_text(c.network_type),
                                candidate_type_text(c.candidate_type), c.address, c.port);
  if (c.related_address)
    out += fmt::format(" related {}:{}", c.related_address->address, c.related_address->port);
  return out;
}

bool candidate_equal(const Candidate& a, const Candidate& b) {
  return a.network_type == b.network_type && a.candidate_type == b.candidate_type &&
         a.address == b.address && a.port == b.port && a.tcp_type == b.tcp_type &&
         a.related_address == b.related_address;
}

std::optional<CandidateRelatedAddress> candidate_related_address(const Candidate& c) {
  return c.related_address;
}

SocketAddress candidate_base_address(const Candidate& c) {
  if ((c.candidate_type == CandidateType::ServerReflexive ||
       c.candidate_type == CandidateType::PeerReflexive) &&
      c.related_address) {
    if (auto ip = IpAddress::parse(c.related_address->address))
      return SocketAddress{*ip, c.related_address->port};
  }
  return c.resolved_addr;
}

Result<void, IceError> candidate_set_ip(Candidate& c, const IpAddress& ip) {
  auto nt = determine_network_type(c.network, ip);
  if (!nt)
    return Err{nt.error()};
  c.network_type = *nt;
  c.resolved_addr = SocketAddress{ip, c.port};
  return Ok{};
}

bool candidate_is_relayed(const Candidate& c) {
  if (c.candidate_type == CandidateType::Relay)
    return true;
  return c.candidate_type == CandidateType::PeerReflexive && candidate_priority(c) < (1u << 24);
}

CandidateResult unmarshal_candidate(std::string_view text) {
  auto f = split_white_space(text);
  if (f.size() < 8)
    return Err{ice_error(IceErrorKind::Other,
                         fmt::format("ErrAttributeTooShortIceCandidate ({})", f.size()))};
  std::string foundation(f[0]);
  auto component = parse_uint<uint16_t>(f[1]);
  if (!component)
    return Err{component.error()};
  std::string network(f[2]);
  auto priority = parse_uint<uint32_t>(f[3]);
  if (!priority)
    return Err{priority.error()};
  std::string address(f[4]);
  auto port = parse_uint<uint16_t>(f[5]);
  if (!port)
    return Err{port.error()};
  std::string_view type = f[7];

  std::string rel_addr;
  uint16_t rel_port = 0;
  TcpType tcp_type = TcpType::Unspecified;
  if (f.size() > 8) {
    if (f[8] == "raddr") {
      if (f.size() < 12)
        return Err{ice_error(IceErrorKind::Other, "ErrParseRelatedAddr: incorrect length")};
      rel_addr = std::string(f[9]);
      auto rp = parse_uint<uint16_t>(f[11]);
      if (!rp)
        return Err{rp.error()};
      rel_port = *rp;
    } else if (f[8] == "tcptype") {
      if (f.size() < 10)
        return Err{ice_error(IceErrorKind::Other, "ErrParseType: incorrect length")};
      tcp_type = tcp_type_from_text(f[9]);
    }
  }
  CandidateConfig base{"", network, address, *port, *component, *priority, foundation};
  if (type == "host")
    return new_candidate_host({base, tcp_type});
  if (type == "srflx")
    return new_candidate_server_reflexive({base, rel_addr, rel_port, std::nullopt});
  if (type == "relay")
    return new_candidate_relay({base, rel_addr, rel_port, std::nullopt});
  if (type == "prflx")
    return new_candidate_peer_reflexive({base, rel_addr, rel_port});
  return Err{ice_error(IceErrorKind::Other, fmt::format("ErrUnknownCandidateType ({})", type))};
}

}  // namespace kestrovan::ice
