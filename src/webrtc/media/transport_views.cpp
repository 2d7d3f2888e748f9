#include "webrtc/media/transport_views.h"

namespace kestrovan::webrtc {

namespace {

const char kNoDtls[] = "DTLSTransport not existed";
const char kNoSctp[] = "SCTPTransport not existed";

bool has_mid(const PeerConnectionCore& core, size_t index) {
  const auto* t = core.transceiver(index);
  return t && t->mid.has_value();
}

// f(core) after the owner's check.
template <class F>
auto checked(std::shared_ptr<PeerConnectionShared> shared, TransportOwner owner, F f) {
  return with_checked_core(
      std::move(shared),
      [owner](const PeerConnectionCore& core) { return check_transport_owner(core, owner); },
      std::move(f));
}

}  // namespace

Result<void, WebrtcError> check_transport_owner(const PeerConnectionCore& core,
                                                const TransportOwner& owner) {
  bool ok = false;
  switch (owner.kind) {
    case TransportOwner::Kind::Sctp:
      ok = core_has_sctp_transport(core);
      break;
    case TransportOwner::Kind::Sender:
      ok = core.check_sender({owner.index}).ok() && has_mid(core, owner.index);
      break;
    case TransportOwner::Kind::Receiver:
      ok = core.check_receiver({owner.index}).ok() && has_mid(core, owner.index);
      break;
  }
  if (!ok)
    return Err{core_error(kNoDtls)};
  return Ok{};
}

// ---- ICE ----

IceTransportView::IceTransportView(TransportOwner owner,
                                   std::shared_ptr<PeerConnectionShared> shared,
                                   uint64_t ice_id)
    : owner_(owner), shared_(std::move(shared)), ice_id_(ice_id) {}

Future<Result<RTCIceRole, WebrtcError>> IceTransportView::role() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) {
    return c.ice_is_controlling() ? RTCIceRole::Controlling : RTCIceRole::Controlled;
  });
}

Future<Result<RTCIceTransportState, WebrtcError>> IceTransportView::state() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return c.ice_connection_state(); });
}

Future<Result<RTCIceGatheringState, WebrtcError>> IceTransportView::gathering_state() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return c.ice_gathering_state(); });
}

Future<Result<std::vector<RTCIceCandidate>, WebrtcError>> IceTransportView::get_local_candidates() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return c.local_candidates(); });
}

Future<Result<std::vector<RTCIceCandidate>, WebrtcError>>
IceTransportView::get_remote_candidates() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return c.remote_candidates(); });
}

Future<Result<std::optional<RTCIceCandidatePair>, WebrtcError>>
IceTransportView::get_selected_candidate_pair() {
  return checked(shared_, owner_,
                 [](PeerConnectionCore& c) { return c.selected_candidate_pair(); });
}

Future<Result<std::optional<RTCIceParameters>, WebrtcError>>
IceTransportView::get_local_parameters() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return c.local_ice_parameters(); });
}

Future<Result<std::optional<RTCIceParameters>, WebrtcError>>
IceTransportView::get_remote_parameters() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return c.remote_ice_parameters(); });
}

// ---- DTLS ----

DtlsTransportView::DtlsTransportView(TransportOwner owner,
                                     std::shared_ptr<PeerConnectionShared> shared,
                                     uint64_t dtls_id,
                                     uint64_t ice_id)
    : owner_(owner), shared_(std::move(shared)), dtls_id_(dtls_id), ice_id_(ice_id) {}

std::shared_ptr<IceTransportView> DtlsTransportView::ice_transport() const {
  return std::make_shared<IceTransportView>(owner_, shared_, ice_id_);
}

Future<Result<RTCDtlsTransportState, WebrtcError>> DtlsTransportView::state() {
  return checked(shared_, owner_, [](PeerConnectionCore& c) { return core_dtls_state(c); });
}

Future<Result<std::vector<Bytes>, WebrtcError>> DtlsTransportView::get_remote_certificates() {
  return checked(shared_, owner_,
                 [](PeerConnectionCore& c) { return core_dtls_remote_certificates(c); });
}

// ---- SCTP ----

SctpTransportView::SctpTransportView(std::shared_ptr<PeerConnectionShared> shared,
                                     uint64_t sctp_id,
                                     uint64_t dtls_id,
                                     uint64_t ice_id)
    : shared_(std::move(shared)), sctp_id_(sctp_id), dtls_id_(dtls_id), ice_id_(ice_id) {}

std::shared_ptr<DtlsTransportView> SctpTransportView::transport() const {
  return std::make_shared<DtlsTransportView>(TransportOwner::sctp(), shared_, dtls_id_, ice_id_);
}

// The SCTP view's own operations fail with the SCTP text, not the DTLS one.
Future<Result<RTCSctpTransportState, WebrtcError>> SctpTransportView::state() {
  return with_core(shared_,
                   [](PeerConnectionCore& c) -> Result<RTCSctpTransportState, WebrtcError> {
                     if (!core_has_sctp_transport(c))
                       return Err{core_error(kNoSctp)};
                     return core_sctp_state(c);
                   });
}

Future<Result<uint32_t, WebrtcError>> SctpTransportView::max_message_size() {
  return with_core(shared_, [](PeerConnectionCore& c) -> Result<uint32_t, WebrtcError> {
    auto max = core_has_sctp_transport(c) ? core_sctp_max_message_size(c) : std::nullopt;
    if (!max)
      return Err{core_error(kNoSctp)};
    return *max;
  });
}

Future<Result<std::optional<uint16_t>, WebrtcError>> SctpTransportView::max_channels() {
  return with_core(shared_,
                   [](PeerConnectionCore& c) -> Result<std::optional<uint16_t>, WebrtcError> {
                     if (!core_has_sctp_transport(c))
                       return Err{core_error(kNoSctp)};
                     return core_sctp_max_channels(c);
                   });
}

Future<std::shared_ptr<SctpTransportView>> sctp_transport_view(
    std::shared_ptr<PeerConnectionShared> shared) {
  auto check = with_core(shared, [](PeerConnectionCore& c) { return core_has_sctp_transport(c); });
  const bool present = co_await std::move(check);
  if (!present)
    co_return nullptr;
  co_return std::make_shared<SctpTransportView>(shared, kSctpTransportId,
                                                PeerConnectionCore::kDtlsTransportId,
                                                PeerConnectionCore::kIceTransportId);
}

}  // namespace kestrovan::webrtc
