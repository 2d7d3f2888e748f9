#include "webrtc/media/local_track.h"

namespace kestrovan::webrtc {

namespace {

const char kNotBound[] = "track is not binding yet";

}  // namespace

LocalRtpTrack::LocalRtpTrack(TrackDescription description)
    : DescribedTrack(std::make_shared<TrackDescriptionCell>(std::move(description))),
      binding_(std::make_shared<BindingSlot>()),
      rtcp_(std::make_shared<RtcpSlot>()) {}

Future<TrackDescription> LocalRtpTrack::description() {
  return read(description_cell(), [](const TrackDescription& d) { return d; });
}

Future<void> LocalRtpTrack::set_slots(std::shared_ptr<BindingSlot> binding,
                                      std::shared_ptr<RtcpSlot> rtcp,
                                      std::optional<LocalTrackBinding> new_binding,
                                      std::optional<ChannelReceiver<RtcpBatch>> new_rtcp) {
  {
    auto slot = co_await binding->lock();
    slot->reset();  // the old binding's command sender goes with it
    if (new_binding)
      slot->emplace(std::move(*new_binding));
  }
  auto slot = co_await rtcp->lock();
  slot->reset();
  if (new_rtcp)
    slot->emplace(std::move(*new_rtcp));
}

Future<void> LocalRtpTrack::bind(LocalTrackBinding binding, ChannelReceiver<RtcpBatch> rtcp) {
  return set_slots(binding_, rtcp_, std::move(binding), std::move(rtcp));
}

Future<void> LocalRtpTrack::unbind() {
  return set_slots(binding_, rtcp_, std::nullopt, std::nullopt);
}

Future<std::optional<LocalRtpTrack::Route>> LocalRtpTrack::route_of(
    std::shared_ptr<BindingSlot> binding) {
  auto slot = co_await binding->lock();
  if (!*slot)
    co_return std::nullopt;
  co_return Route{(*slot)->commands, (*slot)->sender_id};
}

template <class Command, class Payload>
Future<Result<void, WebrtcError>> LocalRtpTrack::write_on(std::shared_ptr<BindingSlot> binding,
                                                          Payload payload) {
  auto find = route_of(std::move(binding));
  auto route = co_await std::move(find);
  if (!route)
    co_return Err{WebrtcError::general(kNotBound)};
  auto send = send_driver_command(std::move(route->commands),
                                  Command{route->sender_id, std::move(payload)});
  co_return co_await std::move(send);
}

Future<Result<void, WebrtcError>> LocalRtpTrack::write_rtp(rtc::RtpPacket packet) {
  return write_on<SenderRtp>(binding_, std::move(packet));
}

Future<Result<void, WebrtcError>> LocalRtpTrack::write_rtcp(RtcpBatch packets) {
  return write_on<SenderRtcp>(binding_, std::move(packets));
}

Future<std::optional<RtcpBatch>> LocalRtpTrack::next_rtcp(std::shared_ptr<RtcpSlot> rtcp) {
  auto slot = co_await rtcp->lock();
  if (!*slot)
    co_return std::nullopt;
  co_return co_await (*slot)->recv();
}

Future<std::optional<RtcpBatch>> LocalRtpTrack::read_rtcp() {
  return next_rtcp(rtcp_);
}

std::shared_ptr<LocalRtpTrack> new_local_rtp_track(TrackDescription description) {
  return std::make_shared<LocalRtpTrack>(std::move(description));
}

}  // namespace kestrovan::webrtc
