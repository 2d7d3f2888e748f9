// The core's statistics report (W3C webrtc-stats) from what it keeps and counts.
#include <fmt/format.h>

#include "ice/agent.h"
#include "rtc/dtls_endpoint.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kTransportId = "T01";

std::string candidate_stats_id(const RTCIceCandidate& c) {
  return "I" + c.stats_id;
}

std::string pair_stats_id(const RTCIceCandidate& local, const RTCIceCandidate& remote) {
  return candidate_pair_stats_id({local, remote});
}

std::string codec_stats_id(const std::string& mid, uint8_t payload_type) {
  return fmt::format("CO{}_{}", mid, payload_type);
}

RTCIceCandidateStats candidate_stats(const RTCIceCandidate& c, bool remote, SteadyTime now) {
  RTCIceCandidateStats s;
  s.id = candidate_stats_id(c);
  s.timestamp = now;
  s.remote = remote;
  s.transport_id = std::string(kTransportId);
  s.address = c.address;
  s.port = c.port;
  s.protocol = c.protocol == RTCIceProtocol::Tcp ? "tcp" : "udp";
  s.candidate_type = std::string(ice_candidate_type_text(c.typ));
  s.priority = c.priority;
  s.foundation = c.foundation;
  s.url = c.url;
  s.related_address = c.related_address;
  s.related_port = c.related_port;
  s.tcp_type = c.tcp_type;
  return s;
}

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::string candidate_pair_stats_id(const RTCIceCandidatePair& pair) {
  return fmt::format("CP{}_{}", pair.local.stats_id, pair.remote.stats_id);
}

std::string_view stats_type(const RTCStats& entry) {
  struct Visitor {
    std::string_view operator()(const RTCPeerConnectionStats&) const { return "peer-connection"; }
    std::string_view operator()(const RTCTransportStats&) const { return "transport"; }
    std::string_view operator()(const RTCIceCandidatePairStats&) const { return "candidate-pair"; }
    std::string_view operator()(const RTCIceCandidateStats& c) const {
      return c.remote ? "remote-candidate" : "local-candidate";
    }
    std::string_view operator()(const RTCCodecStats&) const { return "codec"; }
    std::string_view operator()(const RTCOutboundRtpStreamStats&) const { return "outbound-rtp"; }
    std::string_view operator()(const RTCInboundRtpStreamStats&) const { return "inbound-rtp"; }
    std::string_view operator()(const RTCDataChannelStats&) const { return "data-channel"; }
  };
  return std::visit(Visitor{}, entry);
}

const std::string& stats_id(const RTCStats& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, entry);
}

const RTCStats* RTCStatsReport::get(std::string_view id) const {
  for (const auto& e : entries)
    if (stats_id(e) == id)
      return &e;
  return nullptr;
}

void PeerConnectionCore::add_transport_stats(RTCStatsReport& report, SteadyTime now) const {
  RTCTransportStats t;
  t.id = std::string(kTransportId);
  t.timestamp = now;
  t.packets_sent = traffic_.packets_sent;
  t.packets_received = traffic_.packets_received;
  t.bytes_sent = traffic_.bytes_sent;
  t.bytes_received = traffic_.bytes_received;
  t.ice_role = agent_->is_controlling ? RTCIceRole::Controlling : RTCIceRole::Controlled;
  t.ice_local_username_fragment = agent_->ufrag_pwd.ufrag;
  t.ice_state = ice_state_;
  t.dtls_state = dtls_transport_state();
  t.dtls_role = "unknown";
  if (endpoint_) {
    t.dtls_role = endpoint_->dtls().role() == rtc::DtlsRole::Client ? "client" : "server";
    if (auto profile = endpoint_->dtls().srtp_profile())
      t.srtp_cipher = std::string(rtc::srtp_profile_name(*profile));
  }
  if (auto pair = selected_candidate_pair())
    t.selected_candidate_pair_id = pair_stats_id(pair->local, pair->remote);
  t.selected_candidate_pair_changes = selected_pair_changes_;
  report.entries.emplace_back(std::move(t));
}

void PeerConnectionCore::add_ice_stats(RTCStatsReport& report,
                                       SteadyTime now,
                                       bool only_selected) const {
  std::vector<std::string> candidates_named;
  auto add_candidate = [&](const ice::Candidate& c, bool remote) {
    auto rtc_candidate = RTCIceCandidate::from_candidate(c);
    auto id = candidate_stats_id(rtc_candidate);
    if (std::find(candidates_named.begin(), candidates_named.end(), id) != candidates_named.end())
      return;
    candidates_named.push_back(id);
    report.entries.emplace_back(candidate_stats(rtc_candidate, remote, now));
  };
  for (size_t i = 0; i < agent_->pairs.size(); ++i) {
    const auto& p = agent_->pairs[i];
    const bool selected = agent_->selected == i;
    if (only_selected && !selected)
      continue;
    if (p.local >= agent_->local_candidates.size() || p.remote >= agent_->remote_candidates.size())
      continue;
    const auto& local = agent_->local_candidates[p.local];
    const auto& remote = agent_->remote_candidates[p.remote];
    RTCIceCandidatePairStats s;
    s.id = pair_stats_id(RTCIceCandidate::from_candidate(local),
                         RTCIceCandidate::from_candidate(remote));
    s.timestamp = now;
    s.transport_id = std::string(kTransportId);
    s.local_candidate_id = "I" + local.id;
    s.remote_candidate_id = "I" + remote.id;
    s.state = std::string(ice::candidate_pair_state_text(p.state));
    s.nominated = p.nominated;
    s.selected = selected;
    if (auto it = pair_traffic_.find(s.id); it != pair_traffic_.end()) {
      s.packets_sent = it->second.packets_sent;
      s.packets_received = it->second.packets_received;
      s.bytes_sent = it->second.bytes_sent;
      s.bytes_received = it->second.bytes_received;
    }
    s.total_round_trip_time = seconds(p.total_rtt);
    s.current_round_trip_time = seconds(p.current_rtt);
    s.requests_sent = p.requests_sent;
    s.requests_received = p.requests_received;
    s.responses_sent = p.responses_sent;
    s.responses_received = p.responses_received;
    report.entries.emplace_back(std::move(s));
    add_candidate(local, false);
    add_candidate(remote, true);
  }
  if (only_selected)
    return;
  for (const auto& c : agent_->local_candidates)
    add_candidate(c, false);
  for (const auto& c : agent_->remote_candidates)
    add_candidate(c, true);
}

RTCStatsReport PeerConnectionCore::get_stats(SteadyTime now, const StatsSelector& selector) const {
  RTCStatsReport report;
  report.timestamp = now;
  const bool all = selector.kind == StatsSelector::Kind::All;
  if (all) {
    report.entries.emplace_back(
        RTCPeerConnectionStats{"P", now, data_channels_opened_, data_channels_closed_});
  } else if (selector.index >= transceivers_.size()) {
    return report;
  }
  add_transport_stats(report, now);
  add_ice_stats(report, now, /*only_selected=*/!all);

  std::vector<std::string> codecs_named;
  auto add_codec = [&](const CoreTransceiver& t, uint8_t payload_type) -> std::string {
    for (const auto& c : t.negotiated_codecs) {
      if (c.payload_type != payload_type)
        continue;
      auto id = codec_stats_id(t.mid.value_or(""), payload_type);
      if (std::find(codecs_named.begin(), codecs_named.end(), id) == codecs_named.end()) {
        codecs_named.push_back(id);
        report.entries.emplace_back(RTCCodecStats{id, now, std::string(kTransportId), payload_type,
                                                  c.mime_type, c.clock_rate, c.channels,
                                                  c.sdp_fmtp_line});
      }
      return id;
    }
    return {};
  };

  for (size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& t = transceivers_[i];
    const bool wanted_sender =
        all || (selector.kind == StatsSelector::Kind::Sender && selector.index == i);
    const bool wanted_receiver =
        all || (selector.kind == StatsSelector::Kind::Receiver && selector.index == i);
    const std::string kind(rtc::media_kind_name(t.kind));
    if (wanted_sender && t.sender && direction_sends(t.current_direction)) {
      for (const auto& e : t.sender->encodings) {
        auto it = e.ssrc ? local_streams_.find(*e.ssrc) : local_streams_.end();
        if (it == local_streams_.end())
          continue;
        const auto& s = it->second;
        RTCOutboundRtpStreamStats o;
        o.id = fmt::format("OT{}", it->first);
        o.timestamp = now;
        o.ssrc = it->first;
        o.kind = kind;
        o.transport_id = std::string(kTransportId);
        o.mid = t.mid.value_or("");
        o.track_identifier = t.sender->track.track_id;
        o.codec_id = add_codec(t, s.packets ? s.last_payload_type
                                            : (t.negotiated_codecs.empty()
                                                   ? uint8_t{0}
                                                   : t.negotiated_codecs.front().payload_type));
        o.packets_sent = s.packets;
        o.bytes_sent = s.payload_bytes;
        o.header_bytes_sent = s.header_bytes;
        o.nack_count = s.feedback.nacks;
        o.pli_count = s.feedback.plis;
        o.fir_count = s.feedback.firs;
        o.active = e.active;
        report.entries.emplace_back(std::move(o));
      }
    }
    if (wanted_receiver && t.receiver) {
      for (const auto& [ssrc, s] : remote_streams_) {
        if (s.transceiver != i)
          continue;
        RTCInboundRtpStreamStats in;
        in.id = fmt::format("IT{}", ssrc);
        in.timestamp = now;
        in.ssrc = ssrc;
        in.kind = kind;
        in.transport_id = std::string(kTransportId);
        in.mid = t.mid.value_or("");
        in.track_identifier = t.receiver->track.track_id;
        in.codec_id = add_codec(t, s.last_payload_type);
        in.packets_received = s.packets;
        in.bytes_received = s.payload_bytes;
        in.header_bytes_received = s.header_bytes;
        if (s.first_sequence)
          in.packets_lost =
              (s.highest_sequence - *s.first_sequence + 1) - static_cast<int64_t>(s.packets);
        in.last_packet_received_timestamp = s.last_arrival;
        const uint32_t clock = stream_info(i, ssrc).clock_rate(s.last_payload_type);
        in.jitter = clock ? s.jitter / clock : 0;
        in.nack_count = s.feedback.nacks;
        in.pli_count = s.feedback.plis;
        in.fir_count = s.feedback.firs;
        report.entries.emplace_back(std::move(in));
      }
    }
  }

  if (all) {
    const auto* t = sctp();
    for (const auto& c : data_channels_) {
      RTCDataChannelStats d;
      d.id = fmt::format("D{}", c.id);
      d.timestamp = now;
      d.label = c.label;
      d.protocol = c.init.protocol;
      d.data_channel_identifier = c.stream;
      if (!d.data_channel_identifier && t && c.transport_id)
        if (const auto* info = t->channel(*c.transport_id))
          d.data_channel_identifier = info->stream;
      d.state = c.state;
      d.messages_sent = c.messages_sent;
      d.bytes_sent = c.bytes_sent;
      d.messages_received = c.messages_received;
      d.bytes_received = c.bytes_received;
      report.entries.emplace_back(std::move(d));
    }
  }
  return report;
}

}  // namespace kestrovan::webrtc
