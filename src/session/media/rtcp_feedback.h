// RtcpFeedbackForwarder: the last interceptor before the session's tracks. Of the RTCP that
// reaches it, only keyframe requests (picture loss indications and full intra requests) go on to
// the video sender's RTCP reader; a compound packet left with nothing is dropped. RTP and the
// write side pass unchanged. No timers.
#pragma once

#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::session {

class RtcpFeedbackForwarder final : public webrtc::QueueingInterceptor {
 public:
  std::string_view name() const override { return "rtcp feedback forwarder"; }
  void handle_read(webrtc::ChainMessage message) override;
};

}  // namespace kestrovan::session
