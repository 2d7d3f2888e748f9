// Creation, close, configuration and the pump of the peer-connection core.
#include "webrtc/core/peer_connection_core.h"

#include <array>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "ice/ice_attributes.h"
#include "rtc/dtls_endpoint.h"
#include "rtc/srtp_session.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kTarget = "webrtc::peer_connection::core";

// RFC 7983 section 7: what the first byte of a datagram on a WebRTC transport says it is.
enum class DatagramClass : uint8_t { Stun, Dtls, RtpRtcp, Other };

DatagramClass classify(ByteSpan payload) {
  if (payload.empty())
    return DatagramClass::Other;
  const auto b = static_cast<uint8_t>(payload[0]);
  if (b <= 3)
    return DatagramClass::Stun;
  if (b >= 20 && b <= 63)
    return DatagramClass::Dtls;
  if (b >= 128 && b <= 191)
    return DatagramClass::RtpRtcp;
  return DatagramClass::Other;
}

template <class T>
std::optional<T> pop_front(std::deque<T>& queue) {
  if (queue.empty())
    return std::nullopt;
  T item = std::move(queue.front());
  queue.pop_front();
  return item;
}

std::optional<SteadyTime> earlier(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (a && b)
    return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

Result<std::unique_ptr<PeerConnectionCore>, WebrtcError>
PeerConnectionCore::create(CoreSetup setup, SteadyTime now, SystemTime wall_now) {
  if (auto valid = validate_ice_servers(setup.configuration.ice_servers); !valid)
    return Err{valid.error()};
  for (const auto& c : setup.configuration.certificates)
    if (!c)
      return Err{core_error("the configuration holds an empty certificate")};
  if (setup.configuration.certificates.empty()) {
    try {
      setup.configuration.certificates.push_back(rtc::DtlsCertificate::generate(wall_now));
    } catch (const Error& e) {
      return Err{core_error("making the DTLS certificate: " + e.joined())};
    }
  }
  // The keys made after the handshake must not wait for the SRTP library's set-up.
  rtc::SrtpSession::prepare_library();
  if (setup.configuration.ice_transport_policy == RTCIceTransportPolicy::Unspecified)
    setup.configuration.ice_transport_policy = RTCIceTransportPolicy::All;

  std::unique_ptr<PeerConnectionCore> core(new PeerConnectionCore());
  core->crypto_ = setup.settings.crypto_provider ? setup.settings.crypto_provider
                                                 : rtc::openssl_crypto_provider();
  setup.settings.crypto_provider = core->crypto_;
  auto agent = ice::ice_agent_new(
      now, ice_agent_config(setup.settings, setup.configuration.ice_transport_policy, false),
      core->crypto_);
  if (!agent)
    return Err{core_error(agent.error().text)};
  core->agent_ = std::move(agent).value();
  core->configuration_ = std::move(setup.configuration);
  core->media_ = std::move(setup.media);
  core->settings_ = std::move(setup.settings);
  core->chain_ = std::move(setup.interceptors);

  // RFC 8829 section 5.2.1: the o= session id is random and below 2^63; RFC 7022: a random CNAME
  // per connection.
  auto high = core->random_u32();
  auto low = core->random_u32();
  auto cname = core->random_text(16);
  if (!high || !low || !cname)
    return Err{core_error("no random numbers for the session")};
  core->session_id_ = ((uint64_t{*high} << 32) | *low) & 0x7FFF'FFFF'FFFF'FFFFull;
  core->cname_ = std::move(cname).value();
  return core;
}

PeerConnectionCore::PeerConnectionCore() = default;
PeerConnectionCore::~PeerConnectionCore() = default;

Result<void, WebrtcError> PeerConnectionCore::close() {
  if (closed_)
    return Ok{};
  // The peer hears of the end: the SCTP association's ABORT, then close_notify, on the path the
  // agent still knows.
  if (endpoint_) {
    endpoint_->close();
    while (auto d = endpoint_->poll_datagram())
      send_secure(std::move(*d), last_now_);
    dtls_state_ = RTCDtlsTransportState::Closed;
  }
  for (auto& c : data_channels_)
    c.state = RTCDataChannelState::Closed;
  closed_ = true;
  (void)ice::ice_agent_close(*agent_);
  chain_.close();
  signaling_ = RTCSignalingState::Closed;
  ice_state_ = RTCIceConnectionState::Closed;
  connection_state_ = RTCPeerConnectionState::Closed;
  KLOG_DEBUG(kTarget, "peer connection closed");
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::refuse_when_closed() const {
  if (closed_)
    return Err{core_error("the peer connection is closed")};
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::set_configuration(RTCConfiguration c) {
  if (auto r = refuse_when_closed(); !r)
    return r;
  if (!c.certificates.empty() && c.certificates != configuration_.certificates)
    return Err{core_error("the certificates of a connection cannot change")};
  if (c.bundle_policy != RTCBundlePolicy::Unspecified &&
      c.bundle_policy != configuration_.bundle_policy)
    return Err{core_error("the bundle policy of a connection cannot change")};
  if (c.rtcp_mux_policy != RTCRtcpMuxPolicy::Unspecified &&
      c.rtcp_mux_policy != configuration_.rtcp_mux_policy)
    return Err{core_error("the RTCP multiplexing policy of a connection cannot change")};
  if (!c.peer_identity.empty() && c.peer_identity != configuration_.peer_identity)
    return Err{core_error("the peer identity of a connection cannot change")};
  if (local_description_ever_set_ &&
      c.ice_candidate_pool_size != configuration_.ice_candidate_pool_size)
    return Err{core_error("the candidate pool size cannot change once a local description is set")};
  if (auto valid = validate_ice_servers(c.ice_servers); !valid)
    return valid;
  configuration_.ice_servers = std::move(c.ice_servers);
  if (c.ice_transport_policy != RTCIceTransportPolicy::Unspecified)
    configuration_.ice_transport_policy = c.ice_transport_policy;
  configuration_.ice_candidate_pool_size = c.ice_candidate_pool_size;
  agent_->candidate_types = candidate_types_for(configuration_.ice_transport_policy);
  return Ok{};
}

bool PeerConnectionCore::queue_event(CoreEvent event) {
  if (closed_)
    return false;
  if (events_.size() >= kMaxQueuedEvents) {
    if (counters_.events_dropped++ == 0)
      KLOG_WARN(kTarget, "the event queue is full: events are dropped");
    return false;
  }
  events_.push_back(std::move(event));
  return true;
}

void PeerConnectionCore::queue_transmit(TaggedDatagram datagram) {
  if (transmits_.size() >= kMaxQueuedTransmits) {
    if (counters_.transmits_dropped++ == 0)
      KLOG_WARN(kTarget, "the transmit queue is full: datagrams are dropped");
    return;
  }
  note_path(datagram, /*sent=*/true);
  transmits_.push_back(std::move(datagram));
}

void PeerConnectionCore::set_signaling_state(RTCSignalingState s) {
  if (signaling_ == s)
    return;
  signaling_ = s;
  queue_event(s);
}

Result<std::string, WebrtcError> PeerConnectionCore::random_text(size_t count) {
  auto r = ice::generate_credential_letters(*crypto_, count);
  if (!r)
    return Err{core_error(r.error().text)};
  return std::move(r).value();
}

Result<uint32_t, WebrtcError> PeerConnectionCore::random_u32() {
  std::array<std::byte, 4> b{};
  if (auto r = crypto_->fill_random(b); !r)
    return Err{core_error(r.error())};
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

Result<void, WebrtcError> PeerConnectionCore::handle_datagram(const TaggedDatagram& d) {
  if (closed_)
    return Ok{};
  last_now_ = d.now;
  note_path(d, /*sent=*/false);
  const auto kind = classify(d.payload);
  if (kind == DatagramClass::Stun) {
    ice::InboundDatagram in{
        d.now, d.local_addr, d.peer_addr,
        d.protocol == TransportProtocol::Tcp ? ice::IceTransport::Tcp : ice::IceTransport::Udp,
        d.payload};
    auto r = ice::ice_agent_handle_inbound(*agent_, in);
    drain_agent();
    if (!r) {
      ++counters_.stun_refused;
      return Err{core_error(r.error().text)};
    }
    return Ok{};
  }
  if (kind == DatagramClass::Other) {
    ++counters_.datagrams_unclassified;
    return Err{core_error(
        fmt::format("a datagram from {} is neither STUN, DTLS nor RTP", d.peer_addr.to_string()))};
  }
  // DTLS and media only from the far side's candidates: SRTP and the fingerprint would refuse a
  // stranger's packets too, but only after work a stranger should not cause. The far side's DTLS
  // may come ahead of its answer, over a path whose check was answered early (that check proved
  // it knows this side's password): it is kept for the handshake, which the answer starts.
  if (!from_remote_candidate(d) && !(kind == DatagramClass::Dtls && from_early_check(d))) {
    ++counters_.datagrams_from_unknown_peer;
    KLOG_TRACE(kTarget, "a datagram from no remote candidate dropped",
               {"from", d.peer_addr.to_string()});
    return Ok{};
  }
  if (kind == DatagramClass::Dtls)
    handle_dtls(d);
  else
    handle_media(d);
  return Ok{};
}

std::optional<TaggedDatagram> PeerConnectionCore::poll_transmit() {
  return pop_front(transmits_);
}

std::optional<CoreEvent> PeerConnectionCore::poll_event() {
  auto e = pop_front(events_);
  // A stream's RTP is given out only once its OnOpen has been taken.
  if (e)
    if (const auto* track = std::get_if<CoreTrackEvent>(&*e))
      if (const auto* opened = std::get_if<TrackOpened>(track))
        announce_stream(opened->init.ssrc);
  return e;
}

std::optional<ReceivedMessage> PeerConnectionCore::poll_received() {
  return pop_front(received_);
}

std::optional<SteadyTime> PeerConnectionCore::poll_timeout() const {
  if (closed_)
    return std::nullopt;
  auto t = earlier(ice::ice_agent_poll_timeout(*agent_), chain_.poll_timeout());
  if (endpoint_)
    t = earlier(t, endpoint_->next_timeout());
  if (secure_work_due_)
    t = earlier(t, last_now_);
  return t;
}

Result<void, WebrtcError> PeerConnectionCore::handle_timeout(SteadyTime now) {
  if (closed_)
    return Ok{};
  last_now_ = now;
  ice::ice_agent_handle_timeout(*agent_, now);
  drain_agent();
  if (endpoint_) {
    secure_work_due_ = false;
    resume_sctp_when_drained();
    endpoint_->handle_timeout(now);
    pump_secure(now);
  }
  if (auto due = chain_.poll_timeout(); due && *due <= now)
    chain_.handle_timeout(now);
  flush_chain(now);
  return Ok{};
}

}  // namespace kestrovan::webrtc
