// Views of the connection's three transports: SCTP (data channels), DTLS and ICE. A view holds
// identifiers and the shared state only; every state, list or record it returns is read from the
// core at the time of the call, under the core lock.
//
// A DTLS or ICE view belongs to an owner: the SCTP transport, a sender or a receiver. It answers
// while its owner's check holds, else "DTLSTransport not existed": the core has an SCTP transport
// (Sctp), or the sender (receiver) check holds and its transceiver has a mid (Sender, Receiver).
// SCTP view operations need the core's SCTP transport, else "SCTPTransport not existed".
//
// Immutable and shared by reference count; any task may use them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "webrtc/media/core_calls.h"
#include "webrtc/media/peer_connection_shared.h"

namespace kestrovan::webrtc {

// Whose transport a DTLS or ICE view describes.
struct TransportOwner {
  enum class Kind : uint8_t { Sctp = 0, Sender = 1, Receiver = 2 };
  Kind kind = Kind::Sctp;
  size_t index = 0;  // the sender's or receiver's transceiver

  static TransportOwner sctp() { return {Kind::Sctp, 0}; }
  static TransportOwner sender(RTCRtpSenderId id) { return {Kind::Sender, id.index}; }
  static TransportOwner receiver(RTCRtpReceiverId id) { return {Kind::Receiver, id.index}; }
  bool operator==(const TransportOwner&) const = default;
};

// The owner's check, under the core lock.
Result<void, WebrtcError> check_transport_owner(const PeerConnectionCore& core,
                                                const TransportOwner& owner);

class IceTransportView {
 public:
  IceTransportView(TransportOwner owner,
                   std::shared_ptr<PeerConnectionShared> shared,
                   uint64_t ice_id);

  uint64_t id() const { return ice_id_; }                             // 1
  RTCIceComponent component() const { return RTCIceComponent::Rtp; }  // 2
  // Controlling while the core's agent is, read anew at every call.
  Future<Result<RTCIceRole, WebrtcError>> role();                                     // 3
  Future<Result<RTCIceTransportState, WebrtcError>> state();                          // 4
  Future<Result<RTCIceGatheringState, WebrtcError>> gathering_state();                // 5
  Future<Result<std::vector<RTCIceCandidate>, WebrtcError>> get_local_candidates();   // 6
  Future<Result<std::vector<RTCIceCandidate>, WebrtcError>> get_remote_candidates();  // 7
  Future<Result<std::optional<RTCIceCandidatePair>, WebrtcError>>
  get_selected_candidate_pair();                                                         // 8
  Future<Result<std::optional<RTCIceParameters>, WebrtcError>> get_local_parameters();   // 9
  Future<Result<std::optional<RTCIceParameters>, WebrtcError>> get_remote_parameters();  // 10

  const TransportOwner& owner() const { return owner_; }

 private:
  TransportOwner owner_;
  std::shared_ptr<PeerConnectionShared> shared_;
  uint64_t ice_id_;
};

class DtlsTransportView {
 public:
  DtlsTransportView(TransportOwner owner,
                    std::shared_ptr<PeerConnectionShared> shared,
                    uint64_t dtls_id,
                    uint64_t ice_id);

  uint64_t id() const { return dtls_id_; }  // 1
  // The same owner and shared state, the ICE id; no core lock.
  std::shared_ptr<IceTransportView> ice_transport() const;                    // 2
  Future<Result<RTCDtlsTransportState, WebrtcError>> state();                 // 3
  Future<Result<std::vector<Bytes>, WebrtcError>> get_remote_certificates();  // 4

  const TransportOwner& owner() const { return owner_; }

 private:
  TransportOwner owner_;
  std::shared_ptr<PeerConnectionShared> shared_;
  uint64_t dtls_id_;
  uint64_t ice_id_;
};

class SctpTransportView {
 public:
  SctpTransportView(std::shared_ptr<PeerConnectionShared> shared,
                    uint64_t sctp_id,
                    uint64_t dtls_id,
                    uint64_t ice_id);

  uint64_t id() const { return sctp_id_; }  // 1
  // A DTLS view owned by the SCTP transport; no core lock, cannot fail.
  std::shared_ptr<DtlsTransportView> transport() const;        // 2
  Future<Result<RTCSctpTransportState, WebrtcError>> state();  // 3
  // "SCTPTransport not existed" also while the core knows no maximum yet.
  Future<Result<uint32_t, WebrtcError>> max_message_size();             // 4
  Future<Result<std::optional<uint16_t>, WebrtcError>> max_channels();  // 5

 private:
  std::shared_ptr<PeerConnectionShared> shared_;
  uint64_t sctp_id_;
  uint64_t dtls_id_;
  uint64_t ice_id_;
};

// The connection's SCTP view with the core's identifiers; null while the core has no SCTP
// transport (the peer connection's sctp operation).
Future<std::shared_ptr<SctpTransportView>> sctp_transport_view(
    std::shared_ptr<PeerConnectionShared> shared);

}  // namespace kestrovan::webrtc
