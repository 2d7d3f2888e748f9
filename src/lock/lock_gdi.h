// The lock helper's GDI capture of the secure desktop: one copy of the whole primary monitor per
// call through the screen device context of the calling thread's desktop (the helper's capture
// thread is on Winlogon), checked against the helper's context before and after, its first
// picture verified not to be one flat colour. No GDI object outlives a call, and the bitmap's
// pixels are wiped before it is released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "lock/lock_error.h"
#include "lock/lock_frame.h"
#include "platform/clock.h"

namespace kestrovan::lock {

inline constexpr std::string_view kLockGdiTarget =
    "kestrovan_streamer::platform::windows::lock_gdi";

inline constexpr std::string_view kGdiScreenDcFailed = "GDI screen DC failed";
inline constexpr std::string_view kGdiMemoryDcFailed = "GDI memory DC failed";
inline constexpr std::string_view kGdiPixelsUnavailable = "GDI pixels unavailable";
inline constexpr std::string_view kGdiSelectionFailed = "GDI bitmap selection failed";
inline constexpr std::string_view kGdiOutputChanged = "GDI output changed";
inline constexpr std::string_view kGdiFirstImageTimedOut = "GDI first image timed out";
inline constexpr std::string_view kGdiPrimaryGeometry = "GDI primary geometry unavailable";
inline constexpr std::string_view kInvalidGdiSourceLength = "invalid GDI source length";
// The standard text of an integer that does not fit the type it is converted to.
inline constexpr std::string_view kOutOfRangeConversion =
    "out of range integral type conversion attempted";

// The longest a call sleeps before it copies.
inline constexpr std::chrono::milliseconds kGdiPacing{50};
// The most pixels a lock picture may have (64 MiB of them at 4 bytes each).
inline constexpr uint64_t kMaxLockPixels = 16'777'216;

struct LockGdiCapture {
  platform::SteadyTime started{};
  uint32_t session = 0;
  bool awaiting_first_image = true;
  bool uniform_warned = false;
};

// A new backend for the session, started now.
LockGdiCapture new_lock_gdi_capture(uint32_t session);

// A picture, none this time (a flat first picture withheld), or the failure.
using LockCaptureStep = LockResult<std::optional<LockFrame>>;
LockCaptureStep capture_lock_gdi(LockGdiCapture& state, std::chrono::milliseconds wait);

// The primary monitor's size: it must be flagged primary and lie at (0, 0).
LockResult<std::pair<uint32_t, uint32_t>> primary_monitor_size();
// True for fewer than 3 bytes, else when every whole pixel's blue, green and red equal the first
// pixel's (alpha ignored).
bool is_uniform_image(std::span<const uint8_t> pixels);
// The copied bytes as a frame with alpha 255, between two context checks; the copy is wiped when
// the second fails.
LockResult<LockFrame> lock_frame_from_gdi_bits(std::span<const uint8_t> pixels,
                                               size_t byte_count,
                                               uint32_t width,
                                               uint32_t height,
                                               uint32_t session);

// Logs "lock GDI operation failed" with the operation and the error's HRESULT.
void log_gdi_failure(const LockError& error, std::string_view operation);
template <class T>
LockResult<T> log_gdi_failure(LockResult<T> result, std::string_view operation) {
  if (!result)
    log_gdi_failure(result.error(), operation);
  return result;
}

}  // namespace kestrovan::lock
