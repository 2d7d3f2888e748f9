#include "webrtc/media/remote_track.h"

namespace kestrovan::webrtc {

RemoteRtpTrack::RemoteRtpTrack(TrackDescription description,
                               RTCRtpReceiverId receiver_id,
                               ChannelSender<PeerConnectionDriverCommand> commands,
                               ChannelReceiver<RTCTrackEvent> events)
    : DescribedTrack(std::make_shared<TrackDescriptionCell>(std::move(description))),
      commands_(std::move(commands)),
      events_(std::make_shared<EventsCell>(std::move(events))),
      receiver_id_(receiver_id) {}

Future<Result<void, WebrtcError>> RemoteRtpTrack::write_rtcp(RtcpBatch packets) {
  return send_driver_command(commands_, ReceiverRtcp{receiver_id_, std::move(packets)});
}

Future<std::optional<RTCTrackEvent>> RemoteRtpTrack::next_event(
    std::shared_ptr<EventsCell> events) {
  auto rx = co_await events->lock();
  co_return co_await rx->recv();
}

Future<std::optional<RTCTrackEvent>> RemoteRtpTrack::read() {
  return next_event(events_);
}

std::shared_ptr<RemoteRtpTrack> track_remote_new(
    TrackDescription description,
    RTCRtpReceiverId receiver_id,
    ChannelSender<PeerConnectionDriverCommand> commands,
    ChannelReceiver<RTCTrackEvent> events) {
  return std::make_shared<RemoteRtpTrack>(std::move(description), receiver_id, std::move(commands),
                                          std::move(events));
}

}  // namespace kestrovan::webrtc
