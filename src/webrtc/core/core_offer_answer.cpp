// Writing offers and answers from the transceivers, the media set-up and the data channels
// (RFC 8829 sections 5.2 and 5.3).
//
// An offer keeps the media sections of the last description in their order and with their mids
// (RFC 8829 5.2.2: sections are never removed; a stopped transceiver's section is rejected) and
// adds one for each new transceiver, then the data section once a data channel exists. An answer
// has one section per section of the remote offer, rejected where the core does not take it.
#include <algorithm>

#include <fmt/format.h>

#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

// The record of a description we write: its text, and per line what we wrote, read back.
DescriptionRecord written(RTCSdpType type,
                          const rtc::JsepOffer& j,
                          std::vector<MediaLine> lines,
                          bool trickle) {
  DescriptionRecord r;
  r.sdp = rtc::write_offer(j);
  r.description = {type, r.sdp.to_string()};
  auto view = rtc::read_description(r.sdp);
  CHECK(view.ok() && view->sections.size() == lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    lines[i].section = view->sections[i];
  r.lines = std::move(lines);
  r.ice = j.ice;
  r.setup = j.setup;
  r.fingerprints = j.fingerprints;
  r.trickle = trickle;
  return r;
}

}  // namespace

std::vector<rtc::RtpCodecParameters> negotiate_codecs(
    const std::vector<rtc::RtpCodecParameters>& ours,
    const std::vector<rtc::RtpCodecParameters>& offered) {
  std::vector<rtc::RtpCodecParameters> out;
  for (const auto& mine : ours) {
    for (const auto& theirs : offered) {
      if (!same_codec(RTCRtpCodecCapability::of(mine), RTCRtpCodecCapability::of(theirs)))
        continue;
      if (std::any_of(out.begin(), out.end(),
                      [&](const auto& c) { return c.payload_type == theirs.payload_type; }))
        continue;
      rtc::RtpCodecParameters c = mine;
      c.payload_type = theirs.payload_type;
      c.rtcp_feedback.clear();
      for (const auto& f : mine.rtcp_feedback)
        if (std::find(theirs.rtcp_feedback.begin(), theirs.rtcp_feedback.end(), f) !=
            theirs.rtcp_feedback.end())
          c.rtcp_feedback.push_back(f);
      out.push_back(std::move(c));
      break;
    }
  }
  return out;
}

RTCRtpTransceiverDirection answer_direction(RTCRtpTransceiverDirection ours,
                                            rtc::MediaDirection offered) {
  const auto theirs = from_media_direction(offered);
  return direction_of(direction_sends(ours) && direction_receives(theirs),
                      direction_receives(ours) && direction_sends(theirs));
}

std::vector<rtc::SdpFingerprint> PeerConnectionCore::local_fingerprints() const {
  std::vector<rtc::SdpFingerprint> out;
  for (const auto& c : configuration_.certificates)
    if (auto f = rtc::SdpFingerprint::parse(c->sdp_fingerprint()))
      out.push_back(std::move(*f));
  return out;
}

std::string PeerConnectionCore::next_mid(const std::vector<std::string>& taken) const {
  for (size_t n = 0;; ++n) {
    std::string mid = fmt::format("{}", n);
    bool used = std::find(taken.begin(), taken.end(), mid) != taken.end() ||
                std::any_of(transceivers_.begin(), transceivers_.end(),
                            [&](const auto& t) { return t.mid == mid; });
    if (!used)
      return mid;
  }
}

rtc::OfferRtpSection PeerConnectionCore::rtp_section_for(size_t index, std::string mid) const {
  const auto& t = transceivers_[index];
  rtc::OfferRtpSection s;
  s.kind = t.kind;
  s.mid = std::move(mid);
  s.direction = to_media_direction(t.direction);
  s.codecs = t.codec_preferences.empty() ? media_.codecs(t.kind) : t.codec_preferences;
  for (const auto& e : media_.header_extensions(t.kind))
    if (extension_usable(e, t.direction))
      s.header_extensions.push_back({e.uri, e.id, rtc::ExtmapDirection::Unspecified});
  if (t.sending()) {
    const auto& sender = *t.sender;
    std::string stream = sender.stream_ids.empty() ? "-" : sender.stream_ids.front();
    for (const auto& e : sender.encodings)
      if (e.ssrc)
        s.sources.push_back({*e.ssrc, cname_, stream, sender.track.track_id});
  }
  return s;
}

Result<DescriptionRecord, WebrtcError> PeerConnectionCore::build_offer(
    const rtc::IceCredentials& ice) {
  rtc::JsepOffer o;
  o.session_id = session_id_;
  o.session_version = ++session_version_;
  o.ice = ice;
  o.fingerprints = local_fingerprints();
  o.setup = rtc::DtlsSetup::ActPass;

  std::vector<MediaLine> lines;
  std::vector<std::string> mids;
  auto add = [&](MediaLine line, rtc::OfferSection section) {
    mids.emplace_back(std::visit([](const auto& v) { return v.mid; }, section));
    lines.push_back(std::move(line));
    o.sections.push_back(std::move(section));
  };
  auto rejected = [&](const std::string& media, std::string protocol, std::string mid) {
    add({}, rtc::OfferRejectedSection{media, std::move(protocol), {}, std::move(mid)});
  };

  const DescriptionRecord* base = pending_local_   ? &*pending_local_
                                  : current_local_ ? &*current_local_
                                                   : nullptr;
  std::vector<bool> placed(transceivers_.size(), false);
  if (base) {
    for (const auto& line : base->lines) {
      const auto& mid = line.section.mid;
      if (line.content == MediaLine::Content::Data) {
        add({MediaLine::Content::Data, {}, {}}, rtc::OfferDataSection{mid});
      } else if (line.content == MediaLine::Content::Rtp && line.transceiver &&
                 *line.transceiver < transceivers_.size() &&
                 !transceivers_[*line.transceiver].stopped) {
        placed[*line.transceiver] = true;
        add({MediaLine::Content::Rtp, line.transceiver, {}},
            rtp_section_for(*line.transceiver, mid));
      } else {
        if (line.transceiver && *line.transceiver < placed.size())
          placed[*line.transceiver] = true;
        rejected(line.section.media, line.section.protocol, mid);
      }
    }
  }
  for (size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& t = transceivers_[i];
    if (placed[i] || t.stopped)
      continue;
    // A transceiver tied to a section of a remote offer keeps that mid.
    std::string mid = t.mid ? *t.mid : next_mid(mids);
    add({MediaLine::Content::Rtp, i, {}}, rtp_section_for(i, mid));
  }
  if (!data_channels_.empty() && !(base && base->has_data()))
    add({MediaLine::Content::Data, {}, {}}, rtc::OfferDataSection{next_mid(mids)});

  return written(RTCSdpType::Offer, o, std::move(lines), /*trickle=*/true);
}

Result<RTCSessionDescription, WebrtcError> PeerConnectionCore::create_offer(
    const RTCOfferOptions& options) {
  if (auto r = refuse_when_closed(); !r)
    return Err{r.error()};
  rtc::IceCredentials ice = local_credentials();
  if (options.ice_restart || ice_restart_wanted_) {
    ice_restart_wanted_ = true;
    if (!restart_credentials_) {
      auto fresh = new_ice_credentials();
      if (!fresh)
        return Err{fresh.error()};
      restart_credentials_ = std::move(fresh).value();
    }
    ice = *restart_credentials_;
  } else if (pending_local_ && signaling_ == RTCSignalingState::HaveLocalOffer) {
    // Offering again before the answer keeps the credentials of the pending offer.
    ice = pending_local_->ice;
  }
  auto offer = build_offer(ice);
  if (!offer)
    return Err{offer.error()};
  last_offer_ = std::move(offer).value();
  return last_offer_->description;
}

Result<DescriptionRecord, WebrtcError> PeerConnectionCore::build_answer() {
  const DescriptionRecord& remote = *pending_remote_;
  rtc::JsepOffer a;
  a.session_id = session_id_;
  a.session_version = ++session_version_;
  a.ice = local_credentials();
  a.fingerprints = local_fingerprints();
  // RFC 8842 section 5.3: the answerer to "actpass" takes "active".
  a.setup =
      remote.setup == rtc::DtlsSetup::Active ? rtc::DtlsSetup::Passive : rtc::DtlsSetup::Active;
  a.ice_options = remote.trickle ? std::vector<std::string>{"trickle"} : std::vector<std::string>{};

  std::vector<MediaLine> lines;
  for (size_t i = 0; i < remote.lines.size(); ++i) {
    const auto& line = remote.lines[i];
    const auto& section = line.section;
    if (line.content == MediaLine::Content::Data) {
      a.sections.push_back(rtc::OfferDataSection{section.mid});
      lines.push_back({MediaLine::Content::Data, {}, {}});
      continue;
    }
    const CoreTransceiver* t = line.transceiver ? transceiver(*line.transceiver) : nullptr;
    std::vector<rtc::RtpCodecParameters> codecs;
    if (line.content == MediaLine::Content::Rtp && t && !t->stopped)
      codecs = negotiate_codecs(
          t->codec_preferences.empty() ? media_.codecs(t->kind) : t->codec_preferences,
          section.codecs);
    if (codecs.empty()) {
      a.sections.emplace_back(std::in_place_type<rtc::OfferRejectedSection>,
                              rtc::OfferRejectedSection{section.media, section.protocol,
                                                        remote.sdp.media[i].formats, section.mid});
      lines.push_back({MediaLine::Content::Rejected, line.transceiver, {}});
      continue;
    }
    rtc::OfferRtpSection s = rtp_section_for(*line.transceiver, section.mid);
    const auto direction = answer_direction(t->direction, section.direction);
    s.direction = to_media_direction(direction);
    s.codecs = std::move(codecs);
    s.header_extensions.clear();
    // RFC 8285 section 6: the answer takes the offered ids of the extensions it uses.
    const auto registered = media_.header_extensions(t->kind);
    for (const auto& offered : section.header_extensions)
      if (std::any_of(registered.begin(), registered.end(),
                      [&](const auto& e) { return e.uri == offered.uri; }))
        s.header_extensions.push_back({offered.uri, offered.id, rtc::ExtmapDirection::Unspecified});
    if (!direction_sends(direction))
      s.sources.clear();
    a.sections.emplace_back(std::in_place_type<rtc::OfferRtpSection>, std::move(s));
    lines.push_back({MediaLine::Content::Rtp, line.transceiver, {}});
  }

  return written(RTCSdpType::Answer, a, std::move(lines), remote.trickle);
}

Result<RTCSessionDescription, WebrtcError> PeerConnectionCore::create_answer(
    const RTCAnswerOptions&) {
  if (auto r = refuse_when_closed(); !r)
    return Err{r.error()};
  if (signaling_ != RTCSignalingState::HaveRemoteOffer &&
      signaling_ != RTCSignalingState::HaveLocalPranswer)
    return Err{core_error(fmt::format("an answer needs a remote offer (the signaling state is {})",
                                      signaling_state_text(signaling_)))};
  auto answer = build_answer();
  if (!answer)
    return Err{answer.error()};
  last_answer_ = std::move(answer).value();
  return last_answer_->description;
}

}  // namespace kestrovan::webrtc
