// Test support: the offer a viewer session makes, shared by the SDP tests.
#pragma once

#include "rtc/sdp_jsep.h"

namespace kestrovan::rtc::sdp_testing {

inline const std::vector<RtcpFeedback> kVideoFeedback = {{"nack", ""},
                                                         {"nack", "pli"},
                                                         {"transport-cc", ""}};

// What a viewer session offers: AV1 then VP9 video, Opus audio, the "input" data channel.
inline JsepOffer session_offer() {
  JsepOffer offer;
  offer.session_id = 4'611'686'018'427'387'903;
  offer.session_version = 2;
  offer.ice = {"Kv3x", "h8Qd0LqPz1mWn7Yt2Rb5sE9c"};
  offer.fingerprints = {
      {"sha-256",
       "5C:13:A9:1E:88:0F:4B:7D:22:E6:93:C1:0A:5F:B8:34:D2:71:6E:9C:03:AB:58:F4:27:80:1D:C6:E9:"
       "3B:72:A5"}};
  OfferRtpSection video;
  video.kind = MediaKind::Video;
  video.mid = "0";
  video.direction = MediaDirection::SendOnly;
  video.codecs = {
      {"video/AV1", 90000, 0, "level-idx=5;profile=0;tier=0", kVideoFeedback, 45},
      {"video/VP9", 90000, 0, "profile-id=0", kVideoFeedback, 98},
  };
  video.header_extensions = {{std::string(kVideoOrientationExtensionUri), 1, {}},
                             {std::string(kMidExtensionUri), 2, {}},
                             {std::string(kTransportCcExtensionUri), 3, {}}};
  video.sources = {{0x1A2B3C4D, "kestrovan", "kestrovan-0b6a1f", "app-video"}};
  OfferRtpSection audio;
  audio.kind = MediaKind::Audio;
  audio.mid = "1";
  audio.codecs = {
      {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}, 111}};
  audio.header_extensions = {{std::string(kMidExtensionUri), 2, {}},
                             {std::string(kTransportCcExtensionUri), 3, {}}};
  audio.sources = {{0x5E6F7081, "kestrovan", "kestrovan-audio-0b6a1f", "app-audio"}};
  offer.sections = {video, audio, OfferDataSection{"2"}};
  offer.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host"};
  offer.end_of_candidates = true;
  return offer;
}

}  // namespace kestrovan::rtc::sdp_testing
