#include "session/media/rtcp_feedback.h"

#include <algorithm>

namespace kestrovan::session {

void RtcpFeedbackForwarder::handle_read(webrtc::ChainMessage message) {
  if (message.is_rtcp()) {
    auto& packets = message.rtcp();
    std::erase_if(packets, [](const rtc::RtcpPacket& p) { return !rtc::is_keyframe_request(p); });
    if (packets.empty())
      return;
  }
  queue_read(std::move(message));
}

}  // namespace kestrovan::session
