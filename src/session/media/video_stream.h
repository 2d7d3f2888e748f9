// What the session does with each encoded picture before and after its packets leave: the size
// the viewer sees (rotation taken into account), the frame_size announcement when that size or
// the window's scale or resizability changed, the largest picture kept for the statistics, the
// orientation extension, and the keyframe log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/viewer_messages.h"
#include "rtc/rtp_parameters.h"

namespace kestrovan::session {

inline constexpr char kVideoOrientationUri[] = "urn:3gpp:video-orientation";

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Width and height as displayed: swapped for a quarter or three-quarter turn.
PictureSize displayed_size(uint32_t width, uint32_t height, uint8_t rotation);

// True when the negotiated send parameters hold the orientation extension with an id 1..255.
bool video_orientation_negotiated(std::span<const rtc::RtpHeaderExtensionParameters> extensions);

// The orientation extension's one byte: the rotation in its two low bits, camera and flip 0.
inline uint8_t video_orientation_byte(uint8_t rotation) { return rotation & 0x03; }

// The statistics keep the picture whose shorter side is longest.
void keep_largest_picture(PictureSize& kept, PictureSize picture);

// The last frame_size the viewer was sent.
class FrameSizeAnnouncer {
 public:
  // The event to send when any of the four values differs from the last one sent.
  std::optional<protocol::StreamerEvent> picture(PictureSize size, uint16_t scale_pct,
                                                 bool resizable);
  // The window's scale or resizability changed: the last picture's size again with the new
  // values, once a picture has been seen.
  std::optional<protocol::StreamerEvent> window_changed(uint16_t scale_pct, bool resizable);
  // Another window is followed: its pictures are awaited, the old one's size is not sent again.
  void forget_picture() { last_picture_ = {}; }

 private:
  PictureSize sent_{};
  uint16_t sent_scale_ = 0;
  bool sent_resizable_ = true;
  PictureSize last_picture_{};
};

// "sent keyframe {width}x{height}" at debug with the encoded size.
void log_sent_keyframe(PictureSize size, size_t bytes, std::string_view session_id);

}  // namespace kestrovan::session
