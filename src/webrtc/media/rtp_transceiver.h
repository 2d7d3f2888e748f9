// The handles through which the application looks at and changes the W3C transceivers of one
// peer connection: RtpTransceiverHandle with its RtpSenderHandle and RtpReceiverHandle. The state
// lives in the core; a handle is the shared state plus the transceiver's index (and, for senders
// and receivers, the track they were made with). Every asynchronous operation takes the core lock,
// checks that what the handle names still exists in the required form, works on the core, releases
// the lock and completes with a copy. None of these move media or wake the driver.
//
// Validity: a transceiver exists while its index is below the core's count ("RTPTransceiver not
// existed"); a sender while its transceiver's direction sends and it has a sender ("RTPSender not
// existed"); a receiver likewise with a receiving direction ("RTPReceiver not existed"). A failed
// check changes nothing; the same handle works again once the check holds again.
//
// Immutable after creation and shared by reference count; any task may use them. Futures hold
// what they need (the shared state, the ids), never the handle.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/media/core_calls.h"
#include "webrtc/media/local_track.h"
#include "webrtc/media/peer_connection_shared.h"
#include "webrtc/media/remote_track.h"

namespace kestrovan::webrtc {

class DtlsTransportView;
class RtpReceiverHandle;
class RtpSenderHandle;

// Options of set_parameters; none has an effect.
struct RTCSetParameterOptions {};

class RtpSenderHandle {
 public:
  RtpSenderHandle(std::shared_ptr<PeerConnectionShared> shared,
                  std::shared_ptr<LocalTrack> track,
                  RTCRtpSenderId id);

  RTCRtpSenderId id() const { return id_; }  // 1
  // The track the sender was made with (replace_track does not change it).
  const std::shared_ptr<LocalTrack>& track() const { return track_; }  // 2
  // The core's send capabilities; none for the unspecified kind.
  Future<Result<std::optional<RTCRtpCapabilities>, WebrtcError>> get_capabilities(
      std::optional<rtc::MediaKind> kind);  // 3
  // "Invalid modification error" for another number of encodings or a changed rid; a range error
  // for a video encoding scaled down by less than 1.0.
  Future<Result<void, WebrtcError>> set_parameters(RTCRtpSendParameters parameters,
                                                   RTCSetParameterOptions options = {});  // 4
  Future<Result<RTCRtpSendParameters, WebrtcError>> get_parameters();                     // 5
  // The core's sender describes the new track (of the same kind, else "new track must be of the
  // same kind as previous"); nothing is bound or unbound, and track() stays.
  Future<Result<void, WebrtcError>> replace_track(std::shared_ptr<LocalTrack> track);  // 6
  // An empty list leaves the track's stream id as the only one.
  Future<Result<void, WebrtcError>> set_streams(std::vector<std::string> streams);  // 7
  Future<Result<RTCStatsReport, WebrtcError>> get_stats(SteadyTime now);            // 8
  // None until negotiation gave the transceiver a mid.
  Future<Result<std::shared_ptr<DtlsTransportView>, WebrtcError>> transport();  // 9

 private:
  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<LocalTrack> track_;
  RTCRtpSenderId id_;
};

class RtpReceiverHandle {
 public:
  RtpReceiverHandle(std::shared_ptr<PeerConnectionShared> shared,
                    std::shared_ptr<RemoteTrack> track,
                    RTCRtpReceiverId id);

  RTCRtpReceiverId id() const { return id_; }                           // 1
  const std::shared_ptr<RemoteTrack>& track() const { return track_; }  // 2
  Future<Result<std::optional<RTCRtpCapabilities>, WebrtcError>> get_capabilities(
      std::optional<rtc::MediaKind> kind);                                // 3
  Future<Result<RTCRtpReceiveParameters, WebrtcError>> get_parameters();  // 4
  Future<Result<std::vector<RTCRtpContributingSource>, WebrtcError>>
  get_contributing_sources();  // 5
  Future<Result<std::vector<RTCRtpContributingSource>, WebrtcError>>
  get_synchronization_sources();                                                // 6
  Future<Result<RTCStatsReport, WebrtcError>> get_stats(SteadyTime now);        // 7
  Future<Result<std::shared_ptr<DtlsTransportView>, WebrtcError>> transport();  // 8

 private:
  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<RemoteTrack> track_;
  RTCRtpReceiverId id_;
};

class RtpTransceiverHandle {
 public:
  using SenderSlot = AsyncMutex<std::shared_ptr<RtpSenderHandle>>;
  using ReceiverSlot = AsyncMutex<std::shared_ptr<RtpReceiverHandle>>;

  // Both slots empty.
  RtpTransceiverHandle(std::shared_ptr<PeerConnectionShared> shared, size_t id);

  size_t id() const { return id_; }                               // 1
  Future<Result<std::optional<std::string>, WebrtcError>> mid();  // 2
  // What the slot holds (null: empty), after the transceiver check; the two locks are taken one
  // after the other.
  Future<Result<std::shared_ptr<RtpSenderHandle>, WebrtcError>> sender();      // 3
  Future<Result<std::shared_ptr<RtpReceiverHandle>, WebrtcError>> receiver();  // 4
  Future<Result<RTCRtpTransceiverDirection, WebrtcError>> direction();         // 5
  // Re-evaluates whether negotiation is needed when the direction changed.
  Future<Result<void, WebrtcError>> set_direction(RTCRtpTransceiverDirection direction);  // 6
  Future<Result<RTCRtpTransceiverDirection, WebrtcError>> current_direction();            // 7
  Future<Result<void, WebrtcError>> stop();                                               // 8
  Future<Result<void, WebrtcError>> set_codec_preferences(
      std::vector<rtc::RtpCodecParameters> codecs);  // 9

  // The slots the peer connection's binding step and the driver fill (under the slot lock, after
  // the transceivers map lock, never while holding the core lock).
  const std::shared_ptr<SenderSlot>& sender_slot() const { return sender_slot_; }
  const std::shared_ptr<ReceiverSlot>& receiver_slot() const { return receiver_slot_; }

 private:
  std::shared_ptr<PeerConnectionShared> shared_;
  std::shared_ptr<SenderSlot> sender_slot_;
  std::shared_ptr<ReceiverSlot> receiver_slot_;
  size_t id_;
};

}  // namespace kestrovan::webrtc
