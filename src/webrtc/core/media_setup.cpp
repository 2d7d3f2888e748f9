#include "webrtc/core/media_setup.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kestrovan::webrtc {
namespace {

// RFC 8285 section 4.2: ids 1 to 14 in the one-byte form (15 is reserved), then the two-byte form.
std::optional<uint16_t> extension_id_at(size_t index) {
  if (index < 14)
    return static_cast<uint16_t>(index + 1);
  if (index < 14 + 240)
    return static_cast<uint16_t>(index + 2);
  return std::nullopt;
}

void add_once(std::vector<rtc::RtcpFeedback>& list, const rtc::RtcpFeedback& f) {
  if (std::find(list.begin(), list.end(), f) == list.end())
    list.push_back(f);
}

}  // namespace

Result<void, WebrtcError> MediaSetup::register_codec(rtc::RtpCodecParameters codec,
                                                     rtc::MediaKind kind) {
  const std::string prefix = fmt::format("{}/", rtc::media_kind_name(kind));
  if (codec.mime_type.size() <= prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), codec.mime_type.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return Err{core_error(fmt::format("codec \"{}\" is not of the {} kind", codec.mime_type,
                                      rtc::media_kind_name(kind)))};
  if (codec.clock_rate == 0)
    return Err{core_error(fmt::format("codec \"{}\" has no clock rate", codec.mime_type))};
  if (codec.payload_type > 127 || (codec.payload_type >= 64 && codec.payload_type <= 95))
    return Err{core_error(fmt::format("payload type {} cannot be used for \"{}\"",
                                      codec.payload_type, codec.mime_type))};
  for (auto k : {rtc::MediaKind::Audio, rtc::MediaKind::Video}) {
    for (const auto& c : of(k).codecs) {
      if (c.payload_type != codec.payload_type)
        continue;
      if (k == kind && same_codec(RTCRtpCodecCapability::of(c), RTCRtpCodecCapability::of(codec)))
        return Ok{};
      return Err{core_error(fmt::format("payload type {} is already taken by \"{}\"",
                                        codec.payload_type, c.mime_type))};
    }
  }
  of(kind).codecs.push_back(std::move(codec));
  return Ok{};
}

void MediaSetup::register_feedback(rtc::RtcpFeedback feedback, rtc::MediaKind kind) {
  add_once(of(kind).feedback, feedback);
}

Result<void, WebrtcError> MediaSetup::register_header_extension(
    std::string uri,
    rtc::MediaKind kind,
    std::optional<RTCRtpTransceiverDirection> direction) {
  // RFC 8285 section 5: the extension is named by an absolute URI (a scheme and a colon).
  const size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string::npos || uri.find(' ') != std::string::npos)
    return Err{core_error(fmt::format("\"{}\" is not a header extension URI", uri))};
  auto& list = of(kind).extensions;
  if (std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.uri == uri; }))
    return Ok{};
  auto known = std::find(extension_uris_.begin(), extension_uris_.end(), uri);
  size_t index = static_cast<size_t>(known - extension_uris_.begin());
  auto id = extension_id_at(index);
  if (!id)
    return Err{core_error("too many header extensions")};
  if (known == extension_uris_.end())
    extension_uris_.push_back(uri);
  list.push_back({std::move(uri), *id, direction});
  return Ok{};
}

std::vector<rtc::RtpCodecParameters> MediaSetup::codecs(rtc::MediaKind kind) const {
  auto out = of(kind).codecs;
  for (auto& c : out)
    for (const auto& f : of(kind).feedback)
      add_once(c.rtcp_feedback, f);
  return out;
}

std::vector<RegisteredHeaderExtension> MediaSetup::header_extensions(rtc::MediaKind kind) const {
  return of(kind).extensions;
}

std::optional<uint16_t> MediaSetup::extension_id(std::string_view uri) const {
  auto it = std::find(extension_uris_.begin(), extension_uris_.end(), uri);
  if (it == extension_uris_.end())
    return std::nullopt;
  return extension_id_at(static_cast<size_t>(it - extension_uris_.begin()));
}

RTCRtpCapabilities MediaSetup::capabilities(rtc::MediaKind kind) const {
  RTCRtpCapabilities out;
  for (const auto& c : codecs(kind))
    out.codecs.push_back(RTCRtpCodecCapability::of(c));
  for (const auto& e : of(kind).extensions)
    out.header_extensions.push_back({e.uri});
  return out;
}

std::optional<rtc::RtpCodecParameters> MediaSetup::find_codec(
    rtc::MediaKind kind,
    const RTCRtpCodecCapability& codec) const {
  for (const auto& c : codecs(kind))
    if (same_codec(RTCRtpCodecCapability::of(c), codec))
      return c;
  return std::nullopt;
}

}  // namespace kestrovan::webrtc
