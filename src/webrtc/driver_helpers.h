// Small helpers shared by the driver's files (driver*.cpp); not for use elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "webrtc/driver.h"

namespace kestrovan::webrtc {

inline constexpr uint16_t kMdnsPort = 5353;

inline bool receives(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::RecvOnly;
}
inline bool sends(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::SendRecv || d == RTCRtpTransceiverDirection::SendOnly;
}

inline std::string err_text(const std::error_code& e) {
  return e.message();
}

}  // namespace kestrovan::webrtc
