#include "session/media/video_stream.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "session/media/media_log.h"

namespace kestrovan::session {

PictureSize displayed_size(uint32_t width, uint32_t height, uint8_t rotation) {
  if (rotation == 1 || rotation == 3)
    return {height, width};
  return {width, height};
}

bool video_orientation_negotiated(std::span<const rtc::RtpHeaderExtensionParameters> extensions) {
  return std::any_of(extensions.begin(), extensions.end(), [](const auto& e) {
    return e.uri == kVideoOrientationUri && e.id >= 1 && e.id <= 255;
  });
}

void keep_largest_picture(PictureSize& kept, PictureSize picture) {
  if (std::min(picture.width, picture.height) > std::min(kept.width, kept.height))
    kept = picture;
}

std::optional<protocol::StreamerEvent> FrameSizeAnnouncer::picture(PictureSize size,
                                                                   uint16_t scale_pct,
                                                                   bool resizable) {
  last_picture_ = size;
  if (size == sent_ && scale_pct == sent_scale_ && resizable == sent_resizable_)
    return std::nullopt;
  sent_ = size;
  sent_scale_ = scale_pct;
  sent_resizable_ = resizable;
  return protocol::StreamerEvent{
      protocol::streamer_event::FrameSize{size.width, size.height, scale_pct, resizable}};
}

std::optional<protocol::StreamerEvent> FrameSizeAnnouncer::window_changed(uint16_t scale_pct,
                                                                          bool resizable) {
  if (last_picture_.width == 0 && last_picture_.height == 0)
    return std::nullopt;
  sent_ = last_picture_;
  sent_scale_ = scale_pct;
  sent_resizable_ = resizable;
  return protocol::StreamerEvent{protocol::streamer_event::FrameSize{
      last_picture_.width, last_picture_.height, scale_pct, resizable}};
}

void log_sent_keyframe(PictureSize size, size_t bytes, std::string_view session_id) {
  KLOG_DEBUG(kSessionMediaLogTarget,
             "sent keyframe " + std::to_string(size.width) + "x" + std::to_string(size.height),
             {"session_id", session_id}, {"bytes", bytes});
}

}  // namespace kestrovan::session
