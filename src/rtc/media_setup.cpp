#include "rtc/media_setup.h"

#include <algorithm>

#include "base/error.h"
#include "rtc/sdp_attributes.h"

namespace kestrovan::rtc {
namespace {

// RFC 3551 section 6 leaves 96-127 dynamic; 35-63 are unassigned and used as dynamic types by
// browsers once 96-127 run out. 64-95 would make an RTP packet look like RTCP (RFC 5761 4).
bool dynamic_payload_type(uint8_t pt) {
  return (pt >= 35 && pt <= 63) || (pt >= 96 && pt <= 127);
}

std::string_view direction_name(ExtmapDirection direction) {
  if (direction == ExtmapDirection::Unspecified)
    return "unspecified";
  return media_direction_name(static_cast<MediaDirection>(static_cast<uint8_t>(direction) - 1));
}

}  // namespace

void MediaSetup::register_codec(const RtpCodecParameters& codec, MediaKind kind) {
  const std::string_view mime = codec.mime_type;
  const std::string prefix = std::string(media_kind_name(kind)) + "/";
  if (mime.size() <= prefix.size() || mime.substr(0, prefix.size()) != prefix)
    throw Error::format("invalid codec registration: MIME type \"{}\" is not a {} type", mime,
                        media_kind_name(kind));
  if (codec.clock_rate == 0)
    throw Error::format("invalid codec registration: {} has a clock rate of 0", mime);
  if (!dynamic_payload_type(codec.payload_type))
    throw Error::format("invalid codec registration: payload type {} of {} is not dynamic",
                        codec.payload_type, mime);
  auto& list = of(kind);
  if (std::find(list.begin(), list.end(), codec) != list.end())
    return;
  for (const auto* other : {&video_, &audio_}) {
    for (const auto& c : *other) {
      if (c.payload_type == codec.payload_type)
        throw Error::format("invalid codec registration: payload type {} of {} is taken by {}",
                            codec.payload_type, mime, c.mime_type);
    }
  }
  list.push_back(codec);
}

void MediaSetup::register_feedback(const RtcpFeedback& feedback, MediaKind kind) {
  for (auto& codec : of(kind)) {
    auto& fb = codec.rtcp_feedback;
    if (std::find(fb.begin(), fb.end(), feedback) == fb.end())
      fb.push_back(feedback);
  }
}

void MediaSetup::register_header_extension(std::string_view uri,
                                           MediaKind kind,
                                           ExtmapDirection direction) {
  if (uri.empty())
    throw Error("invalid header extension registration: empty URI");
  for (const auto& e : extensions_) {
    if (e.uri != uri || e.kind != kind)
      continue;
    if (e.direction == direction)
      return;
    throw Error::format("header extension {} is already registered for {} as {}", uri,
                        media_kind_name(kind), direction_name(e.direction));
  }
  extensions_.push_back({std::string(uri), kind, direction});
}

std::vector<RtpCodecParameters> MediaSetup::codecs(MediaKind kind) const {
  return kind == MediaKind::Video ? video_ : audio_;
}

std::vector<RegisteredHeaderExtension> MediaSetup::header_extensions(MediaKind kind) const {
  std::vector<RegisteredHeaderExtension> out;
  for (const auto& e : extensions_) {
    if (e.kind == kind)
      out.push_back(e);
  }
  return out;
}

}  // namespace kestrovan::rtc
