// The signalling state machine (RFC 8829 section 3.2, W3C RTCPeerConnection): setting local and
// remote descriptions, rollback, the settled negotiation, the rendered descriptions and the
// negotiation-needed check.
//
//   state                 local offer   local answer/pranswer  remote offer  remote answer/pranswer
//   stable                have-local-offer       -             have-remote-offer       -
//   have-local-offer      have-local-offer       -                  -           stable /
//   have-remote-pranswer have-remote-offer          -         stable / have-local-pranswer
//   have-remote-offer   - have-local-pranswer        -         stable / have-local-pranswer       -
//   - have-remote-pranswer       -                 -                  -           stable /
//   have-remote-pranswer
//
// A local rollback undoes have-local-offer, a remote one have-remote-offer; anything else is
// refused and changes nothing. Glare (a remote offer while ours is pending) is refused: the
// application rolls its offer back first.
#include <algorithm>

#include <fmt/format.h>

#include "ice/candidate.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

WebrtcError wrong_state(std::string_view what, RTCSignalingState s) {
  return core_error(
      fmt::format("{} cannot be set in the signaling state {}", what, signaling_state_text(s)));
}

bool in(RTCSignalingState s, std::initializer_list<RTCSignalingState> allowed) {
  return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
}

}  // namespace

Result<void, WebrtcError> PeerConnectionCore::set_local_description(RTCSessionDescription d,
                                                                    SteadyTime now) {
  using S = RTCSignalingState;
  if (auto r = refuse_when_closed(); !r)
    return r;
  switch (d.sdp_type) {
    case RTCSdpType::Rollback:
      if (signaling_ != S::HaveLocalOffer)
        return Err{wrong_state("a local rollback", signaling_)};
      rollback_local(now);
      set_signaling_state(S::Stable);
      update_negotiation_needed(/*settled=*/true);
      return Ok{};
    case RTCSdpType::Offer: {
      if (!in(signaling_, {S::Stable, S::HaveLocalOffer}))
        return Err{wrong_state("a local offer", signaling_)};
      if (d.sdp.empty() && !last_offer_)
        if (auto made = create_offer(); !made)
          return Err{made.error()};
      if (!last_offer_ || (!d.sdp.empty() && d.sdp != last_offer_->description.sdp))
        return Err{core_error("the local offer is not the last offer this connection created")};
      apply_local_offer(*last_offer_, now);
      return Ok{};
    }
    case RTCSdpType::Answer:
    case RTCSdpType::Pranswer: {
      if (!in(signaling_, {S::HaveRemoteOffer, S::HaveLocalPranswer}))
        return Err{wrong_state("a local answer", signaling_)};
      if (d.sdp.empty() && !last_answer_)
        if (auto made = create_answer(); !made)
          return Err{made.error()};
      if (!last_answer_ || (!d.sdp.empty() && d.sdp != last_answer_->description.sdp))
        return Err{core_error("the local answer is not the last answer this connection created")};
      DescriptionRecord r = *last_answer_;
      r.description.sdp_type = d.sdp_type;
      apply_local_answer(std::move(r), now);
      return Ok{};
    }
    case RTCSdpType::Unspecified:
      break;
  }
  return Err{core_error("a description needs a type")};
}

Result<void, WebrtcError> PeerConnectionCore::set_remote_description(RTCSessionDescription d,
                                                                     SteadyTime now) {
  using S = RTCSignalingState;
  if (auto r = refuse_when_closed(); !r)
    return r;
  switch (d.sdp_type) {
    case RTCSdpType::Rollback:
      if (signaling_ != S::HaveRemoteOffer)
        return Err{wrong_state("a remote rollback", signaling_)};
      rollback_remote(now);
      can_trickle_ = TrickleSupport::Undetermined;
      set_signaling_state(S::Stable);
      update_negotiation_needed(/*settled=*/true);
      return Ok{};
    case RTCSdpType::Offer:
      if (!in(signaling_, {S::Stable, S::HaveRemoteOffer}))
        return Err{wrong_state("a remote offer", signaling_)};
      break;
    case RTCSdpType::Answer:
    case RTCSdpType::Pranswer:
      if (!in(signaling_, {S::HaveLocalOffer, S::HaveRemotePranswer}))
        return Err{wrong_state("a remote answer", signaling_)};
      break;
    case RTCSdpType::Unspecified:
      return Err{core_error("a description needs a type")};
  }
  auto remote = read_remote(d);
  if (!remote)
    return Err{remote.error()};
  can_trickle_ = remote->trickle ? TrickleSupport::True : TrickleSupport::False;
  if (d.sdp_type == RTCSdpType::Offer)
    apply_remote_offer(std::move(remote).value(), now);
  else
    apply_remote_answer(std::move(remote).value(), now);
  return Ok{};
}

void PeerConnectionCore::apply_local_offer(DescriptionRecord local, SteadyTime now) {
  if (signaling_ == RTCSignalingState::Stable)
    rollback_ = {{}, transceivers_.size()};
  for (const auto& line : local.lines) {
    if (line.content != MediaLine::Content::Rtp || !line.transceiver ||
        *line.transceiver >= transceivers_.size())
      continue;
    auto& t = transceivers_[*line.transceiver];
    if (!t.mid) {
      t.mid = line.section.mid;
      rollback_.mids_assigned.push_back(*line.transceiver);
    }
  }
  const bool restart = local.ice != local_credentials();
  if (restart_credentials_ && local.ice == *restart_credentials_) {
    restart_credentials_.reset();
    ice_restart_wanted_ = false;
  }
  const bool first = !local_description_ever_set_;
  local_description_ever_set_ = true;
  pending_local_ = std::move(local);
  // The state changes first; what ICE does about it follows (W3C event order).
  set_signaling_state(RTCSignalingState::HaveLocalOffer);
  if (restart)
    restart_agent(now, pending_local_->ice);
  else if (first)
    set_gathering_state(RTCIceGatheringState::Gathering);
}

void PeerConnectionCore::apply_local_answer(DescriptionRecord local, SteadyTime now) {
  const bool accepted = std::any_of(local.lines.begin(), local.lines.end(),
                                    [](const auto& l) { return l.accepted(); });
  const bool first = !local_description_ever_set_;
  local_description_ever_set_ = true;
  const DescriptionRecord* remote = &*pending_remote_;
  if (local.description.sdp_type == RTCSdpType::Pranswer) {
    pending_local_ = std::move(local);
    set_signaling_state(RTCSignalingState::HaveLocalPranswer);
  } else {
    complete_negotiation(std::move(local), std::move(*pending_remote_), /*we_offered=*/false, now);
    remote = &*current_remote_;
  }
  // RFC 8445 section 6.1.1: the answerer controls only against a lite agent.
  if (accepted)
    start_agent(now, remote->ice, /*controlling=*/remote->ice_lite);
  if (first)
    set_gathering_state(RTCIceGatheringState::Gathering);
}

void PeerConnectionCore::rollback_local(SteadyTime now) {
  for (size_t index : rollback_.mids_assigned)
    if (index < transceivers_.size())
      transceivers_[index].mid.reset();
  const bool restarted =
      pending_local_ && current_local_ && pending_local_->ice != current_local_->ice;
  if (restarted)
    ice_restart_wanted_ = true;  // the next offer restarts again (W3C keeps the request)
  pending_local_.reset();
  rollback_ = {};
  if (restarted)
    restore_settled_ice(now);
}

void PeerConnectionCore::restore_settled_ice(SteadyTime now) {
  if (!current_local_ || !current_remote_)
    return;
  const bool controlling = agent_->is_controlling;
  restart_agent(now, current_local_->ice);
  start_agent(now, current_remote_->ice, controlling);
  add_remote_candidates_of(*current_remote_, now);
}

void PeerConnectionCore::complete_negotiation(DescriptionRecord local,
                                              DescriptionRecord remote,
                                              bool we_offered,
                                              SteadyTime now) {
  current_local_ = std::move(local);
  current_remote_ = std::move(remote);
  pending_local_.reset();
  pending_remote_.reset();
  settle(*current_local_, *current_remote_, we_offered);
  set_signaling_state(RTCSignalingState::Stable);
  update_negotiation_needed(/*settled=*/true);
  update_secure_transport(now);
  maybe_start_secure_transport(now);
}

void PeerConnectionCore::settle(const DescriptionRecord& local,
                                const DescriptionRecord& remote,
                                bool we_offered) {
  const DescriptionRecord& answer = we_offered ? remote : local;
  for (size_t i = 0; i < local.lines.size() && i < remote.lines.size(); ++i) {
    const auto& ours = local.lines[i];
    if (!ours.transceiver || *ours.transceiver >= transceivers_.size())
      continue;
    auto& t = transceivers_[*ours.transceiver];
    if (!ours.accepted() || !remote.lines[i].accepted()) {
      // A rejected section stops its transceiver (W3C: the transceiver is stopped).
      t.stopped = true;
      t.direction = RTCRtpTransceiverDirection::Inactive;
      t.current_direction = RTCRtpTransceiverDirection::Inactive;
      continue;
    }
    const auto& section = answer.lines[i].section;
    auto answered = from_media_direction(section.direction);
    // The offerer's current direction is the answer's, seen from the other end.
    t.current_direction =
        we_offered ? direction_of(direction_receives(answered), direction_sends(answered))
                   : answered;
    if (direction_sends(t.current_direction))
      t.has_sent = true;
    t.negotiated_codecs = section.codecs;
    t.negotiated_extensions = section.header_extensions;
  }
  update_receivers(remote);
  drop_trailing_stopped();
  bind_streams();
}

void PeerConnectionCore::drop_trailing_stopped() {
  while (!transceivers_.empty() && transceivers_.back().stopped) {
    const size_t index = transceivers_.size() - 1;
    for (auto* record : {&current_local_, &pending_local_, &current_remote_, &pending_remote_,
                         &last_offer_, &last_answer_}) {
      if (!*record)
        continue;
      for (auto& line : (*record)->lines) {
        if (line.transceiver != index)
          continue;
        line.transceiver.reset();
        line.content = MediaLine::Content::Rejected;
      }
    }
    transceivers_.pop_back();
  }
}

void PeerConnectionCore::restart_ice() {
  if (closed_)
    return;
  ice_restart_wanted_ = true;
  update_negotiation_needed();
}

std::optional<RTCSessionDescription> PeerConnectionCore::render_local(
    const std::optional<DescriptionRecord>& d) const {
  if (!d)
    return std::nullopt;
  rtc::SessionDescription sdp = d->sdp;
  auto first =
      std::find_if(d->lines.begin(), d->lines.end(), [](const auto& l) { return l.accepted(); });
  // Only the description of the agent's generation gets its candidates.
  if (first != d->lines.end() && d->ice == local_credentials()) {
    auto& media = sdp.media[static_cast<size_t>(first - d->lines.begin())];
    for (const auto& c : agent_->local_candidates)
      media.add("candidate", ice::marshal_candidate(c));
    if (gathering_ == RTCIceGatheringState::Complete)
      media.add("end-of-candidates");
  }
  return RTCSessionDescription{d->description.sdp_type, sdp.to_string()};
}

std::optional<RTCSessionDescription> PeerConnectionCore::local_description() const {
  return pending_local_ ? pending_local_description() : current_local_description();
}
std::optional<RTCSessionDescription> PeerConnectionCore::current_local_description() const {
  return render_local(current_local_);
}
std::optional<RTCSessionDescription> PeerConnectionCore::pending_local_description() const {
  return render_local(pending_local_);
}
std::optional<RTCSessionDescription> PeerConnectionCore::remote_description() const {
  return pending_remote_ ? pending_remote_description() : current_remote_description();
}
std::optional<RTCSessionDescription> PeerConnectionCore::current_remote_description() const {
  if (!current_remote_)
    return std::nullopt;
  return current_remote_->description;
}
std::optional<RTCSessionDescription> PeerConnectionCore::pending_remote_description() const {
  if (!pending_remote_)
    return std::nullopt;
  return pending_remote_->description;
}

std::optional<rtc::DtlsSetup> PeerConnectionCore::local_dtls_setup() const {
  return current_local_ ? current_local_->setup : std::nullopt;
}
std::optional<rtc::DtlsSetup> PeerConnectionCore::remote_dtls_setup() const {
  return current_remote_ ? current_remote_->setup : std::nullopt;
}
std::vector<rtc::SdpFingerprint> PeerConnectionCore::remote_fingerprints() const {
  return current_remote_ ? current_remote_->fingerprints : std::vector<rtc::SdpFingerprint>{};
}

void PeerConnectionCore::update_negotiation_needed(bool settled) {
  if (closed_ || signaling_ != RTCSignalingState::Stable)
    return;
  const bool was = negotiation_needed_;
  negotiation_needed_ = negotiation_needed_now();
  if (negotiation_needed_ && (!was || settled))
    queue_event(NegotiationNeeded{});
}

bool PeerConnectionCore::negotiation_needed_now() const {
  if (ice_restart_wanted_)
    return true;
  if (!data_channels_.empty() && !(current_local_ && current_local_->has_data()))
    return true;
  for (const auto& t : transceivers_) {
    const MediaLine* line = t.mid && current_local_ ? current_local_->line_of_mid(*t.mid) : nullptr;
    if (t.stopped) {
      if (line && line->accepted())
        return true;
      continue;
    }
    if (!line)
      return true;
    if (!line->accepted())
      continue;
    auto expected = t.direction;
    if (current_local_->description.sdp_type != RTCSdpType::Offer) {
      const MediaLine* offered = current_remote_ ? current_remote_->line_of_mid(*t.mid) : nullptr;
      if (offered)
        expected = answer_direction(t.direction, offered->section.direction);
    }
    if (from_media_direction(line->section.direction) != expected)
      return true;
    if (t.sending()) {
      const std::string stream = t.sender->stream_ids.empty() ? "-" : t.sender->stream_ids.front();
      if (line->section.msids.empty() || line->section.msids.front().stream_id != stream)
        return true;
    }
  }
  return false;
}

}  // namespace kestrovan::webrtc
