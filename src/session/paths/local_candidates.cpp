#include "session/paths/local_candidates.h"

#include <string>

#include "base/log.h"
#include "session/paths/paths_log.h"
#include "session/paths/udp_check.h"

namespace kestrovan::session {

namespace {

std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i]))
      ++i;
    const size_t start = i;
    while (i < text.size() && !space(text[i]))
      ++i;
    if (i > start)
      tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

// A decimal port: an optional leading "+", digits only, at most 65535.
std::optional<uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535)
      return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// The token after the first `key`, when there is one.
const std::string* after(const std::vector<std::string>& tokens, std::string_view key) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == key)
      return i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
  }
  return nullptr;
}

bool is_udp(const std::string& token) {
  return token.size() == 3 && (token[0] | 0x20) == 'u' && (token[1] | 0x20) == 'd' &&
         (token[2] | 0x20) == 'p';
}

// RFC 1918 private or RFC 6598 shared address space: a router in front of the home router.
bool private_or_shared_v4(const IpAddress& ip) {
  if (!ip.is_v4())
    return false;
  const uint8_t* b = ip.data();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 100 && (b[1] & 0xc0) == 64);
}

}  // namespace

bool is_fixed_port_srflx(std::string_view candidate, const SocketAddress& fixed) {
  const auto tokens = tokens_of(candidate);
  if (tokens.size() < 3 || !is_udp(tokens[2]))
    return false;
  const auto* type = after(tokens, "typ");
  if (!type || *type != "srflx")
    return false;
  const auto* raddr = after(tokens, "raddr");
  if (!raddr)
    return false;
  const auto related = IpAddress::parse(*raddr);
  if (!related || !(*related == fixed.ip))
    return false;
  const auto* rport = after(tokens, "rport");
  if (!rport)
    return false;
  const auto port = port_of(*rport);
  return port && *port == fixed.port;
}

std::optional<webrtc::RTCIceCandidateInit> fixed_port_extra_candidate(
    const webrtc::RTCIceCandidateInit& gathered,
    const SocketAddress& fixed,
    const protocol::Uuid& session_id) {
  if (!is_fixed_port_srflx(gathered.candidate, fixed))
    return std::nullopt;
  auto tokens = tokens_of(gathered.candidate);
  if (tokens.size() >= 5) {
    const auto seen = IpAddress::parse(tokens[4]);
    if (seen && private_or_shared_v4(*seen)) {
      KLOG_WARN(kSessionPathsLogTarget,
                "the server sees this PC's fixed port from a " +
                    std::string(address_class_name(*seen)) +
                    " address: another router or the carrier is in front of the home router, "
                    "and a forward on it cannot bring a phone in",
                {"session_id", session_id.to_string()});
    }
  }
  if (tokens.size() < 6)
    return std::nullopt;
  const auto address = IpAddress::parse(tokens[4]);
  const auto port = port_of(tokens[5]);
  if (!address || !port || *port == fixed.port)
    return std::nullopt;
  tokens[0] += "f";
  tokens[4] = address->to_string();
  tokens[5] = std::to_string(fixed.port);
  std::string text;
  for (const auto& token : tokens) {
    if (!text.empty())
      text += ' ';
    text += token;
  }
  KLOG_INFO(kSessionPathsLogTarget,
            "the fixed port's public address offered as well (the router maps this PC's packets "
            "to another port)",
            {"session_id", session_id.to_string()});
  auto extra = gathered;
  extra.candidate = std::move(text);
  return extra;
}

bool session_local_candidates(const webrtc::RTCIceCandidateInit& gathered,
                              const SocketAddress& fixed,
                              std::vector<webrtc::RTCIceCandidateInit>* restart_candidates,
                              const SendCandidate& send,
                              const protocol::Uuid& session_id) {
  auto extra = fixed_port_extra_candidate(gathered, fixed, session_id);
  if (!extra)
    return true;
  if (restart_candidates)
    restart_candidates->push_back(*extra);
  return send(*extra);
}

}  // namespace kestrovan::session
