// Local tracks: the sending end of one media source. LocalTrack is the interface of 25 operations
// the peer connection, its senders and the application use; LocalRtpTrack is the track the
// application writes finished RTP packets to.
//
// A LocalRtpTrack keeps its description and, once the peer connection's binding step has bound it
// to an RTP sender, forwards every RTP packet and RTCP batch written to it to the driver task as
// SenderRtp / SenderRtcp carrying the sender's identifier, exactly as written: the track sets no
// header field and paces nothing. It hands out the RTCP feedback the driver routes to it.
//
// A LocalRtpTrack is a handle of three shared parts, each behind its own AsyncMutex: the
// description, the binding slot and the RTCP source slot. Copies share all three; no operation
// holds two of the locks at once. Any task may call any operation at any time.
#pragma once

#include <memory>
#include <optional>

#include "webrtc/core/rtp_records.h"
#include "webrtc/media/driver_command.h"
#include "webrtc/media/media_track.h"
#include "runtime/channel.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;

// What binds a local track to one RTP sender.
struct LocalTrackBinding {
  // The sender's parameters as the binding step read them; kept, never read by the track.
  RTCRtpSendParameters rtp_parameters;
  // The binding's own sending end of the driver's command channel.
  ChannelSender<PeerConnectionDriverCommand> commands;
  RTCRtpSenderId sender_id;
};

class LocalTrack : public MediaTrack {
 public:
  // Operations 1 to 19: MediaTrack.
  // A complete copy of the description (what RTP senders are given).
  virtual Future<TrackDescription> description() = 0;  // 20
  // Replaces the binding, then the RTCP source (each part under its own lock).
  virtual Future<void> bind(LocalTrackBinding binding, ChannelReceiver<RtcpBatch> rtcp) = 0;  // 21
  // Empties both slots; also fine on a track never bound.
  virtual Future<void> unbind() = 0;  // 22
  // Errors: "track is not binding yet" without a binding; "SendError(SenderRtp(...))" once the
  // driver has ended. The packet is moved into the command whole.
  virtual Future<Result<void, WebrtcError>> write_rtp(rtc::RtpPacket packet) = 0;  // 23
  // As write_rtp, with SenderRtcp.
  virtual Future<Result<void, WebrtcError>> write_rtcp(RtcpBatch packets) = 0;  // 24
  // The next RTCP batch routed to the track; none at once when unbound, none once the queue is
  // closed and drained. Holds the RTCP source lock while it waits, so a bind or unbind meanwhile
  // finishes only after it returns (the binding step closes the old queue first).
  virtual Future<std::optional<RtcpBatch>> read_rtcp() = 0;  // 25
};

class LocalRtpTrack final : public DescribedTrack<LocalTrack> {
 public:
  explicit LocalRtpTrack(TrackDescription description);

  Future<TrackDescription> description() override;
  Future<void> bind(LocalTrackBinding binding, ChannelReceiver<RtcpBatch> rtcp) override;
  Future<void> unbind() override;
  Future<Result<void, WebrtcError>> write_rtp(rtc::RtpPacket packet) override;
  Future<Result<void, WebrtcError>> write_rtcp(RtcpBatch packets) override;
  Future<std::optional<RtcpBatch>> read_rtcp() override;

 private:
  using BindingSlot = AsyncMutex<std::optional<LocalTrackBinding>>;
  using RtcpSlot = AsyncMutex<std::optional<ChannelReceiver<RtcpBatch>>>;

  static Future<void> set_slots(std::shared_ptr<BindingSlot> binding,
                                std::shared_ptr<RtcpSlot> rtcp,
                                std::optional<LocalTrackBinding> new_binding,
                                std::optional<ChannelReceiver<RtcpBatch>> new_rtcp);
  struct Route {
    ChannelSender<PeerConnectionDriverCommand> commands;  // a clone, dropped after the send
    RTCRtpSenderId sender_id;
  };
  // The binding's route, taken under the binding lock; none when unbound.
  static Future<std::optional<Route>> route_of(std::shared_ptr<BindingSlot> binding);
  // Sends Command{sender id, payload} on the binding's route (SenderRtp, SenderRtcp).
  template <class Command, class Payload>
  static Future<Result<void, WebrtcError>> write_on(std::shared_ptr<BindingSlot> binding,
                                                    Payload payload);
  static Future<std::optional<RtcpBatch>> next_rtcp(std::shared_ptr<RtcpSlot> rtcp);

  std::shared_ptr<BindingSlot> binding_;
  std::shared_ptr<RtcpSlot> rtcp_;
};

// A local RTP track over a complete description, unbound.
std::shared_ptr<LocalRtpTrack> new_local_rtp_track(TrackDescription description);

}  // namespace kestrovan::webrtc
