#include "webrtc/media/rtp_transceiver.h"

#include "webrtc/media/transport_views.h"

namespace kestrovan::webrtc {

namespace {

auto sender_check(RTCRtpSenderId id) {
  return [id](const PeerConnectionCore& c) { return c.check_sender(id); };
}
auto receiver_check(RTCRtpReceiverId id) {
  return [id](const PeerConnectionCore& c) { return c.check_receiver(id); };
}
auto transceiver_check(size_t index) {
  return [index](const PeerConnectionCore& c) { return c.check_transceiver(index); };
}

// A DTLS view for the owner once its transceiver has a mid; null before.
std::shared_ptr<DtlsTransportView> dtls_view_of(const PeerConnectionCore& core,
                                                const std::shared_ptr<PeerConnectionShared>& shared,
                                                TransportOwner owner) {
  if (!core.transceiver(owner.index)->mid)
    return nullptr;
  return std::make_shared<DtlsTransportView>(owner, shared, PeerConnectionCore::kDtlsTransportId,
                                             PeerConnectionCore::kIceTransportId);
}

template <class T>
Future<Result<std::shared_ptr<T>, WebrtcError>> slot_content(
    std::shared_ptr<PeerConnectionShared> shared,
    size_t index,
    std::shared_ptr<AsyncMutex<std::shared_ptr<T>>> slot) {
  auto check = with_core(shared, transceiver_check(index));
  auto exists = co_await std::move(check);
  if (!exists.ok())
    co_return Err{exists.error()};
  auto content = co_await slot->lock();
  co_return std::shared_ptr<T>(*content);
}

}  // namespace

// ---- Sender ----

RtpSenderHandle::RtpSenderHandle(std::shared_ptr<PeerConnectionShared> shared,
                                 std::shared_ptr<LocalTrack> track,
                                 RTCRtpSenderId id)
    : shared_(std::move(shared)), track_(std::move(track)), id_(id) {}

Future<Result<std::optional<RTCRtpCapabilities>, WebrtcError>> RtpSenderHandle::get_capabilities(
    std::optional<rtc::MediaKind> kind) {
  return with_checked_core(shared_, sender_check(id_),
                           [kind](PeerConnectionCore& c) { return c.sender_capabilities(kind); });
}

Future<Result<void, WebrtcError>> RtpSenderHandle::set_parameters(RTCRtpSendParameters parameters,
                                                                  RTCSetParameterOptions) {
  return with_checked_core(shared_, sender_check(id_),
                           [id = id_, p = std::move(parameters)](PeerConnectionCore& c) {
                             return c.sender_set_parameters(id, p);
                           });
}

Future<Result<RTCRtpSendParameters, WebrtcError>> RtpSenderHandle::get_parameters() {
  return with_checked_core(shared_, sender_check(id_),
                           [id = id_](PeerConnectionCore& c) { return c.sender_parameters(id); });
}

Future<Result<void, WebrtcError>> RtpSenderHandle::replace_track(
    std::shared_ptr<LocalTrack> track) {
  // The core lock is held while the track's description is read: core first, track second.
  return [](std::shared_ptr<PeerConnectionShared> shared, RTCRtpSenderId id,
            std::shared_ptr<LocalTrack> track) -> Future<Result<void, WebrtcError>> {
    auto core = co_await shared->core.lock();
    if (auto r = (*core)->check_sender(id); !r.ok())
      co_return Err{r.error()};
    auto description = co_await track->description();
    co_return (*core)->sender_replace_track(id, std::move(description));
  }(shared_, id_, std::move(track));
}

Future<Result<void, WebrtcError>> RtpSenderHandle::set_streams(std::vector<std::string> streams) {
  return with_checked_core(shared_, sender_check(id_),
                           [id = id_, s = std::move(streams)](PeerConnectionCore& c) mutable {
                             return c.sender_set_streams(id, std::move(s));
                           });
}

Future<Result<RTCStatsReport, WebrtcError>> RtpSenderHandle::get_stats(SteadyTime now) {
  return with_checked_core(shared_, sender_check(id_), [id = id_, now](PeerConnectionCore& c) {
    return core_get_stats(c, now, RTCStatsSelector::of(id));
  });
}

Future<Result<std::shared_ptr<DtlsTransportView>, WebrtcError>> RtpSenderHandle::transport() {
  return with_checked_core(shared_, sender_check(id_),
                           [shared = shared_, id = id_](PeerConnectionCore& c) {
                             return dtls_view_of(c, shared, TransportOwner::sender(id));
                           });
}

// ---- Receiver ----

RtpReceiverHandle::RtpReceiverHandle(std::shared_ptr<PeerConnectionShared> shared,
                                     std::shared_ptr<RemoteTrack> track,
                                     RTCRtpReceiverId id)
    : shared_(std::move(shared)), track_(std::move(track)), id_(id) {}

Future<Result<std::optional<RTCRtpCapabilities>, WebrtcError>> RtpReceiverHandle::get_capabilities(
    std::optional<rtc::MediaKind> kind) {
  return with_checked_core(shared_, receiver_check(id_),
                           [kind](PeerConnectionCore& c) { return c.receiver_capabilities(kind); });
}

Future<Result<RTCRtpReceiveParameters, WebrtcError>> RtpReceiverHandle::get_parameters() {
  return with_checked_core(shared_, receiver_check(id_),
                           [id = id_](PeerConnectionCore& c) { return c.receiver_parameters(id); });
}

Future<Result<std::vector<RTCRtpContributingSource>, WebrtcError>>
RtpReceiverHandle::get_contributing_sources() {
  return with_checked_core(shared_, receiver_check(id_), [id = id_](PeerConnectionCore& c) {
    return c.receiver_contributing_sources(id);
  });
}

Future<Result<std::vector<RTCRtpContributingSource>, WebrtcError>>
RtpReceiverHandle::get_synchronization_sources() {
  return with_checked_core(shared_, receiver_check(id_), [id = id_](PeerConnectionCore& c) {
    return c.receiver_synchronization_sources(id);
  });
}

Future<Result<RTCStatsReport, WebrtcError>> RtpReceiverHandle::get_stats(SteadyTime now) {
  return with_checked_core(shared_, receiver_check(id_), [id = id_, now](PeerConnectionCore& c) {
    return core_get_stats(c, now, RTCStatsSelector::of(id));
  });
}

Future<Result<std::shared_ptr<DtlsTransportView>, WebrtcError>> RtpReceiverHandle::transport() {
  return with_checked_core(shared_, receiver_check(id_),
                           [shared = shared_, id = id_](PeerConnectionCore& c) {
                             return dtls_view_of(c, shared, TransportOwner::receiver(id));
                           });
}

// ---- Transceiver ----

RtpTransceiverHandle::RtpTransceiverHandle(std::shared_ptr<PeerConnectionShared> shared, size_t id)
    : shared_(std::move(shared)),
      sender_slot_(std::make_shared<SenderSlot>()),
      receiver_slot_(std::make_shared<ReceiverSlot>()),
      id_(id) {}

Future<Result<std::optional<std::string>, WebrtcError>> RtpTransceiverHandle::mid() {
  return with_checked_core(shared_, transceiver_check(id_),
                           [id = id_](PeerConnectionCore& c) { return c.transceiver(id)->mid; });
}

Future<Result<std::shared_ptr<RtpSenderHandle>, WebrtcError>> RtpTransceiverHandle::sender() {
  return slot_content(shared_, id_, sender_slot_);
}

Future<Result<std::shared_ptr<RtpReceiverHandle>, WebrtcError>> RtpTransceiverHandle::receiver() {
  return slot_content(shared_, id_, receiver_slot_);
}

Future<Result<RTCRtpTransceiverDirection, WebrtcError>> RtpTransceiverHandle::direction() {
  return with_checked_core(shared_, transceiver_check(id_), [id = id_](PeerConnectionCore& c) {
    return c.transceiver(id)->direction;
  });
}

Future<Result<void, WebrtcError>> RtpTransceiverHandle::set_direction(
    RTCRtpTransceiverDirection direction) {
  return with_checked_core(
      shared_, transceiver_check(id_),
      [id = id_, direction](PeerConnectionCore& c) { return c.set_direction(id, direction); });
}

Future<Result<RTCRtpTransceiverDirection, WebrtcError>> RtpTransceiverHandle::current_direction() {
  return with_checked_core(shared_, transceiver_check(id_), [id = id_](PeerConnectionCore& c) {
    return c.transceiver(id)->current_direction;
  });
}

Future<Result<void, WebrtcError>> RtpTransceiverHandle::stop() {
  return with_checked_core(shared_, transceiver_check(id_),
                           [id = id_](PeerConnectionCore& c) { return c.stop_transceiver(id); });
}

Future<Result<void, WebrtcError>> RtpTransceiverHandle::set_codec_preferences(
    std::vector<rtc::RtpCodecParameters> codecs) {
  return with_checked_core(shared_, transceiver_check(id_),
                           [id = id_, codecs = std::move(codecs)](PeerConnectionCore& c) {
                             return c.set_codec_preferences(id, codecs);
                           });
}

}  // namespace kestrovan::webrtc
