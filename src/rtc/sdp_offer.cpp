// The offer writer. Layout of what it writes (RFC 8829 5.2.1):
//
//   v=0
//   o=- <session id> <version> IN IP4 127.0.0.1
//   s=-
//   t=0 0
//   a=group:BUNDLE <every mid but those of rejected sections>
//   a=extmap-allow-mixed
//   a=msid-semantic: WMS <stream ids>
//   m=video 9 UDP/TLS/RTP/SAVPF <payload types>
//   c=IN IP4 0.0.0.0
//   a=rtcp:9 IN IP4 0.0.0.0
//   a=ice-ufrag / ice-pwd / ice-options / fingerprint / setup:actpass (answer: active, passive) /
//   mid a=extmap:<id> <uri> ... a=<direction> a=msid:<stream> <track> a=rtcp-mux a=rtcp-rsize
//   a=rtpmap / rtcp-fb / fmtp per codec
//   a=ssrc:<ssrc> cname:<cname>, a=ssrc:<ssrc> msid:<stream> <track>
//   m=application 9 UDP/DTLS/SCTP webrtc-datachannel
//   ... transport attributes, mid, a=sctp-port, a=max-message-size
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rtc/sdp_jsep.h"

namespace kestrovan::rtc {
namespace {

constexpr uint16_t kDiscardPort = 9;  // RFC 8829 5.2.1: port 9 with c=IN IP4 0.0.0.0 until ICE

void add_transport(SdpMedia& m, const JsepOffer& offer) {
  m.connections.push_back({});
  m.add("ice-ufrag", offer.ice.ufrag);
  m.add("ice-pwd", offer.ice.pwd);
  if (!offer.ice_options.empty())
    m.add("ice-options", fmt::format("{}", fmt::join(offer.ice_options, " ")));
  for (const auto& f : offer.fingerprints)
    m.add("fingerprint", f.to_string());
  m.add("setup", std::string(dtls_setup_name(offer.setup)));
}

SdpMedia rtp_section(const OfferRtpSection& s, const JsepOffer& offer) {
  SdpMedia m;
  m.media = std::string(media_kind_name(s.kind));
  m.port = kDiscardPort;
  m.protocol = std::string(kRtpProtocol);
  std::vector<const RtpCodecParameters*> codecs;
  std::set<uint8_t> seen;
  for (const auto& c : s.codecs) {
    if (!seen.insert(c.payload_type).second)
      continue;
    codecs.push_back(&c);
    m.formats.push_back(fmt::format("{}", c.payload_type));
  }
  add_transport(m, offer);
  m.add("rtcp", "9 IN IP4 0.0.0.0");
  m.add("mid", s.mid);
  for (const auto& e : s.header_extensions)
    m.add("extmap", SdpExtmap{e, {}}.to_string());
  m.add(std::string(media_direction_name(s.direction)));
  // RFC 8830 2: one msid per track; the sources of a section all carry the section's one track.
  if (!s.sources.empty())
    m.add("msid", SdpMsid{s.sources[0].stream_id, s.sources[0].track_id}.to_string());
  m.add("rtcp-mux");
  m.add("rtcp-rsize");
  for (const auto* c : codecs) {
    SdpRtpMap map{c->payload_type, std::string(c->encoding_name()), c->clock_rate, std::nullopt};
    if (s.kind == MediaKind::Audio && c->channels > 1)
      map.channels = c->channels;
    m.add("rtpmap", map.to_string());
    for (const auto& fb : c->rtcp_feedback)
      m.add("rtcp-fb", SdpRtcpFb{c->payload_type, fb}.to_string());
    if (!c->sdp_fmtp_line.empty())
      m.add("fmtp", SdpFmtp{c->payload_type, c->sdp_fmtp_line}.to_string());
  }
  for (const auto& src : s.sources) {
    m.add("ssrc", SdpSsrc{src.ssrc, "cname", src.cname}.to_string());
    m.add("ssrc",
          SdpSsrc{src.ssrc, "msid", SdpMsid{src.stream_id, src.track_id}.to_string()}.to_string());
  }
  return m;
}

SdpMedia data_section(const OfferDataSection& s, const JsepOffer& offer) {
  SdpMedia m;
  m.media = "application";
  m.port = kDiscardPort;
  m.protocol = std::string(kSctpProtocol);
  m.formats.emplace_back(kDataChannelFormat);
  add_transport(m, offer);
  m.add("mid", s.mid);
  m.add("sctp-port", fmt::format("{}", s.sctp_port));
  m.add("max-message-size", fmt::format("{}", s.max_message_size));
  return m;
}

SdpMedia rejected_section(const OfferRejectedSection& s) {
  SdpMedia m;
  m.media = s.media;
  m.port = 0;
  m.protocol = s.protocol;
  m.formats = s.formats;
  // RFC 8866 5.14: an m= line needs a format.
  if (m.formats.empty())
    m.formats.push_back(s.media == "application" ? std::string(kDataChannelFormat) : "0");
  m.connections.push_back({});
  if (!s.mid.empty())
    m.add("mid", s.mid);
  return m;
}

std::string_view mid_of(const OfferSection& s) {
  return std::visit([](const auto& v) -> std::string_view { return v.mid; }, s);
}

bool is_rejected(const OfferSection& s) {
  return std::holds_alternative<OfferRejectedSection>(s);
}

}  // namespace

SessionDescription write_offer(const JsepOffer& offer) {
  SessionDescription d;
  d.origin.session_id = fmt::format("{}", offer.session_id);
  d.origin.session_version = fmt::format("{}", offer.session_version);
  if (!offer.sections.empty()) {
    SdpGroup bundle{"BUNDLE", {}};
    for (const auto& s : offer.sections)
      if (!is_rejected(s))
        bundle.mids.emplace_back(mid_of(s));
    if (!bundle.mids.empty())
      d.add("group", bundle.to_string());
  }
  d.add("extmap-allow-mixed");
  std::vector<std::string> streams;
  for (const auto& s : offer.sections)
    if (const auto* rtp = std::get_if<OfferRtpSection>(&s))
      for (const auto& src : rtp->sources)
        if (std::find(streams.begin(), streams.end(), src.stream_id) == streams.end())
          streams.push_back(src.stream_id);
  d.add("msid-semantic",
        fmt::format(" WMS{}{}", streams.empty() ? "" : " ", fmt::join(streams, " ")));
  for (const auto& s : offer.sections) {
    if (const auto* rtp = std::get_if<OfferRtpSection>(&s)) {
      d.media.push_back(rtp_section(*rtp, offer));
    } else if (const auto* data = std::get_if<OfferDataSection>(&s)) {
      d.media.push_back(data_section(*data, offer));
    } else {
      d.media.push_back(rejected_section(std::get<OfferRejectedSection>(s)));
    }
  }
  auto first_accepted = std::find_if(offer.sections.begin(), offer.sections.end(),
                                     [](const auto& s) { return !is_rejected(s); });
  if (first_accepted != offer.sections.end()) {
    auto& first = d.media[static_cast<size_t>(first_accepted - offer.sections.begin())];
    for (std::string_view c : offer.candidates) {
      if (c.starts_with("candidate:"))
        c.remove_prefix(10);
      first.add("candidate", std::string(c));
    }
    if (offer.end_of_candidates)
      first.add("end-of-candidates");
  }
  return d;
}

}  // namespace kestrovan::rtc
