// The media paths of the core: received SRTP and SRTCP unprotected, demultiplexed and passed up the
// interceptor chain to the tracks; what senders and receivers write passed down the chain,
// protected and sent; the streams the chain learns when negotiation settles.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "rtc/dtls_endpoint.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kTarget = "webrtc::peer_connection::core";

std::optional<uint8_t> extension_id_of(const std::vector<rtc::RtpHeaderExtensionParameters>& list,
                                       std::string_view uri) {
  for (const auto& e : list)
    if (e.uri == uri && e.id >= 1 && e.id <= 255)
      return static_cast<uint8_t>(e.id);
  return std::nullopt;
}

uint32_t clock_rate_of(const CoreTransceiver& t, uint8_t payload_type) {
  for (const auto& c : t.negotiated_codecs)
    if (c.payload_type == payload_type)
      return c.clock_rate;
  return t.negotiated_codecs.empty() ? 0 : t.negotiated_codecs.front().clock_rate;
}

// Counts the NACKs, PLIs and FIRs of a compound packet against the streams they name.
template <class Stream>
void count_feedback(const rtc::RtcpBatch& packets, std::map<uint32_t, Stream>& streams) {
  auto stream = [&](uint32_t ssrc) -> Stream* {
    auto it = streams.find(ssrc);
    return it == streams.end() ? nullptr : &it->second;
  };
  for (const auto& p : packets) {
    if (const auto* n = std::get_if<rtc::GenericNack>(&p)) {
      if (auto* s = stream(n->media_ssrc))
        ++s->feedback.nacks;
    } else if (const auto* pli = std::get_if<rtc::PictureLossIndication>(&p)) {
      if (auto* s = stream(pli->media_ssrc))
        ++s->feedback.plis;
    } else if (const auto* fir = std::get_if<rtc::FullIntraRequest>(&p)) {
      for (const auto& e : fir->entries)
        if (auto* s = stream(e.ssrc))
          ++s->feedback.firs;
    }
  }
}

size_t header_size(const rtc::RtpPacket& p) {
  return p.serialized_size() - p.payload.size() - p.padding_size;
}

}  // namespace

void PeerConnectionCore::handle_media(const TaggedDatagram& d) {
  rtc::SrtpSession* srtp = endpoint_ ? endpoint_->srtp() : nullptr;
  if (!srtp) {
    ++counters_.datagrams_awaiting_secure_transport;
    return;
  }
  Bytes packet = d.payload;
  if (rtc::looks_like_rtcp(packet))
    handle_rtcp(std::move(packet), d.now);
  else
    handle_rtp(std::move(packet), d.now);
}

void PeerConnectionCore::handle_rtp(Bytes packet, SteadyTime now) {
  if (auto r = endpoint_->srtp()->unprotect_rtp(packet); !r) {
    ++(r.error() == rtc::SrtpError::Replay ? counters_.srtp_replayed : counters_.srtp_failed);
    KLOG_TRACE(kTarget, "SRTP dropped", {"error", rtc::srtp_error_name(r.error())});
    return;
  }
  auto parsed = rtc::RtpPacket::parse(packet);
  if (!parsed) {
    ++counters_.rtp_malformed;
    return;
  }
  const uint32_t ssrc = parsed->header.ssrc;
  const auto route = demuxer_.route(*parsed);
  if (!route || route->transceiver >= transceivers_.size() ||
      !transceivers_[route->transceiver].receiver) {
    ++counters_.rtp_unroutable;
    KLOG_TRACE(kTarget, "RTP for no receiver dropped", {"ssrc", ssrc},
               {"seq", parsed->header.sequence_number}, {"pt", parsed->header.payload_type});
    return;
  }
  auto it = remote_streams_.find(ssrc);
  if (it == remote_streams_.end() || it->second.transceiver != route->transceiver) {
    if (it == remote_streams_.end() && remote_streams_.size() >= kMaxRemoteStreams) {
      ++counters_.rtp_unroutable;
      return;
    }
    auto& t = transceivers_[route->transceiver];
    auto& track = t.receiver->track;
    RemoteStream fresh;
    fresh.transceiver = route->transceiver;
    it = remote_streams_.insert_or_assign(ssrc, std::move(fresh)).first;
    std::optional<std::string> rid;
    if (auto id = extension_id_of(t.negotiated_extensions, rtc::kRtpStreamIdExtensionUri))
      if (const auto* e = parsed->extension(*id))
        rid = std::string(reinterpret_cast<const char*>(e->data.data()), e->data.size());
    if (std::none_of(track.codings.begin(), track.codings.end(),
                     [&](const auto& c) { return c.ssrc == ssrc; })) {
      TrackCoding coding;
      coding.rid = rid.value_or("");
      coding.ssrc = ssrc;
      for (const auto& c : t.negotiated_codecs) {
        if (c.payload_type == parsed->header.payload_type) {
          coding.codec = RTCRtpCodecCapability::of(c);
          coding.payload_type = c.payload_type;
        }
      }
      track.codings.push_back(std::move(coding));
    }
    chain_.bind_remote_stream(stream_info(route->transceiver, ssrc));
    if (std::find(bound_remote_.begin(), bound_remote_.end(), ssrc) == bound_remote_.end())
      bound_remote_.push_back(ssrc);
    RTCTrackEventInit init{RTCRtpReceiverId{route->transceiver}, track.track_id, {}, ssrc, rid};
    if (!track.stream_id.empty())
      init.stream_ids.push_back(track.stream_id);
    KLOG_DEBUG(kTarget, "a remote stream opens", {"ssrc", ssrc}, {"track", track.track_id});
    // Without its event nobody would take the stream's RTP: then it flows at once.
    if (!queue_event(CoreTrackEvent{TrackOpened{std::move(init)}}))
      it->second.announced = true;
  }
  auto& s = it->second;
  ++s.packets;
  s.payload_bytes += parsed->payload.size();
  s.header_bytes += header_size(*parsed);
  s.last_payload_type = parsed->header.payload_type;
  const int64_t seq = s.sequence.unwrap(parsed->header.sequence_number);
  if (!s.first_sequence)
    s.first_sequence = s.highest_sequence = seq;
  s.highest_sequence = std::max(s.highest_sequence, seq);
  // RFC 3550 A.8: the interarrival jitter in timestamp units.
  if (!s.first_arrival)
    s.first_arrival = now;
  const uint32_t clock = clock_rate_of(transceivers_[s.transceiver], parsed->header.payload_type);
  if (clock > 0) {
    const int64_t arrival =
        std::chrono::duration_cast<std::chrono::microseconds>(now - *s.first_arrival).count();
    const int64_t transit =
        arrival * clock / 1'000'000 - static_cast<int64_t>(parsed->header.timestamp);
    if (s.last_transit)
      s.jitter += (static_cast<double>(std::llabs(transit - *s.last_transit)) - s.jitter) / 16;
    s.last_transit = transit;
  }
  s.last_arrival = now;
  chain_.handle_read(ChainMessage::of_rtp(now, std::move(*parsed)));
  flush_chain(now);
}

void PeerConnectionCore::handle_rtcp(Bytes packet, SteadyTime now) {
  if (auto r = endpoint_->srtp()->unprotect_rtcp(packet); !r) {
    ++(r.error() == rtc::SrtpError::Replay ? counters_.srtp_replayed : counters_.srtp_failed);
    KLOG_TRACE(kTarget, "SRTCP dropped", {"error", rtc::srtp_error_name(r.error())});
    return;
  }
  auto parsed = rtc::parse_rtcp_compound(packet);
  if (!parsed) {
    ++counters_.rtp_malformed;
    return;
  }
  // What the peer asks of our streams, for the statistics.
  count_feedback(*parsed, local_streams_);
  chain_.handle_read(ChainMessage::of_rtcp(now, std::move(*parsed)));
  flush_chain(now);
}

StreamInfo PeerConnectionCore::stream_info(size_t transceiver, uint32_t ssrc) const {
  const auto& t = transceivers_[transceiver];
  return StreamInfo{ssrc, t.kind, t.mid.value_or(""), t.negotiated_codecs, t.negotiated_extensions};
}

void PeerConnectionCore::bind_streams() {
  std::vector<uint32_t> local;
  std::vector<uint32_t> remote;
  std::vector<DemuxSection> sections;
  mid_extension_id_.reset();
  for (size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& t = transceivers_[i];
    if (t.stopped || !t.mid || t.negotiated_codecs.empty())
      continue;
    if (direction_sends(t.current_direction) && t.sender) {
      for (const auto& e : t.sender->encodings) {
        if (!e.ssrc)
          continue;
        local.push_back(*e.ssrc);
        chain_.bind_local_stream(stream_info(i, *e.ssrc));
        local_streams_.try_emplace(*e.ssrc);
      }
    }
    if (direction_receives(t.current_direction) && t.receiver) {
      DemuxSection section{i, *t.mid, {}, {}};
      for (const auto& c : t.receiver->track.codings)
        if (c.ssrc)
          section.ssrcs.push_back(*c.ssrc);
      for (const auto& [ssrc, stream] : remote_streams_)
        if (stream.transceiver == i &&
            std::find(section.ssrcs.begin(), section.ssrcs.end(), ssrc) == section.ssrcs.end())
          section.ssrcs.push_back(ssrc);
      for (const auto& c : t.negotiated_codecs)
        section.payload_types.push_back(c.payload_type);
      for (uint32_t ssrc : section.ssrcs) {
        remote.push_back(ssrc);
        chain_.bind_remote_stream(stream_info(i, ssrc));
      }
      if (!mid_extension_id_)
        mid_extension_id_ = extension_id_of(t.negotiated_extensions, rtc::kMidExtensionUri);
      sections.push_back(std::move(section));
    }
  }
  for (uint32_t ssrc : bound_local_)
    if (std::find(local.begin(), local.end(), ssrc) == local.end())
      chain_.unbind_local_stream(ssrc);
  for (uint32_t ssrc : bound_remote_)
    if (std::find(remote.begin(), remote.end(), ssrc) == remote.end())
      chain_.unbind_remote_stream(ssrc);
  bound_local_ = std::move(local);
  bound_remote_ = std::move(remote);
  demuxer_.configure(std::move(sections), mid_extension_id_);

  // Streams of transceivers that no longer receive end; their tracks hear it once each.
  std::vector<std::string> ended;
  for (auto it = remote_streams_.begin(); it != remote_streams_.end();) {
    const size_t i = it->second.transceiver;
    const bool receives = i < transceivers_.size() && !transceivers_[i].stopped &&
                          transceivers_[i].receiver &&
                          direction_receives(transceivers_[i].current_direction);
    if (receives) {
      ++it;
      continue;
    }
    if (it->second.announced && i < transceivers_.size() && transceivers_[i].receiver) {
      const auto& id = transceivers_[i].receiver->track.track_id;
      if (std::find(ended.begin(), ended.end(), id) == ended.end())
        ended.push_back(id);
    }
    it = remote_streams_.erase(it);
  }
  for (auto& id : ended)
    queue_event(CoreTrackEvent{TrackEnded{std::move(id)}});
}

void PeerConnectionCore::flush_chain(SteadyTime now) {
  while (auto m = chain_.poll_write()) {
    if (m->is_rtp())
      send_rtp_out(std::move(m->rtp()), now);
    else
      send_rtcp_out(m->rtcp(), now);
  }
  while (auto m = chain_.poll_read()) {
    if (m->is_rtp())
      deliver_rtp(std::move(m->rtp()));
    else
      deliver_rtcp(m->rtcp());
  }
}

void PeerConnectionCore::send_rtp_out(rtc::RtpPacket packet, SteadyTime now) {
  rtc::SrtpSession* srtp = endpoint_ ? endpoint_->srtp() : nullptr;
  if (!srtp || closed_) {
    ++counters_.media_before_secure_transport;
    return;
  }
  if (auto it = local_streams_.find(packet.header.ssrc); it != local_streams_.end()) {
    ++it->second.packets;
    it->second.payload_bytes += packet.payload.size();
    it->second.header_bytes += header_size(packet);
    it->second.last_payload_type = packet.header.payload_type;
  }
  Bytes wire = packet.serialize();
  if (auto r = srtp->protect_rtp(wire); !r) {
    KLOG_DEBUG(kTarget, "RTP not protected", {"ssrc", packet.header.ssrc},
               {"seq", packet.header.sequence_number}, {"error", rtc::srtp_error_name(r.error())});
    return;
  }
  send_secure(std::move(wire), now);
}

void PeerConnectionCore::send_rtcp_out(const rtc::RtcpBatch& packets, SteadyTime now) {
  rtc::SrtpSession* srtp = endpoint_ ? endpoint_->srtp() : nullptr;
  if (packets.empty())
    return;
  if (!srtp || closed_) {
    ++counters_.media_before_secure_transport;
    return;
  }
  // What we ask of the peer's streams, for the statistics.
  count_feedback(packets, remote_streams_);
  Bytes wire = rtc::serialize_rtcp_compound(packets);
  if (auto r = srtp->protect_rtcp(wire); !r) {
    KLOG_DEBUG(kTarget, "RTCP not protected", {"error", rtc::srtp_error_name(r.error())});
    return;
  }
  send_secure(std::move(wire), now);
}

void PeerConnectionCore::push_received(ReceivedMessage message) {
  if (received_.size() >= kMaxQueuedReceived) {
    if (counters_.received_dropped++ == 0)
      KLOG_WARN(kTarget, "the received-message queue is full: RTP and RTCP are dropped");
    return;
  }
  received_.push_back(std::move(message));
}

void PeerConnectionCore::deliver_rtp(rtc::RtpPacket packet) {
  auto it = remote_streams_.find(packet.header.ssrc);
  const size_t index = it == remote_streams_.end() ? transceivers_.size() : it->second.transceiver;
  if (index >= transceivers_.size() || !transceivers_[index].receiver) {
    ++counters_.rtp_unroutable;
    return;
  }
  auto& stream = it->second;
  if (!stream.announced) {
    if (stream.held.size() < kMaxHeldPerStream)
      stream.held.push_back(std::move(packet));
    else
      ++counters_.received_dropped;
    return;
  }
  push_received(ReceivedRtp{transceivers_[index].receiver->track.track_id, std::move(packet)});
}

void PeerConnectionCore::deliver_rtcp(const rtc::RtcpBatch& packets) {
  auto destinations = split_rtcp(
      packets, [this](uint32_t ssrc) { return local_track_of(ssrc); },
      [this](uint32_t ssrc) { return remote_track_of(ssrc); }, counters_.rtcp_unroutable);
  for (auto& d : destinations)
    push_received(ReceivedRtcp{std::move(d.track_id), std::move(d.packets)});
}

void PeerConnectionCore::announce_stream(uint32_t ssrc) {
  auto it = remote_streams_.find(ssrc);
  if (it == remote_streams_.end() || it->second.announced)
    return;
  it->second.announced = true;
  auto held = std::move(it->second.held);
  it->second.held.clear();
  for (auto& p : held)
    deliver_rtp(std::move(p));
}

const std::string* PeerConnectionCore::local_track_of(uint32_t ssrc) const {
  for (const auto& t : transceivers_) {
    if (!t.sender)
      continue;
    for (const auto& e : t.sender->encodings)
      if (e.ssrc == ssrc)
        return &t.sender->track.track_id;
  }
  return nullptr;
}

const std::string* PeerConnectionCore::remote_track_of(uint32_t ssrc) const {
  if (auto it = remote_streams_.find(ssrc); it != remote_streams_.end()) {
    const size_t i = it->second.transceiver;
    if (i < transceivers_.size() && transceivers_[i].receiver)
      return &transceivers_[i].receiver->track.track_id;
  }
  for (const auto& t : transceivers_) {
    if (!t.receiver)
      continue;
    for (const auto& c : t.receiver->track.codings)
      if (c.ssrc == ssrc)
        return &t.receiver->track.track_id;
  }
  return nullptr;
}

Result<void, WebrtcError> PeerConnectionCore::write_to_chain(const CoreTransceiver& t,
                                                             bool sending,
                                                             ChainMessage message) {
  last_now_ = message.now;
  if (!endpoint_ || !endpoint_->srtp()) {
    ++counters_.media_before_secure_transport;
    return Ok{};
  }
  // Until a negotiation settles the direction, the peer would not know what the media is.
  const bool negotiated = t.mid && (sending ? direction_sends(t.current_direction)
                                            : direction_receives(t.current_direction));
  if (!negotiated) {
    ++counters_.media_unnegotiated;
    return Ok{};
  }
  const SteadyTime now = message.now;
  chain_.handle_write(std::move(message));
  flush_chain(now);
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::sender_send_rtp(RTCRtpSenderId id,
                                                              rtc::RtpPacket packet,
                                                              SteadyTime now) {
  if (auto r = refuse_when_closed(); !r)
    return r;
  if (auto r = check_sender(id); !r)
    return r;
  const auto& t = transceivers_[id.index];
  // RFC 8843 section 9.1: the MID travels with the RTP so that the peer can route it.
  if (auto ext = extension_id_of(t.negotiated_extensions, rtc::kMidExtensionUri);
      ext && t.mid && !t.mid->empty() && t.mid->size() <= 16 && !packet.extension(*ext))
    packet.set_extension(*ext, std::as_bytes(std::span(t.mid->data(), t.mid->size())));
  return write_to_chain(t, /*sending=*/true, ChainMessage::of_rtp(now, std::move(packet)));
}

Result<void, WebrtcError> PeerConnectionCore::sender_send_rtcp(RTCRtpSenderId id,
                                                               rtc::RtcpBatch packets,
                                                               SteadyTime now) {
  if (auto r = refuse_when_closed(); !r)
    return r;
  if (auto r = check_sender(id); !r)
    return r;
  return write_to_chain(transceivers_[id.index], /*sending=*/true,
                        ChainMessage::of_rtcp(now, std::move(packets)));
}

Result<void, WebrtcError> PeerConnectionCore::receiver_send_rtcp(RTCRtpReceiverId id,
                                                                 rtc::RtcpBatch packets,
                                                                 SteadyTime now) {
  if (auto r = refuse_when_closed(); !r)
    return r;
  if (auto r = check_receiver(id); !r)
    return r;
  return write_to_chain(transceivers_[id.index], /*sending=*/false,
                        ChainMessage::of_rtcp(now, std::move(packets)));
}

}  // namespace kestrovan::webrtc
