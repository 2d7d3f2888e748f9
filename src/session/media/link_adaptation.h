// Link adaptation of a session's video: the picture-size controller that turns the link estimate
// into a bitrate and a picture size, the loop's rule for passing a new estimate on to the
// pipeline, and the limits on keyframe requests (the viewer's RTCP requests and the follow-up
// keyframes after each pipeline start).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"

namespace kestrovan::session {

inline constexpr char kBandwidthLogTarget[] = "kestrovan_streamer::bandwidth";

inline constexpr float kStreamFrameRate = 30.0F;
inline constexpr uint32_t kStreamMaxBitrate = 4'000'000;  // bit/s; also the controller's cap

// One per session while the bitrate follows the link.
struct PictureSizeController {
  std::optional<platform::SteadyTime> last_change;  // the last change of scale
  uint32_t estimate = 0;                            // bit/s, the last link estimate
  uint32_t cap = 0;                                 // bit/s, the most the session asks for
  uint8_t scale = 100;                              // percent of the captured size: 50, 75 or 100
};

PictureSizeController picture_size_new(uint32_t cap);
// One step: stores the estimate, then moves the scale (down at once, up one step with a 1.5 x
// margin, never within 5 s of the last change).
void picture_size_update(PictureSizeController& c, uint32_t estimate, platform::SteadyTime now);
// The bitrate to ask for: the estimate clamped to 150,000..cap (the cap when it is lower).
uint32_t picture_size_bitrate(const PictureSizeController& c);

// True when the link estimate does not steer the session: KESTROVAN_FIXED_BITRATE is exactly "1".
bool fixed_bitrate_wanted(const char* env_value);

// What the pipeline was last given.
struct StreamSettings {
  uint32_t bitrate = 0;  // bit/s
  uint8_t scale = 100;   // percent
};

// The loop's handling of one estimate: a controller step, then, when the bitrate or the scale
// moved, the log lines and the new settings. Returns true when `current` changed (the caller then
// writes the pipeline's control block).
bool apply_link_estimate(PictureSizeController& c, uint32_t estimate, platform::SteadyTime now,
                         StreamSettings& current, std::string_view session_id);

// The viewer's RTCP keyframe requests (PLI, FIR) are honoured at most once per 500 ms.
class RtcpKeyframeLimiter {
 public:
  static constexpr std::chrono::milliseconds kMinGap{500};
  // True when the request is honoured (and remembered); false when it came too soon.
  bool honour(platform::SteadyTime now);

 private:
  std::optional<platform::SteadyTime> last_;
};

// Three more keyframes after each pipeline start, on a 600 ms interval made when the loop
// starts. The interval ticks from its start on; ticks that passed while nobody polled are handed
// out at once, one per poll, the way a bursting interval does.
class FollowUpKeyframes {
 public:
  static constexpr std::chrono::milliseconds kPeriod{600};
  static constexpr uint8_t kCount = 3;

  explicit FollowUpKeyframes(platform::SteadyTime loop_start) : next_tick_(loop_start) {}

  // A (re)started pipeline gets three more.
  void restart() { remaining_ = kCount; }
  uint8_t remaining() const { return remaining_; }
  // When the next tick is due, or none while no follow-up is owed.
  std::optional<platform::SteadyTime> next_due() const;
  // Takes one due tick and counts it down; true when a keyframe is to be asked for now.
  bool poll(platform::SteadyTime now);

 private:
  platform::SteadyTime next_tick_;
  uint8_t remaining_ = kCount;
};

}  // namespace kestrovan::session
