// Arbitrary remote descriptions and candidates against a core: whatever the far side sends is
// taken or refused, and a refused description changes nothing.
//
// Input: one byte choosing the scenario (even: the bytes are the far side's offer; odd: its
// answer to our offer), the description's text up to the first NUL byte, then candidate lines.
#include <cstdlib>
#include <string>
#include <string_view>

#include "webrtc/core/peer_connection_core.h"

using namespace kestrovan;
using namespace kestrovan::webrtc;

namespace {

const SteadyTime kNow = SteadyTime{} + std::chrono::hours(1);

CoreSetup fuzz_setup() {
  // One certificate for every run: making a key per input would be most of the time spent.
  static const auto certificate =
      rtc::DtlsCertificate::generate(SystemTime{std::chrono::seconds(1'700'000'000)});
  CoreSetup s;
  s.media.register_codec({"video/VP9", 90000, 0, "profile-id=0", {{"nack", "pli"}}, 98},
                         rtc::MediaKind::Video);
  s.media.register_codec({"audio/opus", 48000, 2, "", {}, 111}, rtc::MediaKind::Audio);
  s.media.register_header_extension(rtc::kVideoOrientationExtensionUri, rtc::MediaKind::Video);
  s.configuration.certificates = {certificate};
  s.settings.multicast_dns_mode = ice::MdnsMode::Disabled;
  return s;
}

TrackDescription fuzz_track(rtc::MediaKind kind, std::string id, uint32_t ssrc) {
  return track_description_new("s", std::move(id), "l", kind, {{"", ssrc, {}, 0}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const bool answer = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  std::string sdp(rest.substr(0, nul));
  std::string_view candidates = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  auto made = PeerConnectionCore::create(fuzz_setup(), kNow, SystemTime{});
  if (!made)
    std::abort();
  auto& core = *made.value();
  (void)core.add_transceiver_from_track(fuzz_track(rtc::MediaKind::Video, "v", 1),
                                        {RTCRtpTransceiverDirection::SendOnly, {}});
  (void)core.add_track(fuzz_track(rtc::MediaKind::Audio, "a", 2));
  (void)core.create_data_channel("input", {});
  if (answer) {
    auto offer = core.create_offer();
    if (!offer || !core.set_local_description(*offer, kNow))
      std::abort();
  }

  const auto state = core.signaling_state();
  const auto local = core.local_description();
  const size_t transceivers = core.transceiver_count();
  auto applied =
      core.set_remote_description({answer ? RTCSdpType::Answer : RTCSdpType::Offer, sdp}, kNow);
  if (!applied && (core.signaling_state() != state || core.local_description() != local ||
                   core.remote_description() || core.transceiver_count() != transceivers))
    std::abort();

  while (!candidates.empty()) {
    const size_t end = candidates.find('\n');
    std::string line(candidates.substr(0, end));
    candidates = end == std::string_view::npos ? "" : candidates.substr(end + 1);
    (void)core.add_ice_candidate({line, "0", 0, std::nullopt, std::nullopt}, kNow);
  }
  if (applied && !answer) {
    auto reply = core.create_answer();
    if (!reply || !core.set_local_description(*reply, kNow))
      std::abort();
    // Our answer reads back.
    if (!rtc::SessionDescription::parse(reply->sdp))
      std::abort();
  }
  (void)core.handle_timeout(kNow + std::chrono::seconds(1));
  while (core.poll_event()) {
  }
  while (core.poll_transmit()) {
  }
  (void)core.local_description();
  (void)core.create_offer();
  return 0;
}
