// LocalSampleTrack: the local track meant to be fed whole media samples. Around a LocalRtpTrack
// made from the same description it keeps, for every SSRC of its codings that has a codec, an RTP
// packetizer (1,200-byte MTU, payload type 0, a random first sequence number and timestamp) and
// that packetizer's sequence source. Nothing in this system feeds them: the 25 LocalTrack
// operations forward to the inner track unchanged, so write_rtp sends packets as written.
//
// Thread: as LocalRtpTrack; each packetizer sits behind its own AsyncMutex. The maps are filled at
// creation and never change.
#pragma once

#include <map>
#include <memory>

#include "webrtc/media/local_track.h"
#include "webrtc/media/rtp_packetizer.h"

namespace kestrovan::webrtc {

class LocalSampleTrack final : public LocalTrack {
 public:
  using PacketizerCell = AsyncMutex<RtpPacketizer>;

  LocalSampleTrack(LocalRtpTrack inner,
                   std::map<uint32_t, std::shared_ptr<PacketizerCell>> packetizers,
                   std::map<uint32_t, RtpSequencer> sequencers);

  Future<std::string> stream_id() override { return inner_.stream_id(); }
  Future<std::string> id() override { return inner_.id(); }
  Future<std::string> label() override { return inner_.label(); }
  Future<rtc::MediaKind> kind() override { return inner_.kind(); }
  Future<std::optional<std::string>> rid(uint32_t ssrc) override { return inner_.rid(ssrc); }
  Future<std::optional<RTCRtpCodecCapability>> codec(uint32_t ssrc) override {
    return inner_.codec(ssrc);
  }
  Future<std::vector<uint32_t>> ssrcs() override { return inner_.ssrcs(); }
  Future<bool> enabled() override { return inner_.enabled(); }
  Future<void> set_enabled(bool enabled) override { return inner_.set_enabled(enabled); }
  Future<bool> muted() override { return inner_.muted(); }
  Future<void> set_muted(bool muted) override { return inner_.set_muted(muted); }
  Future<MediaStreamTrackState> ready_state() override { return inner_.ready_state(); }
  Future<void> stop() override { return inner_.stop(); }
  Future<MediaTrackCapabilities> get_capabilities() override { return inner_.get_capabilities(); }
  Future<MediaTrackConstraints> get_constraints() override { return inner_.get_constraints(); }
  Future<MediaTrackSettings> get_settings() override { return inner_.get_settings(); }
  Future<void> apply_constraints(std::optional<MediaTrackConstraints> constraints) override {
    return inner_.apply_constraints(std::move(constraints));
  }
  Future<std::vector<TrackCoding>> codings() override { return inner_.codings(); }
  Future<void> add_coding(TrackCoding coding) override {
    return inner_.add_coding(std::move(coding));
  }
  Future<TrackDescription> description() override { return inner_.description(); }
  Future<void> bind(LocalTrackBinding binding, ChannelReceiver<RtcpBatch> rtcp) override {
    return inner_.bind(std::move(binding), std::move(rtcp));
  }
  Future<void> unbind() override { return inner_.unbind(); }
  Future<Result<void, WebrtcError>> write_rtp(rtc::RtpPacket packet) override {
    return inner_.write_rtp(std::move(packet));
  }
  Future<Result<void, WebrtcError>> write_rtcp(RtcpBatch packets) override {
    return inner_.write_rtcp(std::move(packets));
  }
  Future<std::optional<RtcpBatch>> read_rtcp() override { return inner_.read_rtcp(); }

  // SSRC -> its packetizer / the sequence source that packetizer numbers from.
  const std::map<uint32_t, std::shared_ptr<PacketizerCell>>& packetizers() const {
    return packetizers_;
  }
  const std::map<uint32_t, RtpSequencer>& sequencers() const { return sequencers_; }

 private:
  LocalRtpTrack inner_;
  std::map<uint32_t, std::shared_ptr<PacketizerCell>> packetizers_;
  std::map<uint32_t, RtpSequencer> sequencers_;
};

// One packetizer per SSRC whose codings carry a codec (the first such coding's codec, as codec()
// finds it; a later coding of the same SSRC makes a new one in its place). A codec without a
// payloader in `payloaders` fails creation. `start` is the packetizers' time base.
Result<std::shared_ptr<LocalSampleTrack>, WebrtcError> new_local_sample_track(
    TrackDescription description,
    SteadyTime start,
    const PayloaderRegistry& payloaders);

}  // namespace kestrovan::webrtc
