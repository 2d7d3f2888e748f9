// Transceivers, senders, receivers and the data-channel records of the core (W3C RTCPeerConnection
// addTrack, removeTrack, addTransceiver, RTCRtpTransceiver, RTCRtpSender, RTCRtpReceiver).
#include <algorithm>

#include <fmt/format.h>

#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

// RFC 8831 section 6.6 and RFC 8832 section 5.1: labels and protocols are at most 65,535 bytes;
// stream 65535 is reserved.
constexpr size_t kMaxLabelBytes = 65535;
constexpr uint16_t kMaxStreamId = 65534;

}  // namespace

const CoreTransceiver* PeerConnectionCore::transceiver(size_t index) const {
  return index < transceivers_.size() ? &transceivers_[index] : nullptr;
}

Result<void, WebrtcError> PeerConnectionCore::check_transceiver(size_t index) const {
  if (index >= transceivers_.size())
    return Err{core_error("RTPTransceiver not existed")};
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::check_sender(RTCRtpSenderId id) const {
  if (id.index >= transceivers_.size() || !transceivers_[id.index].sending())
    return Err{core_error("RTPSender not existed")};
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::check_receiver(RTCRtpReceiverId id) const {
  if (id.index >= transceivers_.size() || !transceivers_[id.index].receiving())
    return Err{core_error("RTPReceiver not existed")};
  return Ok{};
}

Result<CoreSender, WebrtcError> PeerConnectionCore::make_sender(
    TrackDescription track,
    const std::vector<RTCRtpEncodingParameters>& given) {
  CoreSender s;
  if (!track.stream_id.empty())
    s.stream_ids.push_back(track.stream_id);
  if (!given.empty()) {
    s.encodings = given;
  } else {
    for (const auto& c : track.codings)
      s.encodings.push_back({.rid = c.rid, .ssrc = c.ssrc});
    if (s.encodings.empty())
      s.encodings.emplace_back();
  }
  // Encodings without a rid or SSRC get an SSRC no other sender of the connection uses.
  auto taken = [&](uint32_t ssrc) {
    for (const auto& t : transceivers_)
      if (t.sender)
        for (const auto& e : t.sender->encodings)
          if (e.ssrc == ssrc)
            return true;
    for (const auto& e : s.encodings)
      if (e.ssrc == ssrc)
        return true;
    return false;
  };
  for (auto& e : s.encodings) {
    if (e.ssrc || !e.rid.empty())
      continue;
    for (;;) {
      auto r = random_u32();
      if (!r)
        return Err{r.error()};
      if (*r != 0 && !taken(*r)) {
        e.ssrc = *r;
        break;
      }
    }
  }
  s.track = std::move(track);
  return s;
}

TrackDescription PeerConnectionCore::remote_track_for(rtc::MediaKind kind) {
  auto id = random_text(16);
  return track_description_new(
      "", id ? std::move(id).value() : fmt::format("remote-{}", transceivers_.size()),
      fmt::format("remote {}", rtc::media_kind_name(kind)), kind, {});
}

Result<size_t, WebrtcError> PeerConnectionCore::add_track(TrackDescription track) {
  if (auto r = refuse_when_closed(); !r)
    return Err{r.error()};
  for (const auto& t : transceivers_)
    if (t.sender && !t.stopped && t.sender->track.track_id == track.track_id)
      return Err{core_error(fmt::format("a sender already sends the track {}", track.track_id))};
  auto reusable = std::find_if(transceivers_.begin(), transceivers_.end(), [&](const auto& t) {
    return !t.stopped && t.kind == track.kind && !t.sender && !t.has_sent;
  });
  auto sender = make_sender(std::move(track), {});
  if (!sender)
    return Err{sender.error()};
  size_t index;
  if (reusable != transceivers_.end()) {
    reusable->sender = std::move(sender).value();
    reusable->direction = direction_of(true, direction_receives(reusable->direction));
    index = static_cast<size_t>(reusable - transceivers_.begin());
  } else {
    CoreTransceiver t;
    t.kind = sender->track.kind;
    t.created_by_add_track = true;
    t.receiver = CoreReceiver{remote_track_for(t.kind), {}, {}};
    t.sender = std::move(sender).value();
    transceivers_.push_back(std::move(t));
    index = transceivers_.size() - 1;
  }
  update_negotiation_needed();
  return index;
}

Result<void, WebrtcError> PeerConnectionCore::remove_track(RTCRtpSenderId id) {
  if (auto r = refuse_when_closed(); !r)
    return r;
  if (id.index >= transceivers_.size() || !transceivers_[id.index].sender)
    return Err{core_error("RTPSender not existed")};
  auto& t = transceivers_[id.index];
  t.sender.reset();
  if (!t.stopped)
    t.direction = direction_of(false, direction_receives(t.direction));
  update_negotiation_needed();
  return Ok{};
}

Result<size_t, WebrtcError> PeerConnectionCore::add_transceiver_from_track(
    TrackDescription track,
    const RTCRtpTransceiverInit& init) {
  if (auto r = refuse_when_closed(); !r)
    return Err{r.error()};
  auto sender = make_sender(std::move(track), init.send_encodings);
  if (!sender)
    return Err{sender.error()};
  CoreTransceiver t;
  t.kind = sender->track.kind;
  if (init.direction != RTCRtpTransceiverDirection::Unspecified)
    t.direction = init.direction;
  t.receiver = CoreReceiver{remote_track_for(t.kind), {}, {}};
  t.sender = std::move(sender).value();
  transceivers_.push_back(std::move(t));
  update_negotiation_needed();
  return transceivers_.size() - 1;
}

Result<size_t, WebrtcError> PeerConnectionCore::add_transceiver_from_kind(
    rtc::MediaKind kind,
    const RTCRtpTransceiverInit& init) {
  if (auto r = refuse_when_closed(); !r)
    return Err{r.error()};
  CoreTransceiver t;
  t.kind = kind;
  if (init.direction != RTCRtpTransceiverDirection::Unspecified)
    t.direction = init.direction;
  t.receiver = CoreReceiver{remote_track_for(kind), {}, {}};
  if (direction_sends(t.direction)) {
    auto stream = random_text(16);
    auto id = random_text(16);
    if (!stream || !id)
      return Err{core_error("no random numbers for a new track")};
    TrackCoding coding;
    auto codecs = media_.codecs(kind);
    if (!codecs.empty()) {
      coding.codec = RTCRtpCodecCapability::of(codecs.front());
      coding.payload_type = codecs.front().payload_type;
    }
    auto track = track_description_new(std::move(stream).value(), std::move(id).value(),
                                       std::string(rtc::media_kind_name(kind)), kind, {coding});
    auto sender = make_sender(std::move(track), init.send_encodings);
    if (!sender)
      return Err{sender.error()};
    // The track's one coding carries the SSRC its sender chose.
    sender->track.codings.front().ssrc = sender->encodings.front().ssrc;
    t.sender = std::move(sender).value();
  }
  transceivers_.push_back(std::move(t));
  update_negotiation_needed();
  return transceivers_.size() - 1;
}

Result<void, WebrtcError> PeerConnectionCore::set_direction(size_t index,
                                                            RTCRtpTransceiverDirection direction) {
  if (auto r = check_transceiver(index); !r)
    return r;
  auto& t = transceivers_[index];
  if (direction == RTCRtpTransceiverDirection::Unspecified || t.stopped || closed_ ||
      t.direction == direction)
    return Ok{};
  t.direction = direction;
  update_negotiation_needed();
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::stop_transceiver(size_t index) {
  if (auto r = check_transceiver(index); !r)
    return r;
  if (auto r = refuse_when_closed(); !r)
    return r;
  auto& t = transceivers_[index];
  if (t.stopped)
    return Ok{};
  t.stopped = true;
  t.direction = RTCRtpTransceiverDirection::Inactive;
  update_negotiation_needed();
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::set_codec_preferences(
    size_t index,
    const std::vector<rtc::RtpCodecParameters>& codecs) {
  if (auto r = check_transceiver(index); !r)
    return r;
  auto& t = transceivers_[index];
  std::vector<rtc::RtpCodecParameters> chosen;
  for (const auto& c : codecs) {
    auto registered = find_codec(media_, t.kind, RTCRtpCodecCapability::of(c));
    if (!registered)
      return Err{core_error(fmt::format(
          "the codec preferences name a codec that is not registered: {}", c.mime_type))};
    if (std::find(chosen.begin(), chosen.end(), *registered) == chosen.end())
      chosen.push_back(std::move(*registered));
  }
  t.codec_preferences = std::move(chosen);
  return Ok{};
}

std::optional<RTCRtpCapabilities> PeerConnectionCore::sender_capabilities(
    std::optional<rtc::MediaKind> kind) const {
  if (!kind)
    return std::nullopt;
  return media_capabilities(media_, *kind);
}

std::optional<RTCRtpCapabilities> PeerConnectionCore::receiver_capabilities(
    std::optional<rtc::MediaKind> kind) const {
  return sender_capabilities(kind);
}

namespace {

RTCRtpParameters rtp_parameters_of(const CoreTransceiver& t,
                                   const MediaSetup& media,
                                   const std::string& cname) {
  RTCRtpParameters p;
  if (!t.negotiated_extensions.empty()) {
    p.header_extensions = t.negotiated_extensions;
  } else {
    for (const auto& e : media.header_extensions(t.kind))
      p.header_extensions.push_back({e.uri, e.id, rtc::ExtmapDirection::Unspecified});
  }
  p.rtcp.cname = cname;
  if (!t.negotiated_codecs.empty())
    p.codecs = t.negotiated_codecs;
  else if (!t.codec_preferences.empty())
    p.codecs = t.codec_preferences;
  else
    p.codecs = media.codecs(t.kind);
  return p;
}

}  // namespace

Result<RTCRtpSendParameters, WebrtcError> PeerConnectionCore::sender_parameters(
    RTCRtpSenderId id) const {
  if (auto r = check_sender(id); !r)
    return Err{r.error()};
  const auto& t = transceivers_[id.index];
  return RTCRtpSendParameters{rtp_parameters_of(t, media_, cname_), t.sender->encodings};
}

Result<void, WebrtcError> PeerConnectionCore::sender_set_parameters(
    RTCRtpSenderId id,
    const RTCRtpSendParameters& parameters) {
  if (auto r = check_sender(id); !r)
    return r;
  auto& t = transceivers_[id.index];
  auto& encodings = t.sender->encodings;
  if (parameters.encodings.size() != encodings.size())
    return Err{core_error("Invalid modification error")};
  for (size_t i = 0; i < encodings.size(); ++i) {
    if (parameters.encodings[i].rid != encodings[i].rid)
      return Err{core_error("Invalid modification error")};
    const auto& scale = parameters.encodings[i].scale_resolution_down_by;
    if (t.kind == rtc::MediaKind::Video && scale && !(*scale >= 1.0))
      return Err{core_error("Range error: scale_resolution_down_by must not be below 1.0")};
  }
  for (size_t i = 0; i < encodings.size(); ++i) {
    const auto& given = parameters.encodings[i];
    encodings[i].active = given.active;
    encodings[i].max_bitrate = given.max_bitrate;
    encodings[i].max_framerate = given.max_framerate;
    encodings[i].scale_resolution_down_by = given.scale_resolution_down_by;
  }
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::sender_replace_track(RTCRtpSenderId id,
                                                                   TrackDescription track) {
  if (auto r = check_sender(id); !r)
    return r;
  auto& s = *transceivers_[id.index].sender;
  if (track.kind != s.track.kind)
    return Err{core_error("new track must be of the same kind as previous")};
  s.stream_ids.clear();
  if (!track.stream_id.empty())
    s.stream_ids.push_back(track.stream_id);
  s.track = std::move(track);
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::sender_set_streams(RTCRtpSenderId id,
                                                                 std::vector<std::string> streams) {
  if (auto r = check_sender(id); !r)
    return r;
  auto& s = *transceivers_[id.index].sender;
  if (streams.empty() && !s.track.stream_id.empty())
    streams.push_back(s.track.stream_id);
  if (streams == s.stream_ids)
    return Ok{};
  s.stream_ids = std::move(streams);
  update_negotiation_needed();
  return Ok{};
}

Result<RTCRtpReceiveParameters, WebrtcError> PeerConnectionCore::receiver_parameters(
    RTCRtpReceiverId id) const {
  if (auto r = check_receiver(id); !r)
    return Err{r.error()};
  return RTCRtpReceiveParameters{rtp_parameters_of(transceivers_[id.index], media_, cname_)};
}

Result<std::vector<RTCRtpContributingSource>, WebrtcError>
PeerConnectionCore::receiver_contributing_sources(RTCRtpReceiverId id) const {
  if (auto r = check_receiver(id); !r)
    return Err{r.error()};
  return transceivers_[id.index].receiver->contributing_sources;
}

Result<std::vector<RTCRtpContributingSource>, WebrtcError>
PeerConnectionCore::receiver_synchronization_sources(RTCRtpReceiverId id) const {
  if (auto r = check_receiver(id); !r)
    return Err{r.error()};
  return transceivers_[id.index].receiver->synchronization_sources;
}

Result<uint64_t, WebrtcError> PeerConnectionCore::create_data_channel(std::string label,
                                                                      RTCDataChannelInit init) {
  if (auto r = refuse_when_closed(); !r)
    return Err{r.error()};
  if (label.size() > kMaxLabelBytes || init.protocol.size() > kMaxLabelBytes)
    return Err{core_error("a data channel's label and protocol are at most 65,535 bytes")};
  if (init.max_packet_life_time && init.max_retransmits)
    return Err{core_error("a data channel has either a packet life time or a retransmit limit")};
  if (init.negotiated && !init.id)
    return Err{core_error("a negotiated data channel needs its id")};
  if (init.id && *init.id > kMaxStreamId)
    return Err{core_error(fmt::format("data channel id {} is out of range", *init.id))};
  const uint64_t id = next_data_channel_id_++;
  DataChannelRecord record;
  record.id = id;
  record.label = std::move(label);
  record.init = std::move(init);
  data_channels_.push_back(std::move(record));
  // With the transport up the channel opens now; its packets leave at the next handle_timeout.
  if (sctp()) {
    open_pending_channels();
    secure_work_due_ = true;
  }
  update_negotiation_needed();
  return id;
}

bool PeerConnectionCore::has_data_channel(uint64_t id) const {
  return std::any_of(data_channels_.begin(), data_channels_.end(),
                     [&](const auto& c) { return c.id == id; });
}

}  // namespace kestrovan::webrtc
