// Reading the far side's descriptions: the checks that refuse one (before anything changes), the
// sections the core takes (one bundled transport), the transceivers they go to, and what they say
// of the remote tracks.
#include <algorithm>

#include <fmt/format.h>

#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

bool is_rtp_protocol(std::string_view p) {
  return p.ends_with("RTP/SAVPF");  // UDP/TLS/RTP/SAVPF, TCP/DTLS/RTP/SAVPF (RFC 8829 5.1.2)
}
bool is_data_protocol(std::string_view p) {
  return p.ends_with("DTLS/SCTP");  // UDP/DTLS/SCTP, TCP/DTLS/SCTP, DTLS/SCTP (RFC 8841)
}
std::optional<rtc::MediaKind> kind_of(std::string_view media) {
  if (media == "audio")
    return rtc::MediaKind::Audio;
  if (media == "video")
    return rtc::MediaKind::Video;
  return std::nullopt;
}

// The SSRCs of a section that carry media: all but the repair streams of FID groups (RFC 5576
// section 4.2, RFC 4588).
std::vector<uint32_t> media_ssrcs(const rtc::DescriptionSection& s) {
  std::vector<uint32_t> out;
  for (const auto& src : s.sources) {
    bool repair = std::any_of(s.ssrc_groups.begin(), s.ssrc_groups.end(), [&](const auto& g) {
      return g.semantics == "FID" && g.ssrcs.size() >= 2 &&
             std::find(g.ssrcs.begin() + 1, g.ssrcs.end(), src.ssrc) != g.ssrcs.end();
    });
    if (!repair)
      out.push_back(src.ssrc);
  }
  return out;
}

}  // namespace

Result<DescriptionRecord, WebrtcError> PeerConnectionCore::read_remote(
    const RTCSessionDescription& d) const {
  auto sdp = rtc::SessionDescription::parse(d.sdp);
  if (!sdp)
    return Err{core_error(sdp.error())};
  const bool offer = d.sdp_type == RTCSdpType::Offer;
  auto view = offer ? rtc::read_description(*sdp) : rtc::read_answer(*sdp, pending_local_->sdp);
  if (!view)
    return Err{core_error(view.error())};

  DescriptionRecord r;
  r.description = d;
  r.ice_lite = view->ice_lite;
  r.trickle = rtc::sdp_offers_trickle(*sdp);
  const auto bundle = view->bundle_mids();
  auto bundled = [&](const std::string& mid) {
    return std::find(bundle.begin(), bundle.end(), mid) != bundle.end();
  };
  size_t answered = 0;  // sections an answer accepts
  if (!offer)
    for (size_t i = 0; i < view->sections.size(); ++i)
      answered += !view->sections[i].rejected && pending_local_->lines[i].accepted();
  bool data_taken = false;
  std::vector<size_t> matched;  // transceivers given a section of this offer
  size_t created = 0;
  for (size_t i = 0; i < view->sections.size(); ++i) {
    const auto& s = view->sections[i];
    MediaLine line;
    line.section = s;
    auto fail = [&](std::string_view what) {
      return Err{core_error(fmt::format("media section {} (mid \"{}\"): {}", i, s.mid, what))};
    };
    if (!offer) {
      // Our offer decided what each section carries; the answer may only reject.
      const MediaLine& ours = pending_local_->lines[i];
      line.transceiver = ours.transceiver;
      if (!s.rejected && ours.accepted()) {
        if (bundle.empty() ? answered > 1 : !bundled(s.mid))
          return fail("the answer does not bundle it: this connection uses one transport");
        line.content = ours.content;
      }
      r.lines.push_back(std::move(line));
      continue;
    }
    // RFC 8843 section 7.2.1 (and JSEP 5.8): a mid names one section.
    for (size_t j = 0; j < i; ++j)
      if (!s.mid.empty() && view->sections[j].mid == s.mid)
        return fail("the mid is used by an earlier section too");
    // An offer: the sections of its first BUNDLE group, or without one its first section.
    bool first_accepted =
        std::none_of(r.lines.begin(), r.lines.end(), [](const auto& l) { return l.accepted(); });
    bool in_transport = bundle.empty() ? first_accepted : bundled(s.mid);
    // RFC 8843 section 6: a bundle-only section has port 0 but is bundled all the same.
    bool unused = s.rejected && !(in_transport && sdp->media[i].has("bundle-only"));
    if (unused || !in_transport) {
      r.lines.push_back(std::move(line));
      continue;
    }
    if (s.media == "application" && is_data_protocol(s.protocol) && !data_taken) {
      data_taken = true;
      line.content = MediaLine::Content::Data;
    } else if (auto kind = kind_of(s.media); kind && is_rtp_protocol(s.protocol)) {
      if (!s.rtcp_mux)
        return fail("no rtcp-mux: this connection multiplexes RTCP");
      // The transceiver of this mid, else a free one of the kind, else a new one.
      std::optional<size_t> index;
      for (size_t t = 0; t < transceivers_.size() && !index; ++t)
        if (transceivers_[t].mid == s.mid)
          index = t;
      if (index && transceivers_[*index].kind != *kind)
        return fail("the section changed its kind");
      for (size_t t = 0; t < transceivers_.size() && !index; ++t) {
        const auto& x = transceivers_[t];
        if (!x.mid && !x.stopped && x.kind == *kind &&
            std::find(matched.begin(), matched.end(), t) == matched.end())
          index = t;
      }
      const CoreTransceiver* t = index ? &transceivers_[*index] : nullptr;
      if (t && t->stopped) {
        r.lines.push_back(std::move(line));
        continue;
      }
      const auto& ours =
          t && !t->codec_preferences.empty() ? t->codec_preferences : media_.codecs(*kind);
      if (negotiate_codecs(ours, s.codecs).empty()) {
        r.lines.push_back(std::move(line));  // nothing in common: rejected in our answer
        continue;
      }
      if (!index)
        index = transceivers_.size() + created++;
      matched.push_back(*index);
      line.content = MediaLine::Content::Rtp;
      line.transceiver = index;
    }
    r.lines.push_back(std::move(line));
  }

  auto first =
      std::find_if(r.lines.begin(), r.lines.end(), [](const auto& l) { return l.accepted(); });
  if (first != r.lines.end()) {
    const auto& s = first->section;
    if (!s.ice)
      return Err{
          core_error(fmt::format("media section (mid \"{}\"): no ice-ufrag and ice-pwd", s.mid))};
    if (s.fingerprints.empty())
      return Err{core_error(fmt::format("media section (mid \"{}\"): no fingerprint", s.mid))};
    if (s.setup == rtc::DtlsSetup::HoldConn)
      return Err{core_error(fmt::format("media section (mid \"{}\"): setup holdconn", s.mid))};
    r.ice = *s.ice;
    // RFC 4145 section 4: a missing setup reads as "active".
    r.setup = s.setup.value_or(rtc::DtlsSetup::Active);
    r.fingerprints = s.fingerprints;
  }
  r.sdp = std::move(sdp).value();
  return r;
}

void PeerConnectionCore::update_receivers(const DescriptionRecord& remote) {
  for (const auto& line : remote.lines) {
    if (line.content != MediaLine::Content::Rtp || !line.transceiver ||
        *line.transceiver >= transceivers_.size())
      continue;
    auto& t = transceivers_[*line.transceiver];
    if (!t.receiver)
      continue;
    auto& track = t.receiver->track;
    const auto& s = line.section;
    std::optional<rtc::SdpMsid> msid;
    if (!s.msids.empty())
      msid = s.msids.front();
    for (const auto& src : s.sources)
      if (!msid && src.msid)
        msid = src.msid;
    if (msid) {
      track.stream_id = msid->stream_id == "-" ? std::string() : msid->stream_id;
      if (!msid->track_id.empty())
        track.track_id = msid->track_id;
    }
    RTCRtpCodecCapability codec;
    uint8_t payload_type = 0;
    if (!s.codecs.empty()) {
      codec = RTCRtpCodecCapability::of(s.codecs.front());
      payload_type = s.codecs.front().payload_type;
    }
    for (uint32_t ssrc : media_ssrcs(s)) {
      bool known = std::any_of(track.codings.begin(), track.codings.end(),
                               [&](const auto& c) { return c.ssrc == ssrc; });
      if (!known)
        track.codings.push_back({"", ssrc, codec, payload_type});
    }
  }
}

void PeerConnectionCore::apply_remote_offer(DescriptionRecord remote, SteadyTime now) {
  if (signaling_ == RTCSignalingState::Stable)
    rollback_ = {{}, transceivers_.size()};
  for (const auto& line : remote.lines) {
    if (line.content != MediaLine::Content::Rtp)
      continue;
    const size_t index = *line.transceiver;
    if (index >= transceivers_.size()) {
      // W3C: a section no transceiver takes gets a new receive-only one.
      CHECK(index == transceivers_.size());
      CoreTransceiver t;
      t.kind = *kind_of(line.section.media);
      t.direction = RTCRtpTransceiverDirection::RecvOnly;
      t.receiver = CoreReceiver{remote_track_for(t.kind), {}, {}};
      transceivers_.push_back(std::move(t));
    }
    auto& t = transceivers_[index];
    if (!t.mid) {
      t.mid = line.section.mid;
      rollback_.mids_assigned.push_back(index);
    }
  }
  const bool restart = agent_remote_ && remote.ice != *agent_remote_ &&
                       std::any_of(remote.lines.begin(), remote.lines.end(),
                                   [](const auto& l) { return l.accepted(); });
  update_receivers(remote);
  pending_remote_ = std::move(remote);
  last_answer_.reset();
  set_signaling_state(RTCSignalingState::HaveRemoteOffer);
  // The far side restarts ICE with new credentials: so do we, with new ones for our answer.
  if (restart)
    if (auto fresh = new_ice_credentials())
      restart_agent(now, std::move(fresh).value());
  add_remote_candidates_of(*pending_remote_, now);
}

void PeerConnectionCore::apply_remote_answer(DescriptionRecord remote, SteadyTime now) {
  const bool accepted = std::any_of(remote.lines.begin(), remote.lines.end(),
                                    [](const auto& l) { return l.accepted(); });
  const DescriptionRecord* applied;
  if (remote.description.sdp_type == RTCSdpType::Pranswer) {
    update_receivers(remote);
    pending_remote_ = std::move(remote);
    applied = &*pending_remote_;
    set_signaling_state(RTCSignalingState::HaveRemotePranswer);
  } else {
    complete_negotiation(std::move(*pending_local_), std::move(remote), /*we_offered=*/true, now);
    applied = &*current_remote_;
  }
  if (accepted)
    start_agent(now, applied->ice, /*controlling=*/true);
  add_remote_candidates_of(*applied, now);
}

void PeerConnectionCore::rollback_remote(SteadyTime now) {
  for (size_t index : rollback_.mids_assigned)
    if (index < transceivers_.size())
      transceivers_[index].mid.reset();
  // Transceivers the offer made go again, unless the application gave them a track meanwhile.
  while (transceivers_.size() > rollback_.transceivers_before && !transceivers_.back().sender)
    transceivers_.pop_back();
  const bool restarted = pending_remote_ && current_remote_ && !agent_remote_;
  pending_remote_.reset();
  last_answer_.reset();
  rollback_ = {};
  if (restarted)
    restore_settled_ice(now);
}

}  // namespace kestrovan::webrtc
