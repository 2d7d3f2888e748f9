#include "session/media/session_interceptors.h"

#include "session/media/rtcp_feedback.h"

namespace kestrovan::session {
namespace {

constexpr auto kFeedbackInterval = std::chrono::milliseconds(100);

}  // namespace

webrtc::GccSettings session_estimator_settings() {
  return {.start_bitrate = 1'000'000, .min_bitrate = 150'000, .max_bitrate = 4'000'000};
}

webrtc::PacerSettings session_pacer_settings() {
  webrtc::PacerSettings s;
  s.initial_rate = 1'000'000;
  s.queue_limit = 4096;
  return s;
}

webrtc::InterceptorRegistry interceptor_registry(webrtc::InterceptorRegistry registry,
                                                 const webrtc::GccSettings& settings,
                                                 rtc::MediaSetup& media) {
  using rtc::MediaKind;
  media.register_feedback({"transport-cc", ""}, MediaKind::Video);
  media.register_feedback({"transport-cc", ""}, MediaKind::Audio);
  media.register_header_extension(rtc::kTransportCcExtensionUri, MediaKind::Video);
  media.register_header_extension(rtc::kTransportCcExtensionUri, MediaKind::Audio);
  webrtc::register_congestion_control(registry, settings, session_pacer_settings(),
                                      kFeedbackInterval);
  return registry;
}

webrtc::InterceptorRegistry session_interceptor_registry(
    rtc::MediaSetup& media,
    const NackFilterPair& nack_filter,
    std::shared_ptr<LinkEstimateCell> estimate,
    const webrtc::DefaultInterceptorSettings& defaults) {
  webrtc::InterceptorRegistry registry;
  webrtc::register_default_interceptors(registry, media, defaults);
  registry.add(kRtcpFeedbackForwarderPosition,
               [] { return std::make_unique<RtcpFeedbackForwarder>(); });
  registry.add(kNackFilterPosition, nack_filter.filter);
  registry.add(kResendTapPosition, nack_filter.tap);
  if (estimate) {
    registry = interceptor_registry(std::move(registry), session_estimator_settings(), media);
    registry.add(kEstimateTapPosition,
                 [estimate] { return std::make_unique<EstimateTap>(estimate); });
  }
  return registry;
}

}  // namespace kestrovan::session
