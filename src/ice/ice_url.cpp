#include "ice/ice_url.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/socket_address.h"

namespace kestrovan::ice {
namespace {

struct GenericUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::optional<std::string> query;
};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (is_digit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The parts of an absolute URL with an authority ("scheme://host:port/path?query#fragment") by
// the WHATWG rules for schemes that are not special.
Result<GenericUrl, std::string> parse_generic(std::string_view text) {
  GenericUrl u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0]))
    return Err{std::string("relative URL without a base")};
  for (char c : text.substr(0, sep)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return Err{std::string("relative URL without a base")};
    u.scheme += ascii_lower(c);
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);

  std::string_view host_text;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return Err{std::string("invalid IPv6 address")};
    auto ip = IpAddress::parse(authority.substr(1, close - 1));
    if (!ip || !ip->is_v6())
      return Err{std::string("invalid IPv6 address")};
    u.host = "[" + ip->to_string() + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return Err{std::string("invalid port number")};
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto colon = authority.find(':');
    host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : host_text) {
      if (c == ' ' || c == '#' || c == '/' || c == '<' || c == '>' || c == '?' || c == '@' ||
          c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
          static_cast<unsigned char>(c) < 0x20)
        return Err{std::string("invalid domain character")};
    }
    if (!host_text.empty())
      u.host = std::string(host_text);
  }
  if (has_port && !port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c))
        return Err{std::string("invalid port number")};
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535)
        return Err{std::string("invalid port number")};
    }
    u.port = static_cast<uint16_t>(port);
  }
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    query = query.substr(0, query.find('#'));
    u.query = std::string(query);
  }
  return u;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      out.emplace_back(form_decode(piece.substr(0, eq)), eq == std::string_view::npos
                                                             ? std::string()
                                                             : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos)
      break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string_view scheme_text(SchemeType s) {
  switch (s) {
    case SchemeType::Stun:
      return "stun";
    case SchemeType::Stuns:
      return "stuns";
    case SchemeType::Turn:
      return "turn";
    case SchemeType::Turns:
      return "turns";
    case SchemeType::Unknown:
      break;
  }
  return "unknown";
}

std::string_view url_proto_text(ProtoType p) {
  switch (p) {
    case ProtoType::Udp:
      return "udp";
    case ProtoType::Tcp:
      return "tcp";
    case ProtoType::Unknown:
      break;
  }
  return "unknown";
}

ProtoType proto_type_from_text(std::string_view text) {
  if (text == "udp")
    return ProtoType::Udp;
  if (text == "tcp")
    return ProtoType::Tcp;
  return ProtoType::Unknown;
}

Result<IceUrl, IceError> ice_url_parse(std::string_view text) {
  if (text.find("//") != std::string_view::npos)
    return Err{ice_error(IceErrorKind::ErrInvalidUrl)};
  auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return Err{ice_error(IceErrorKind::ErrSchemeType)};
  std::string rewritten =
      std::string(text.substr(0, colon)) + "://" + std::string(text.substr(colon + 1));
  auto g = parse_generic(rewritten);
  if (!g)
    return Err{ice_error(IceErrorKind::Url, g.error())};

  IceUrl url;
  if (g->scheme == "stun")
    url.scheme = SchemeType::Stun;
  else if (g->scheme == "stuns")
    url.scheme = SchemeType::Stuns;
  else if (g->scheme == "turn")
    url.scheme = SchemeType::Turn;
  else if (g->scheme == "turns")
    url.scheme = SchemeType::Turns;

  if (!g->host)
    return Err{ice_error(IceErrorKind::ErrHost)};
  std::string_view host = *g->host;
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.front())))
    host.remove_prefix(1);
  while (!host.empty() && std::isspace(static_cast<unsigned char>(host.back())))
    host.remove_suffix(1);
  while (!host.empty() && host.front() == '[')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ']')
    host.remove_suffix(1);
  url.host = std::string(host);

  bool secure = url.scheme == SchemeType::Stuns || url.scheme == SchemeType::Turns;
  url.port = g->port.value_or(secure ? 5349 : 3478);

  auto pairs =
      g->query ? form_pairs(*g->query) : std::vector<std::pair<std::string, std::string>>{};
  switch (url.scheme) {
    case SchemeType::Stun:
    case SchemeType::Stuns:
      if (!pairs.empty())
        return Err{ice_error(IceErrorKind::ErrStunQuery)};
      url.proto = url.scheme == SchemeType::Stun ? ProtoType::Udp : ProtoType::Tcp;
      break;
    case SchemeType::Turn:
    case SchemeType::Turns:
      if (pairs.size() > 1)
        return Err{ice_error(IceErrorKind::ErrInvalidQuery)};
      if (pairs.empty()) {
        url.proto = url.scheme == SchemeType::Turn ? ProtoType::Udp : ProtoType::Tcp;
      } else {
        if (pairs[0].first != "transport")
          return Err{ice_error(IceErrorKind::ErrInvalidQuery)};
        url.proto = proto_type_from_text(pairs[0].second);
        if (url.proto == ProtoType::Unknown)
          return Err{ice_error(IceErrorKind::ErrProtoType)};
      }
      break;
    case SchemeType::Unknown:
      return Err{ice_error(IceErrorKind::ErrSchemeType)};
  }
  return url;
}

std::string ice_url_fmt(const IceUrl& url) {
  std::string host = url.host.find("::") != std::string::npos ? "[" + url.host + "]" : url.host;
  std::string out = fmt::format("{}:{}:{}", scheme_text(url.scheme), host, url.port);
  if (url.scheme == SchemeType::Turn || url.scheme == SchemeType::Turns)
    out += fmt::format("?transport={}", url_proto_text(url.proto));
  return out;
}

}  // namespace kestrovan::ice
