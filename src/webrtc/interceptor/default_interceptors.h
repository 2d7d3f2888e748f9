// The stack's interceptors by chain position, and their registration with what each needs of the
// codec registry.
//
// The default set, for every connection: NACK responder (4000), NACK generator (7000),
// transport-wide feedback (8000), receiver reports (10000) and sender reports (11000); in the
// codec registry the feedback "nack" and "nack pli" for video, the media-identification header
// extensions (MID for both kinds, the RTP stream ids for video), and the feedback "transport-cc"
// with the transport-wide sequence-number extension for video and audio.
//
// Congestion control (only where the sender's bitrate follows the link): the GCC estimator
// (1000), the transport-wide sender (2000) and the pacer (3000).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "rtc/media_setup.h"
#include "webrtc/interceptor/gcc_estimator.h"
#include "webrtc/interceptor/interceptor_chain.h"
#include "webrtc/interceptor/nack_generator.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/pacer.h"
#include "webrtc/interceptor/report_rtt.h"

namespace kestrovan::webrtc {

// Chain positions of the stack's interceptors (ascending from the network).
inline constexpr int32_t kCongestionControlPosition = 1000;
inline constexpr int32_t kTransportCcSenderPosition = 2000;
inline constexpr int32_t kPacerPosition = 3000;
inline constexpr int32_t kNackResponderPosition = 4000;
inline constexpr int32_t kNackGeneratorPosition = 7000;
inline constexpr int32_t kTransportCcReceiverPosition = 8000;
inline constexpr int32_t kReceiverReportsPosition = 10000;
inline constexpr int32_t kSenderReportsPosition = 11000;

struct DefaultInterceptorSettings {
  NackResponderSettings responder{.history = 1024};
  NackGeneratorSettings generator{.interval = std::chrono::milliseconds(100), .window = 512};
  std::chrono::nanoseconds feedback_interval = std::chrono::milliseconds(100);
  std::chrono::nanoseconds report_interval = std::chrono::seconds(1);
  // The SSRC our feedback and reports name as their sender while the connection has no local
  // stream; none draws a random one for each chain.
  std::optional<uint32_t> feedback_ssrc;
  // The wall clock of the sender reports; none takes the platform clock when a chain is built.
  std::optional<NtpMapping> ntp;
};

// Registers the default set and its codec-registry additions. Throws the Error of a failed
// header-extension registration.
void register_default_interceptors(InterceptorRegistry& registry,
                                   rtc::MediaSetup& media,
                                   const DefaultInterceptorSettings& settings = {});

// Adds the GCC congestion controller at 1000, the pacer at 3000, the transport-wide sender at
// 2000, and the transport-wide feedback receiver at 8000 with `feedback_interval` (replacing the
// default set's, which has the same settings). Touches no codec registry.
void register_congestion_control(InterceptorRegistry& registry,
                                 const GccSettings& gcc,
                                 const PacerSettings& pacer,
                                 std::chrono::nanoseconds feedback_interval,
                                 std::optional<uint32_t> feedback_ssrc = std::nullopt);

}  // namespace kestrovan::webrtc
