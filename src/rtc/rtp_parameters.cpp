#include "rtc/rtp_parameters.h"

#include "base/ascii.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace kestrovan::rtc {
namespace {

// "a=1;b=2" as a map of lower-case keys.
std::map<std::string, std::string> fmtp_parameters(std::string_view line) {
  std::map<std::string, std::string> out;
  while (!line.empty()) {
    size_t end = line.find(';');
    std::string_view item = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view{} : line.substr(end + 1);
    while (!item.empty() && item.front() == ' ')
      item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
      continue;
    out[ascii_lower(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  return out;
}

std::string fmtp_value(const std::map<std::string, std::string>& p,
                       const std::string& key,
                       std::string_view fallback) {
  auto it = p.find(key);
  return it == p.end() ? std::string(fallback) : it->second;
}

}  // namespace

std::string_view media_kind_name(MediaKind kind) {
  return kind == MediaKind::Audio ? "audio" : "video";
}

std::string_view RtpCodecParameters::encoding_name() const {
  std::string_view mime = mime_type;
  auto slash = mime.find('/');
  return slash == std::string_view::npos ? mime : mime.substr(slash + 1);
}

bool same_codec(const RtpCodecParameters& a, const RtpCodecParameters& b) {
  const std::string mime = ascii_lower(a.mime_type);
  if (mime != ascii_lower(b.mime_type) || a.clock_rate != b.clock_rate)
    return false;
  // Audio without a channel count is mono (RFC 8866 6.6).
  auto channels = [&](const RtpCodecParameters& c) -> uint16_t {
    return c.channels == 0 && mime.starts_with("audio/") ? 1 : c.channels;
  };
  if (channels(a) != channels(b))
    return false;
  const auto pa = fmtp_parameters(a.sdp_fmtp_line);
  const auto pb = fmtp_parameters(b.sdp_fmtp_line);
  // The parameters that name another bitstream format, with their defaults: RFC 9628 (VP9
  // profile-id), the AV1 RTP specification (profile), RFC 6184 (H.264).
  std::vector<std::pair<std::string, std::string_view>> keys;
  if (mime == "video/vp9")
    keys = {{"profile-id", "0"}};
  else if (mime == "video/av1")
    keys = {{"profile", "0"}};
  else if (mime == "video/h264")
    keys = {{"profile-level-id", "42001f"}, {"packetization-mode", "0"}};
  for (const auto& [key, fallback] : keys) {
    std::string va = fmtp_value(pa, key, fallback);
    std::string vb = fmtp_value(pb, key, fallback);
    // H.264 levels may differ; the profile is the first four hex digits.
    if (key == "profile-level-id")
      va = ascii_lower(va.substr(0, 4)), vb = ascii_lower(vb.substr(0, 4));
    if (va != vb)
      return false;
  }
  return true;
}

}  // namespace kestrovan::rtc
