#include "webrtc/media/local_sample_track.h"

#include <random>

#include "platform/services.h"

namespace kestrovan::webrtc {

namespace {

constexpr size_t kSampleMtu = 1200;

}  // namespace

LocalSampleTrack::LocalSampleTrack(LocalRtpTrack inner,
                                   std::map<uint32_t, std::shared_ptr<PacketizerCell>> packetizers,
                                   std::map<uint32_t, RtpSequencer> sequencers)
    : inner_(std::move(inner)),
      packetizers_(std::move(packetizers)),
      sequencers_(std::move(sequencers)) {}

Result<std::shared_ptr<LocalSampleTrack>, WebrtcError> new_local_sample_track(
    TrackDescription description,
    SteadyTime start,
    const PayloaderRegistry& payloaders) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto wall =
      platform::installed() ? platform::clock().system_now() : std::chrono::system_clock::now();
  std::map<uint32_t, std::shared_ptr<LocalSampleTrack::PacketizerCell>> packetizers;
  std::map<uint32_t, RtpSequencer> sequencers;
  for (const auto& coding : description.codings) {
    if (!coding.ssrc)
      continue;
    const uint32_t ssrc = *coding.ssrc;
    auto codec = LocalRtpTrack::codec_of(description, ssrc);
    if (!codec)
      continue;
    auto payloader = payloaders.make(codec->mime_type);
    if (!payloader.ok())
      return Err{payloader.error()};
    RtpSequencer sequencer(
        static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0xFFFF)(rng)));
    RtpPacketizerConfig config;
    config.mtu = kSampleMtu;
    config.payload_type = 0;
    config.ssrc = ssrc;
    config.clock_rate = codec->clock_rate;
    config.initial_timestamp = std::uniform_int_distribution<uint32_t>()(rng);
    config.time_base = start;
    config.wall_time_base = wall;
    config.abs_send_time = false;
    packetizers.insert_or_assign(ssrc, std::make_shared<LocalSampleTrack::PacketizerCell>(
                                           config, std::move(payloader).value(), sequencer));
    sequencers.insert_or_assign(ssrc, sequencer);
  }
  return std::make_shared<LocalSampleTrack>(LocalRtpTrack(std::move(description)),
                                            std::move(packetizers), std::move(sequencers));
}

}  // namespace kestrovan::webrtc
