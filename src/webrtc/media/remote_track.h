// Remote tracks: the receiving end of one media stream the far side sends. The driver task makes a
// RemoteRtpTrack when the core reports a new incoming track, keeps the sending end of its event
// channel, and pushes into it the track's events, RTP packets and RTCP batches; whoever holds the
// track takes them out with read(), in the order pushed, and may send RTCP feedback for the stream
// with write_rtcp (a ReceiverRtcp command to the driver).
//
// Operations 1 to 19 take only the description lock, read() only the events lock (held while it
// waits, so concurrent readers are served one after another and each event reaches one of them),
// write_rtcp no lock. Any task may call any operation at any time.
#pragma once

#include <memory>
#include <optional>

#include "webrtc/media/driver_command.h"
#include "webrtc/media/media_events.h"
#include "webrtc/media/media_track.h"
#include "runtime/channel.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

class RemoteTrack : public MediaTrack {
 public:
  // Operations 1 to 19: MediaTrack.
  // Sends ReceiverRtcp with the packets and the track's receiver id, also once the track ended;
  // "SendError(ReceiverRtcp(...))" once the driver has ended.
  virtual Future<Result<void, WebrtcError>> write_rtcp(RtcpBatch packets) = 0;  // 20
  // The next event; none once the channel is closed and drained.
  virtual Future<std::optional<RTCTrackEvent>> read() = 0;  // 21
};

class RemoteRtpTrack final : public DescribedTrack<RemoteTrack> {
 public:
  RemoteRtpTrack(TrackDescription description,
                 RTCRtpReceiverId receiver_id,
                 ChannelSender<PeerConnectionDriverCommand> commands,
                 ChannelReceiver<RTCTrackEvent> events);

  Future<Result<void, WebrtcError>> write_rtcp(RtcpBatch packets) override;
  Future<std::optional<RTCTrackEvent>> read() override;

  RTCRtpReceiverId receiver_id() const { return receiver_id_; }

 private:
  using EventsCell = AsyncMutex<ChannelReceiver<RTCTrackEvent>>;
  static Future<std::optional<RTCTrackEvent>> next_event(std::shared_ptr<EventsCell> events);

  ChannelSender<PeerConnectionDriverCommand> commands_;
  std::shared_ptr<EventsCell> events_;
  RTCRtpReceiverId receiver_id_;
};

// The driver's constructor of a remote track: the description (ids, label and kind of the
// receiver's track), the receiver it belongs to, a clone of the command sender and the only
// receiving end of the track's event channel.
std::shared_ptr<RemoteRtpTrack> track_remote_new(
    TrackDescription description,
    RTCRtpReceiverId receiver_id,
    ChannelSender<PeerConnectionDriverCommand> commands,
    ChannelReceiver<RTCTrackEvent> events);

}  // namespace kestrovan::webrtc
