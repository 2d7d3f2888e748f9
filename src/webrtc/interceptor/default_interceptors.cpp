#include "webrtc/interceptor/default_interceptors.h"

#include <memory>
#include <random>

#include "platform/services.h"
#include "webrtc/interceptor/congestion_controller.h"
#include "webrtc/interceptor/rtcp_reports.h"
#include "webrtc/interceptor/transport_cc.h"

namespace kestrovan::webrtc {
namespace {

uint32_t feedback_ssrc_or_random(std::optional<uint32_t> ssrc) {
  if (ssrc)
    return *ssrc;
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1)(rng);
}

InterceptorFactory transport_cc_receiver(std::chrono::nanoseconds interval,
                                         std::optional<uint32_t> ssrc) {
  return [interval, ssrc] {
    return std::make_unique<TransportCcReceiver>(
        TransportCcReceiverSettings{interval, feedback_ssrc_or_random(ssrc)});
  };
}

}  // namespace

void register_default_interceptors(InterceptorRegistry& registry,
                                   rtc::MediaSetup& media,
                                   const DefaultInterceptorSettings& settings) {
  using rtc::MediaKind;
  media.register_feedback({"nack", ""}, MediaKind::Video);
  media.register_feedback({"nack", "pli"}, MediaKind::Video);
  media.register_header_extension(rtc::kMidExtensionUri, MediaKind::Video);
  media.register_header_extension(rtc::kMidExtensionUri, MediaKind::Audio);
  media.register_header_extension(rtc::kRtpStreamIdExtensionUri, MediaKind::Video);
  media.register_header_extension(rtc::kRepairedRtpStreamIdExtensionUri, MediaKind::Video);
  media.register_feedback({"transport-cc", ""}, MediaKind::Video);
  media.register_feedback({"transport-cc", ""}, MediaKind::Audio);
  media.register_header_extension(rtc::kTransportCcExtensionUri, MediaKind::Video);
  media.register_header_extension(rtc::kTransportCcExtensionUri, MediaKind::Audio);

  const auto ssrc = settings.feedback_ssrc;
  registry.add(kNackResponderPosition,
               [s = settings.responder] { return std::make_unique<NackResponder>(s); });
  registry.add(kNackGeneratorPosition, [s = settings.generator, ssrc] {
    auto g = s;
    g.sender_ssrc = feedback_ssrc_or_random(ssrc);
    return std::make_unique<NackGenerator>(g);
  });
  registry.add(kTransportCcReceiverPosition,
               transport_cc_receiver(settings.feedback_interval, ssrc));
  registry.add(kReceiverReportsPosition, [interval = settings.report_interval, ssrc] {
    return std::make_unique<ReceiverReports>(
        ReceiverReportSettings{interval, feedback_ssrc_or_random(ssrc)});
  });
  registry.add(kSenderReportsPosition, [interval = settings.report_interval, ntp = settings.ntp] {
    NtpMapping mapping;
    if (ntp) {
      mapping = *ntp;
    } else {
      auto& clock = platform::clock();
      mapping = {clock.steady_now(), clock.system_now()};
    }
    return std::make_unique<SenderReports>(SenderReportSettings{interval, mapping});
  });
}

void register_congestion_control(InterceptorRegistry& registry,
                                 const GccSettings& gcc,
                                 const PacerSettings& pacer,
                                 std::chrono::nanoseconds feedback_interval,
                                 std::optional<uint32_t> feedback_ssrc) {
  registry.add(kCongestionControlPosition,
               [gcc] { return std::make_unique<CongestionController>(gcc); });
  registry.add(kPacerPosition, [pacer] { return std::make_unique<Pacer>(pacer); });
  registry.add(kTransportCcSenderPosition, [] { return std::make_unique<TransportCcSender>(); });
  registry.add(kTransportCcReceiverPosition,
               transport_cc_receiver(feedback_interval, feedback_ssrc));
}

}  // namespace kestrovan::webrtc
