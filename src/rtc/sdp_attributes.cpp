#include "rtc/sdp_attributes.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/ascii.h"
#include "rtc/sdp_text.h"

namespace kestrovan::rtc {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Splits off the first space-separated word; the rest has its leading spaces removed.
std::pair<std::string_view, std::string_view> word(std::string_view s) {
  s = trim(s);
  auto sp = s.find(' ');
  if (sp == std::string_view::npos)
    return {s, {}};
  return {s.substr(0, sp), trim(s.substr(sp + 1))};
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto [w, rest] = word(s);
    if (w.empty())
      break;
    out.push_back(w);
    s = rest;
  }
  return out;
}

std::optional<uint8_t> read_payload_type(std::string_view s) {
  auto v = sdp_decimal<unsigned>(s);
  if (!v || *v > 127)
    return std::nullopt;
  return static_cast<uint8_t>(*v);
}

bool is_token(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21;
  });
}

}  // namespace

std::optional<uint64_t> parse_sdp_number(std::string_view value) {
  return sdp_decimal<uint64_t>(trim(value));
}

std::optional<SdpRtpMap> SdpRtpMap::parse(std::string_view value) {
  auto [pt_text, rest] = word(value);
  auto pt = read_payload_type(pt_text);
  if (!pt || rest.empty() || rest.find(' ') != std::string_view::npos)
    return std::nullopt;
  SdpRtpMap m;
  m.payload_type = *pt;
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0)
    return std::nullopt;
  m.encoding_name = std::string(rest.substr(0, slash));
  auto rate_text = rest.substr(slash + 1);
  auto slash2 = rate_text.find('/');
  auto rate = sdp_decimal<uint32_t>(rate_text.substr(0, slash2));
  if (!rate)
    return std::nullopt;
  m.clock_rate = *rate;
  if (slash2 != std::string_view::npos) {
    m.channels = sdp_decimal<uint16_t>(rate_text.substr(slash2 + 1));
    if (!m.channels)
      return std::nullopt;
  }
  return m;
}

std::string SdpRtpMap::to_string() const {
  if (channels)
    return fmt::format("{} {}/{}/{}", payload_type, encoding_name, clock_rate, *channels);
  return fmt::format("{} {}/{}", payload_type, encoding_name, clock_rate);
}

std::optional<SdpFmtp> SdpFmtp::parse(std::string_view value) {
  auto [pt_text, rest] = word(value);
  auto pt = read_payload_type(pt_text);
  if (!pt)
    return std::nullopt;
  return SdpFmtp{*pt, std::string(rest)};
}

std::string SdpFmtp::to_string() const {
  return fmt::format("{} {}", payload_type, parameters);
}

std::optional<SdpRtcpFb> SdpRtcpFb::parse(std::string_view value) {
  auto [pt_text, rest] = word(value);
  SdpRtcpFb fb;
  if (pt_text != "*") {
    fb.payload_type = read_payload_type(pt_text);
    if (!fb.payload_type)
      return std::nullopt;
  }
  auto [type, parameter] = word(rest);
  if (!is_token(type))
    return std::nullopt;
  fb.feedback = {std::string(type), std::string(parameter)};
  return fb;
}

std::string SdpRtcpFb::to_string() const {
  std::string pt = payload_type ? fmt::format("{}", *payload_type) : "*";
  if (feedback.parameter.empty())
    return fmt::format("{} {}", pt, feedback.type);
  return fmt::format("{} {} {}", pt, feedback.type, feedback.parameter);
}

std::optional<SdpExtmap> SdpExtmap::parse(std::string_view value) {
  auto [id_text, rest] = word(value);
  SdpExtmap e;
  auto slash = id_text.find('/');
  auto id = sdp_decimal<uint16_t>(id_text.substr(0, slash));
  // RFC 8285 section 5: 1-14 for the one-byte form, 15-255 only in the two-byte form (and 4095
  // reserved for a failed negotiation in the old grammar: refused here).
  if (!id || *id == 0 || *id > 255)
    return std::nullopt;
  e.extension.id = *id;
  if (slash != std::string_view::npos) {
    auto dir = parse_media_direction(id_text.substr(slash + 1));
    if (!dir)
      return std::nullopt;
    e.extension.direction = static_cast<ExtmapDirection>(static_cast<uint8_t>(*dir) + 1);
  }
  auto [uri, attributes] = word(rest);
  if (!is_token(uri))
    return std::nullopt;
  e.extension.uri = std::string(uri);
  e.attributes = std::string(attributes);
  return e;
}

std::string SdpExtmap::to_string() const {
  std::string id = fmt::format("{}", extension.id);
  if (extension.direction != ExtmapDirection::Unspecified) {
    id += '/';
    id += media_direction_name(
        static_cast<MediaDirection>(static_cast<uint8_t>(extension.direction) - 1));
  }
  if (attributes.empty())
    return fmt::format("{} {}", id, extension.uri);
  return fmt::format("{} {} {}", id, extension.uri, attributes);
}

std::optional<SdpFingerprint> SdpFingerprint::parse(std::string_view value) {
  auto w = words(value);
  if (w.size() != 2)
    return std::nullopt;
  SdpFingerprint f;
  f.hash_function = ascii_lower(w[0]);
  // RFC 8122 5: hex pairs joined by colons.
  const auto v = w[1];
  if (v.size() < 2 || (v.size() + 1) % 3 != 0)
    return std::nullopt;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool colon_place = i % 3 == 2;
    if (colon_place ? v[i] != ':' : !std::isxdigit(static_cast<unsigned char>(v[i])))
      return std::nullopt;
  }
  f.value = ascii_upper(v);
  return f;
}

std::string SdpFingerprint::to_string() const {
  return fmt::format("{} {}", hash_function, value);
}

std::optional<DtlsSetup> parse_dtls_setup(std::string_view value) {
  value = trim(value);
  if (value == "actpass")
    return DtlsSetup::ActPass;
  if (value == "active")
    return DtlsSetup::Active;
  if (value == "passive")
    return DtlsSetup::Passive;
  if (value == "holdconn")
    return DtlsSetup::HoldConn;
  return std::nullopt;
}

std::string_view dtls_setup_name(DtlsSetup setup) {
  switch (setup) {
    case DtlsSetup::ActPass:
      return "actpass";
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
    case DtlsSetup::HoldConn:
      return "holdconn";
  }
  return "actpass";
}

std::string_view media_direction_name(MediaDirection direction) {
  switch (direction) {
    case MediaDirection::SendRecv:
      return "sendrecv";
    case MediaDirection::SendOnly:
      return "sendonly";
    case MediaDirection::RecvOnly:
      return "recvonly";
    case MediaDirection::Inactive:
      return "inactive";
  }
  return "sendrecv";
}

std::optional<MediaDirection> parse_media_direction(std::string_view name) {
  for (auto d : {MediaDirection::SendRecv, MediaDirection::SendOnly, MediaDirection::RecvOnly,
                 MediaDirection::Inactive})
    if (media_direction_name(d) == name)
      return d;
  return std::nullopt;
}

MediaDirection reverse_direction(MediaDirection direction) {
  if (direction == MediaDirection::SendOnly)
    return MediaDirection::RecvOnly;
  if (direction == MediaDirection::RecvOnly)
    return MediaDirection::SendOnly;
  return direction;
}

std::optional<SdpSsrc> SdpSsrc::parse(std::string_view value) {
  auto [ssrc_text, rest] = word(value);
  auto ssrc = sdp_decimal<uint32_t>(ssrc_text);
  if (!ssrc || rest.empty())
    return std::nullopt;
  SdpSsrc s;
  s.ssrc = *ssrc;
  auto colon = rest.find(':');
  s.attribute = std::string(rest.substr(0, colon));
  if (!is_token(s.attribute))
    return std::nullopt;
  if (colon != std::string_view::npos)
    s.value = std::string(rest.substr(colon + 1));
  return s;
}

std::string SdpSsrc::to_string() const {
  if (value)
    return fmt::format("{} {}:{}", ssrc, attribute, *value);
  return fmt::format("{} {}", ssrc, attribute);
}

std::optional<SdpSsrcGroup> SdpSsrcGroup::parse(std::string_view value) {
  auto w = words(value);
  if (w.empty() || !is_token(w[0]))
    return std::nullopt;
  SdpSsrcGroup g;
  g.semantics = std::string(w[0]);
  for (size_t i = 1; i < w.size(); ++i) {
    auto ssrc = sdp_decimal<uint32_t>(w[i]);
    if (!ssrc)
      return std::nullopt;
    g.ssrcs.push_back(*ssrc);
  }
  return g;
}

std::string SdpSsrcGroup::to_string() const {
  std::string s = semantics;
  for (uint32_t ssrc : ssrcs)
    s += fmt::format(" {}", ssrc);
  return s;
}

std::optional<SdpMsid> SdpMsid::parse(std::string_view value) {
  auto w = words(value);
  if (w.empty() || w.size() > 2)
    return std::nullopt;
  return SdpMsid{std::string(w[0]), w.size() == 2 ? std::string(w[1]) : std::string()};
}

std::string SdpMsid::to_string() const {
  return track_id.empty() ? stream_id : fmt::format("{} {}", stream_id, track_id);
}

std::optional<SdpGroup> SdpGroup::parse(std::string_view value) {
  auto w = words(value);
  if (w.empty())
    return std::nullopt;
  SdpGroup g;
  g.semantics = std::string(w[0]);
  for (size_t i = 1; i < w.size(); ++i)
    g.mids.emplace_back(w[i]);
  return g;
}

std::string SdpGroup::to_string() const {
  std::string s = semantics;
  for (const auto& mid : mids) {
    s += ' ';
    s += mid;
  }
  return s;
}

}  // namespace kestrovan::rtc
