#include "rtc/rtp_parameters.h"

namespace kestrovan::rtc {

std::string_view media_kind_name(MediaKind kind) {
  return kind == MediaKind::Audio ? "audio" : "video";
}

std::string_view RtpCodecParameters::encoding_name() const {
  std::string_view mime = mime_type;
  auto slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

}  // namespace kestrovan::rtc
