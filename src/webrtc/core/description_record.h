// What the core keeps of a session description it created or applied: the text, the parsed form,
// and per media section what the section carries (a transceiver's media, the data channels, or
// nothing) together with what the description says of it. Internal to the core.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rtc/sdp.h"
#include "rtc/sdp_jsep.h"
#include "webrtc/core/core_types.h"
#include "webrtc/core/rtp_records.h"

namespace kestrovan::webrtc {

struct MediaLine {
  enum class Content : uint8_t { Rtp, Data, Rejected };
  Content content = Content::Rejected;
  // The transceiver whose media the section carries (Rtp only).
  std::optional<size_t> transceiver;
  // The section as the description states it.
  rtc::DescriptionSection section;

  bool accepted() const { return content != Content::Rejected; }
};

struct DescriptionRecord {
  RTCSessionDescription description;
  rtc::SessionDescription sdp;
  std::vector<MediaLine> lines;  // in m= line order
  // Of the bundled transport (the first accepted section).
  rtc::IceCredentials ice;
  std::optional<rtc::DtlsSetup> setup;
  std::vector<rtc::SdpFingerprint> fingerprints;
  bool ice_lite = false;
  bool trickle = false;

  const MediaLine* line_of_mid(std::string_view mid) const {
    for (const auto& l : lines)
      if (l.section.mid == mid)
        return &l;
    return nullptr;
  }
  bool has_data() const {
    for (const auto& l : lines)
      if (l.content == MediaLine::Content::Data)
        return true;
    return false;
  }
};

// Negotiation rules shared by the answer writer and the reader of remote offers.
//
// The codecs of an answer: ours (`ours`, in our order of preference) that the far side offered,
// with the offered payload type and the feedback both sides list (RFC 8829 5.3.1).
std::vector<rtc::RtpCodecParameters> negotiate_codecs(
    const std::vector<rtc::RtpCodecParameters>& ours,
    const std::vector<rtc::RtpCodecParameters>& offered);
// Our direction in an answer: we send when we want to and the offer receives, we receive when we
// want to and the offer sends (RFC 3264 section 6.1).
RTCRtpTransceiverDirection answer_direction(RTCRtpTransceiverDirection ours,
                                            rtc::MediaDirection offered);

}  // namespace kestrovan::webrtc
