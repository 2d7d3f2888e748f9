#include "session/media/link_adaptation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "session/media/media_log.h"

namespace kestrovan::session {

namespace {

constexpr uint32_t kFloorBitrate = 150'000;
constexpr std::chrono::seconds kScaleHold{5};

uint8_t target_scale(uint32_t bitrate) {
  if (bitrate >= 400'000)
    return 100;
  if (bitrate >= 200'000)
    return 75;
  return 50;
}

}  // namespace

PictureSizeController picture_size_new(uint32_t cap) {
  PictureSizeController c;
  c.estimate = std::min<uint32_t>(cap, 1'000'000);
  c.cap = cap;
  c.scale = 100;
  return c;
}

uint32_t picture_size_bitrate(const PictureSizeController& c) {
  uint32_t e = c.estimate;
  if (e < std::min(c.cap, kFloorBitrate))
    e = kFloorBitrate;
  return std::min(e, c.cap);
}

void picture_size_update(PictureSizeController& c, uint32_t estimate, platform::SteadyTime now) {
  c.estimate = estimate;
  if (c.last_change && now - *c.last_change < kScaleHold)
    return;
  const uint32_t e = picture_size_bitrate(c);
  const uint8_t target = target_scale(e);
  uint8_t next = c.scale;
  if (target < c.scale) {
    next = target;
  } else if (target > c.scale) {
    if (c.scale == 50 && e < 300'000)
      return;
    if (c.scale == 75 && e < 600'000)
      return;
    next = c.scale < 50 ? 50 : c.scale < 75 ? 75 : 100;
  } else {
    return;
  }
  KLOG_INFO(kBandwidthLogTarget,
            "picture size " + std::to_string(c.scale) + "% -> " + std::to_string(next) + "%",
            {"bitrate", e});
  c.scale = next;
  c.last_change = now;
}

bool fixed_bitrate_wanted(const char* env_value) {
  return env_value != nullptr && std::strcmp(env_value, "1") == 0;
}

bool apply_link_estimate(PictureSizeController& c, uint32_t estimate, platform::SteadyTime now,
                         StreamSettings& current, std::string_view session_id) {
  picture_size_update(c, estimate, now);
  const uint32_t b = picture_size_bitrate(c);
  const uint8_t s = c.scale;
  if (b == current.bitrate && s == current.scale)
    return false;
  KLOG_DEBUG(kSessionMediaLogTarget, "link estimate", {"session_id", session_id},
             {"estimate", estimate}, {"bitrate", b}, {"scale", s});
  const uint64_t diff = b > current.bitrate ? uint64_t{b} - current.bitrate
                                            : uint64_t{current.bitrate} - b;
  if (5 * diff > current.bitrate || s != current.scale)
    KLOG_INFO(kSessionMediaLogTarget, "adapting to the link", {"session_id", session_id},
              {"bitrate", b}, {"scale", s});
  current.bitrate = b;
  current.scale = s;
  return true;
}

bool RtcpKeyframeLimiter::honour(platform::SteadyTime now) {
  if (last_ && now - *last_ < kMinGap)
    return false;
  last_ = now;
  return true;
}

std::optional<platform::SteadyTime> FollowUpKeyframes::next_due() const {
  if (remaining_ == 0)
    return std::nullopt;
  return next_tick_;
}

bool FollowUpKeyframes::poll(platform::SteadyTime now) {
  if (remaining_ == 0 || now < next_tick_)
    return false;
  next_tick_ += kPeriod;
  --remaining_;
  return true;
}

}  // namespace kestrovan::session
