// The interceptor chain a session's peer connection is built with, by position (ascending from
// the network):
//
//   1000  congestion control with the GCC estimator       adaptive only
//   2000  transport-wide sequence numbers                 adaptive only
//   2500  ResendTap (nack_filter.h)
//   3000  pacer                                           adaptive only
//   3500  EstimateTap (bandwidth.h)                       adaptive only
//   3800  NackFilter (nack_filter.h)
//   4000  NACK responder, history 1024
//   7000  NACK generator, every 100 ms over 512 numbers
//   8000  transport-wide feedback, every 100 ms
//  10000  receiver reports, every 1 s
//  11000  sender reports, every 1 s
//  14000  RtcpFeedbackForwarder (rtcp_feedback.h)
//
// "Adaptive" is a session whose bitrate follows the link estimate (unless KESTROVAN_FIXED_BITRATE
// is "1"); it has a link-estimate cell.
#pragma once

#include <cstdint>
#include <memory>

#include "rtc/media_setup.h"
#include "session/media/bandwidth.h"
#include "session/media/nack_filter.h"
#include "webrtc/interceptor/default_interceptors.h"
#include "webrtc/interceptor/interceptor_chain.h"

namespace kestrovan::session {

// Positions of the session's own interceptors.
inline constexpr int32_t kResendTapPosition = 2500;
inline constexpr int32_t kEstimateTapPosition = 3500;
inline constexpr int32_t kNackFilterPosition = 3800;
inline constexpr int32_t kRtcpFeedbackForwarderPosition = 14000;

// The estimator of an adaptive session: start 1,000,000, floor 150,000, ceiling 4,000,000 bit/s.
webrtc::GccSettings session_estimator_settings();
// The pacer of an adaptive session: 1,000,000 bit/s to start, at most 4096 packets queued.
webrtc::PacerSettings session_pacer_settings();

// Congestion control on top of the default set: the feedback "transport-cc" for video, then
// audio; the transport-wide extension for video, then audio; the estimator at 1000, the pacer at
// 3000, the transport-wide sender at 2000 and the receiver (100 ms) at 8000. Throws the Error of a
// failed extension registration.
webrtc::InterceptorRegistry interceptor_registry(webrtc::InterceptorRegistry registry,
                                                 const webrtc::GccSettings& settings,
                                                 rtc::MediaSetup& media);

// The session's whole chain, with its additions to the codec registry: the default set, the
// forwarder, the NACK filter pair and, when `estimate` is given, congestion control and the
// EstimateTap that publishes into it. `defaults` carries what tests pin down (the NTP clock, the
// feedback SSRC). Throws the Error of a failed registration.
webrtc::InterceptorRegistry session_interceptor_registry(
    rtc::MediaSetup& media,
    const NackFilterPair& nack_filter,
    std::shared_ptr<LinkEstimateCell> estimate,
    const webrtc::DefaultInterceptorSettings& defaults = {});

}  // namespace kestrovan::session
