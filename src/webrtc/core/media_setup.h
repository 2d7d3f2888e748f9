// The core's view of the connection's codec registry (rtc/media_setup.h, the one the session and
// the interceptor library fill): the type under the core's name, and what the core reads of it in
// its own vocabulary. Plain functions on a plain value.
#pragma once

#include <optional>

#include "rtc/media_setup.h"
#include "webrtc/core/core_types.h"
#include "webrtc/core/rtp_records.h"

namespace kestrovan::webrtc {

using MediaSetup = rtc::MediaSetup;
using RegisteredHeaderExtension = rtc::RegisteredHeaderExtension;

// The registered codecs (feedback applied) and extensions of a kind, as W3C capabilities.
RTCRtpCapabilities media_capabilities(const MediaSetup& media, rtc::MediaKind kind);
// A registered codec of the kind that is the same codec (same_codec), with its payload type.
std::optional<rtc::RtpCodecParameters> find_codec(const MediaSetup& media,
                                                  rtc::MediaKind kind,
                                                  const RTCRtpCodecCapability& codec);
// Whether an extension registered for a direction is offered on a transceiver of direction `d`:
// one for every direction always, a send-only one where it sends, a receive-only one where it
// receives, an inactive one nowhere.
bool extension_usable(const RegisteredHeaderExtension& e, RTCRtpTransceiverDirection d);

}  // namespace kestrovan::webrtc
