#include "rtc/media_setup.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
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

// RFC 8285 section 4.2: ids 1 to 14 in the one-byte form (15 is reserved), then the two-byte form.
std::optional<uint16_t> extension_id_at(size_t index) {
  if (index < 14)
    return static_cast<uint16_t>(index + 1);
  if (index < 14 + 240)
    return static_cast<uint16_t>(index + 2);
  return std::nullopt;
}

bool starts_with_kind(std::string_view mime, MediaKind kind) {
  const std::string_view prefix = media_kind_name(kind);
  if (mime.size() <= prefix.size() + 1 || mime[prefix.size()] != '/')
    return false;
  return ascii_istarts_with(mime, prefix);
}

void add_once(std::vector<RtcpFeedback>& list, const RtcpFeedback& f) {
  if (std::find(list.begin(), list.end(), f) == list.end())
    list.push_back(f);
}

}  // namespace

void MediaSetup::register_codec(const RtpCodecParameters& codec, MediaKind kind) {
  const std::string_view mime = codec.mime_type;
  if (!starts_with_kind(mime, kind))
    throw Error::format("invalid codec registration: MIME type \"{}\" is not a {} type", mime,
                        media_kind_name(kind));
  if (codec.clock_rate == 0)
    throw Error::format("invalid codec registration: {} has a clock rate of 0", mime);
  if (!dynamic_payload_type(codec.payload_type))
    throw Error::format("invalid codec registration: payload type {} of {} is not dynamic",
                        codec.payload_type, mime);
  for (auto k : {MediaKind::Video, MediaKind::Audio}) {
    for (const auto& c : of(k).codecs) {
      if (c.payload_type != codec.payload_type)
        continue;
      if (k == kind && same_codec(c, codec))
        return;
      throw Error::format("invalid codec registration: payload type {} of {} is taken by {}",
                          codec.payload_type, mime, c.mime_type);
    }
  }
  of(kind).codecs.push_back(codec);
}

void MediaSetup::register_feedback(const RtcpFeedback& feedback, MediaKind kind) {
  add_once(of(kind).feedback, feedback);
}

void MediaSetup::register_header_extension(std::string_view uri,
                                           MediaKind kind,
                                           ExtmapDirection direction) {
  if (uri.empty())
    throw Error("invalid header extension registration: empty URI");
  // RFC 8285 section 5: the extension is named by an absolute URI (a scheme and a colon).
  const size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos || uri.find(' ') != std::string_view::npos)
    throw Error::format("invalid header extension registration: \"{}\" is not a URI", uri);
  for (const auto& e : extensions_) {
    if (e.uri != uri || e.kind != kind)
      continue;
    if (e.direction == direction)
      return;
    throw Error::format("header extension {} is already registered for {} as {}", uri,
                        media_kind_name(kind), direction_name(e.direction));
  }
  auto known = std::find(extension_uris_.begin(), extension_uris_.end(), uri);
  auto id = extension_id_at(static_cast<size_t>(known - extension_uris_.begin()));
  if (!id)
    throw Error("invalid header extension registration: too many header extensions");
  if (known == extension_uris_.end())
    extension_uris_.emplace_back(uri);
  extensions_.push_back({std::string(uri), kind, direction, *id});
}

std::vector<RtpCodecParameters> MediaSetup::codecs(MediaKind kind) const {
  auto out = of(kind).codecs;
  for (auto& c : out)
    for (const auto& f : of(kind).feedback)
      add_once(c.rtcp_feedback, f);
  return out;
}

std::vector<RegisteredHeaderExtension> MediaSetup::header_extensions(MediaKind kind) const {
  std::vector<RegisteredHeaderExtension> out;
  for (const auto& e : extensions_) {
    if (e.kind == kind)
      out.push_back(e);
  }
  return out;
}

std::optional<uint16_t> MediaSetup::extension_id(std::string_view uri) const {
  auto it = std::find(extension_uris_.begin(), extension_uris_.end(), uri);
  if (it == extension_uris_.end())
    return std::nullopt;
  return extension_id_at(static_cast<size_t>(it - extension_uris_.begin()));
}

}  // namespace kestrovan::rtc
