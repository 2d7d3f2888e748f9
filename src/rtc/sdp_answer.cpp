// Reading a description into per-section values, and the checks an answer must pass.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "rtc/sdp_jsep.h"
#include "rtc/sdp_text.h"

namespace kestrovan::rtc {
namespace {

// RFC 3551 table 4: the static audio payload types a browser may list without an rtpmap.
std::optional<SdpRtpMap> static_payload_type(uint8_t pt) {
  switch (pt) {
    case 0:
      return SdpRtpMap{0, "PCMU", 8000, std::nullopt};
    case 8:
      return SdpRtpMap{8, "PCMA", 8000, std::nullopt};
    case 9:
      return SdpRtpMap{9, "G722", 8000, std::nullopt};
    default:
      return std::nullopt;
  }
}

Result<DescriptionSection, std::string> read_section(const SessionDescription& d, size_t index) {
  const SdpMedia& m = d.media[index];
  auto fail = [&](std::string_view what) {
    return Err{fmt::format("media section {}: {}", index, what)};
  };
  DescriptionSection s;
  s.media = m.media;
  s.protocol = m.protocol;
  s.mid = std::string(m.first("mid").value_or(""));
  s.rejected = m.port == 0;
  for (auto dir : {MediaDirection::SendRecv, MediaDirection::SendOnly, MediaDirection::RecvOnly,
                   MediaDirection::Inactive}) {
    if (m.has(media_direction_name(dir)))
      s.direction = dir;
  }
  // RFC 8866 6.7: a section without a direction attribute takes the session's, else sendrecv.
  if (!std::any_of(m.attributes.begin(), m.attributes.end(), [](const SdpAttribute& a) {
        return parse_media_direction(a.name).has_value();
      })) {
    for (const auto& a : d.attributes)
      if (auto dir = parse_media_direction(a.name))
        s.direction = *dir;
  }

  auto ufrag = m.first("ice-ufrag");
  auto pwd = m.first("ice-pwd");
  if (!ufrag)
    ufrag = d.first("ice-ufrag");
  if (!pwd)
    pwd = d.first("ice-pwd");
  if (ufrag && pwd)
    s.ice = IceCredentials{std::string(*ufrag), std::string(*pwd)};
  for (const auto& list : {d.all("ice-options"), m.all("ice-options")})
    for (auto v : list)
      for (auto& w : split_at_spaces(v))
        if (std::find(s.ice_options.begin(), s.ice_options.end(), w) == s.ice_options.end())
          s.ice_options.push_back(std::string(w));
  auto fingerprints = m.all("fingerprint");
  if (fingerprints.empty())
    fingerprints = d.all("fingerprint");
  for (auto v : fingerprints) {
    auto f = SdpFingerprint::parse(v);
    if (!f)
      return fail("a malformed fingerprint");
    s.fingerprints.push_back(std::move(*f));
  }
  if (auto setup = m.first("setup").has_value() ? m.first("setup") : d.first("setup")) {
    s.setup = parse_dtls_setup(*setup);
    if (!s.setup)
      return fail("a malformed setup");
  }
  s.rtcp_mux = m.has("rtcp-mux");
  s.rtcp_reduced_size = m.has("rtcp-rsize");
  for (auto v : m.all("msid")) {
    auto msid = SdpMsid::parse(v);
    if (!msid)
      return fail("a malformed msid");
    s.msids.push_back(std::move(*msid));
  }
  for (auto v : m.all("extmap")) {
    auto e = SdpExtmap::parse(v);
    if (!e)
      return fail("a malformed extmap");
    s.header_extensions.push_back(std::move(e->extension));
  }

  if (s.is_rtp()) {
    std::map<uint8_t, SdpRtpMap> rtpmaps;
    std::map<uint8_t, std::string> fmtps;
    std::map<int, std::vector<RtcpFeedback>> feedback;  // -1: "*"
    for (auto v : m.all("rtpmap")) {
      auto map = SdpRtpMap::parse(v);
      if (!map)
        return fail("a malformed rtpmap");
      rtpmaps.emplace(map->payload_type, std::move(*map));
    }
    for (auto v : m.all("fmtp")) {
      auto f = SdpFmtp::parse(v);
      if (!f)
        return fail("a malformed fmtp");
      fmtps.emplace(f->payload_type, std::move(f->parameters));
    }
    for (auto v : m.all("rtcp-fb")) {
      auto fb = SdpRtcpFb::parse(v);
      if (!fb)
        return fail("a malformed rtcp-fb");
      feedback[fb->payload_type ? int{*fb->payload_type} : -1].push_back(std::move(fb->feedback));
    }
    for (const auto& format : m.formats) {
      auto pt = parse_sdp_number(format);
      if (!pt || *pt > 127 || format.find(' ') != std::string::npos)
        return fail(fmt::format("the format \"{}\" is not a payload type", format));
      const auto payload_type = static_cast<uint8_t>(*pt);
      auto it = rtpmaps.find(payload_type);
      auto map =
          it != rtpmaps.end() ? std::optional(it->second) : static_payload_type(payload_type);
      if (!map)
        continue;  // a dynamic payload type without rtpmap names no codec
      RtpCodecParameters c;
      c.payload_type = map->payload_type;
      c.mime_type = fmt::format("{}/{}", m.media, map->encoding_name);
      c.clock_rate = map->clock_rate;
      c.channels = map->channels.value_or(m.media == "audio" ? 1 : 0);
      if (auto f = fmtps.find(c.payload_type); f != fmtps.end())
        c.sdp_fmtp_line = f->second;
      for (int key : {int{c.payload_type}, -1})
        if (auto fb = feedback.find(key); fb != feedback.end())
          c.rtcp_feedback.insert(c.rtcp_feedback.end(), fb->second.begin(), fb->second.end());
      s.codecs.push_back(std::move(c));
    }
    std::map<uint32_t, RemoteSource> sources;
    std::vector<uint32_t> order;
    for (auto v : m.all("ssrc")) {
      auto ssrc = SdpSsrc::parse(v);
      if (!ssrc)
        return fail("a malformed ssrc");
      auto [it, inserted] = sources.try_emplace(ssrc->ssrc, RemoteSource{ssrc->ssrc, {}, {}});
      if (inserted)
        order.push_back(ssrc->ssrc);
      if (ssrc->attribute == "cname" && ssrc->value)
        it->second.cname = *ssrc->value;
      if (ssrc->attribute == "msid" && ssrc->value)
        it->second.msid = SdpMsid::parse(*ssrc->value);
    }
    for (uint32_t ssrc : order)
      s.sources.push_back(sources[ssrc]);
    for (auto v : m.all("ssrc-group")) {
      auto g = SdpSsrcGroup::parse(v);
      if (!g)
        return fail("a malformed ssrc-group");
      s.ssrc_groups.push_back(std::move(*g));
    }
  } else if (m.media == "application") {
    if (auto port = m.first("sctp-port")) {
      auto n = parse_sdp_number(*port);
      if (!n || *n > 0xFFFF)
        return fail("a malformed sctp-port");
      s.sctp_port = static_cast<uint16_t>(*n);
    } else if (auto map = m.first("sctpmap")) {
      // The older form (draft-ietf-mmusic-sctp-sdp-05): a=sctpmap:<port> webrtc-datachannel <n>.
      auto w = split_at_spaces(*map);
      auto n = w.empty() ? std::nullopt : parse_sdp_number(w[0]);
      if (!n || *n > 0xFFFF)
        return fail("a malformed sctpmap");
      s.sctp_port = static_cast<uint16_t>(*n);
    }
    if (auto size = m.first("max-message-size")) {
      s.max_message_size = parse_sdp_number(*size);
      if (!s.max_message_size)
        return fail("a malformed max-message-size");
    }
  }
  for (auto v : m.all("candidate"))
    s.candidates.emplace_back(v);
  s.end_of_candidates = m.has("end-of-candidates") || d.has("end-of-candidates");
  return s;
}

bool answers(MediaDirection offered, MediaDirection answered) {
  // RFC 3264 6.1.
  switch (offered) {
    case MediaDirection::SendRecv:
      return true;
    case MediaDirection::SendOnly:
      return answered == MediaDirection::RecvOnly || answered == MediaDirection::Inactive;
    case MediaDirection::RecvOnly:
      return answered == MediaDirection::SendOnly || answered == MediaDirection::Inactive;
    case MediaDirection::Inactive:
      return answered == MediaDirection::Inactive;
  }
  return false;
}

Result<void, std::string> check_section(const DescriptionSection& a,
                                        const DescriptionSection& o,
                                        size_t index) {
  auto fail = [&](std::string_view what) {
    return Err{fmt::format("media section {} (mid \"{}\"): {}", index, o.mid, what)};
  };
  if (a.media != o.media)
    return fail(fmt::format("the answer has {} where the offer has {}", a.media, o.media));
  if (!o.mid.empty() && a.mid != o.mid)
    return fail(fmt::format("the answer has mid \"{}\"", a.mid));
  if (a.rejected)
    return Ok{};
  if (!a.ice)
    return fail("no ice-ufrag and ice-pwd");
  if (a.fingerprints.empty())
    return fail("no fingerprint");
  if (a.setup && *a.setup != DtlsSetup::Active && *a.setup != DtlsSetup::Passive)
    return fail("setup must be active or passive in an answer");
  for (const auto& e : a.header_extensions) {
    bool offered = std::any_of(o.header_extensions.begin(), o.header_extensions.end(),
                               [&](const auto& x) { return x.id == e.id && x.uri == e.uri; });
    if (!offered)
      return fail(fmt::format("extension {} ({}) was not offered", e.id, e.uri));
  }
  if (a.is_rtp()) {
    if (!a.rtcp_mux)
      return fail("the answer does not use rtcp-mux");
    if (!answers(o.direction, a.direction))
      return fail(fmt::format("{} does not answer {}", media_direction_name(a.direction),
                              media_direction_name(o.direction)));
    if (a.codecs.empty())
      return fail("no codec in common");
    for (const auto& c : a.codecs) {
      bool offered = std::any_of(o.codecs.begin(), o.codecs.end(),
                                 [&](const auto& x) { return x.payload_type == c.payload_type; });
      if (!offered)
        return fail(fmt::format("payload type {} was not offered", c.payload_type));
    }
  } else if (a.media == "application" && !a.sctp_port) {
    return fail("no sctp-port");
  }
  return Ok{};
}

}  // namespace

std::string_view sdp_type_name(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return "offer";
    case SdpType::Pranswer:
      return "pranswer";
    case SdpType::Answer:
      return "answer";
    case SdpType::Rollback:
      return "rollback";
    case SdpType::Unspecified:
      break;
  }
  return "Unspecified";
}

SdpType parse_sdp_type(std::string_view name) {
  for (auto t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback})
    if (sdp_type_name(t) == name)
      return t;
  return SdpType::Unspecified;
}

const DescriptionSection* DescriptionView::section(std::string_view mid) const {
  for (const auto& s : sections)
    if (s.mid == mid)
      return &s;
  return nullptr;
}

std::vector<std::string> DescriptionView::bundle_mids() const {
  for (const auto& g : groups)
    if (g.semantics == "BUNDLE")
      return g.mids;
  return {};
}

Result<DescriptionView, std::string> read_description(const SessionDescription& description) {
  DescriptionView view;
  for (auto v : description.all("group")) {
    auto g = SdpGroup::parse(v);
    if (!g)
      return Err{std::string("a malformed group")};
    view.groups.push_back(std::move(*g));
  }
  view.ice_lite = description.has("ice-lite");
  for (size_t i = 0; i < description.media.size(); ++i) {
    auto s = read_section(description, i);
    if (!s)
      return Err{s.error()};
    view.sections.push_back(std::move(*s));
  }
  return view;
}

Result<DescriptionView, std::string> read_answer(const SessionDescription& answer,
                                                 const SessionDescription& offer) {
  auto a = read_description(answer);
  if (!a)
    return Err{"reading the answer: " + a.error()};
  auto o = read_description(offer);
  if (!o)
    return Err{"reading the offer: " + o.error()};
  if (a->sections.size() != o->sections.size())
    return Err{fmt::format("the answer has {} media sections, the offer {}", a->sections.size(),
                           o->sections.size())};
  for (size_t i = 0; i < a->sections.size(); ++i) {
    auto checked = check_section(a->sections[i], o->sections[i], i);
    if (!checked)
      return Err{checked.error()};
  }
  const auto offered = o->bundle_mids();
  for (const auto& mid : a->bundle_mids()) {
    if (std::find(offered.begin(), offered.end(), mid) == offered.end())
      return Err{fmt::format("the answer bundles mid \"{}\", which the offer does not", mid)};
  }
  return a;
}

std::optional<IceCredentials> sdp_ice_credentials(const SessionDescription& description) {
  auto find = [&](std::string_view name) -> std::optional<std::string_view> {
    if (auto v = description.first(name))
      return v;
    for (bool inactive : {false, true})
      for (const auto& m : description.media)
        if (m.has("inactive") == inactive)
          if (auto v = m.first(name))
            return v;
    return std::nullopt;
  };
  auto ufrag = find("ice-ufrag");
  auto pwd = find("ice-pwd");
  if (!ufrag || !pwd)
    return std::nullopt;
  return IceCredentials{std::string(*ufrag), std::string(*pwd)};
}

bool sdp_offers_trickle(const SessionDescription& description) {
  auto names_trickle = [](const SdpAttributeList& list) {
    for (auto v : list.all("ice-options"))
      for (const auto& w : split_at_spaces(v))
        if (w == "trickle")
          return true;
    return false;
  };
  if (names_trickle(description))
    return true;
  return std::any_of(description.media.begin(), description.media.end(), names_trickle);
}

}  // namespace kestrovan::rtc
