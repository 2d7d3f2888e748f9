#include "lock/lock_gdi.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "lock/lock_checks.h"
#include "lock/lock_protocol.h"
#include "platform/capture.h"
#include "platform/services.h"
#include "protocol/lock_input.h"

namespace kestrovan::lock {
namespace {

// The GDI objects of one picture, released together on every path: flushed, the pixels wiped,
// then the objects handed back in the system's order.
class GdiCaptureResources {
 public:
  explicit GdiCaptureResources(std::unique_ptr<platform::ScreenCopy> copy)
      : copy_(std::move(copy)) {}
  ~GdiCaptureResources() {
    if (!copy_)
      return;
    (void)copy_->flush();
    if (pixels_)
      protocol::secure_wipe(pixels_, byte_count_);
    copy_.reset();
  }
  GdiCaptureResources(const GdiCaptureResources&) = delete;
  GdiCaptureResources& operator=(const GdiCaptureResources&) = delete;

  platform::ScreenCopy* copy() { return copy_.get(); }
  void set_pixels(uint8_t* pixels, size_t byte_count) {
    pixels_ = pixels;
    byte_count_ = byte_count;
  }

 private:
  std::unique_ptr<platform::ScreenCopy> copy_;
  uint8_t* pixels_ = nullptr;
  size_t byte_count_ = 0;
};

LockError gdi_system_error(const platform::SysError& e) {
  return LockError::system(e);
}

}  // namespace

LockGdiCapture new_lock_gdi_capture(uint32_t session) {
  return LockGdiCapture{platform::clock().steady_now(), session, true, false};
}

void log_gdi_failure(const LockError& error, std::string_view operation) {
  KLOG_WARN(kLockGdiTarget, "lock GDI operation failed", {"operation", operation},
            {"code", lock_capture_code(error)});
}

LockResult<std::pair<uint32_t, uint32_t>> primary_monitor_size() {
  auto info = platform::capture().primary_monitor_info();
  if (!info) {
    LockError e = gdi_system_error(info.error());
    log_gdi_failure(e, "monitor_info");
    return Err{std::move(e)};
  }
  if (!info->primary || info->rect.left != 0 || info->rect.top != 0)
    return lock_fail(kGdiPrimaryGeometry);
  if (info->rect.right < 0 || info->rect.bottom < 0)
    return lock_fail(kOutOfRangeConversion);
  const auto width = static_cast<uint32_t>(info->rect.right);
  const auto height = static_cast<uint32_t>(info->rect.bottom);
  if (width == 0 || height == 0 || uint64_t{width} * height > kMaxLockPixels)
    return lock_fail(kInvalidLockProtocol);
  return std::pair{width, height};
}

bool is_uniform_image(std::span<const uint8_t> pixels) {
  if (pixels.size() < 3)
    return true;
  const size_t whole = pixels.size() / 4 * 4;
  for (size_t i = 4; i < whole; i += 4) {
    if (pixels[i] != pixels[0] || pixels[i + 1] != pixels[1] || pixels[i + 2] != pixels[2])
      return false;
  }
  return true;
}

LockResult<LockFrame> lock_frame_from_gdi_bits(std::span<const uint8_t> pixels,
                                               size_t byte_count,
                                               uint32_t width,
                                               uint32_t height,
                                               uint32_t session) {
  if (width == 0 || height == 0 || uint64_t{width} * height > kMaxLockPixels)
    return lock_fail(kInvalidLockProtocol);
  const size_t expected = size_t{width} * height * 4;
  if (byte_count != expected || pixels.size() < byte_count)
    return lock_fail(kInvalidGdiSourceLength);
  if (auto context = check_capture_context(session); !context)
    return Err{std::move(context.error())};
  LockFrame frame{std::vector<uint8_t>(pixels.begin(), pixels.begin() + byte_count), width, height,
                  0};
  for (size_t i = 3; i < frame.pixels.size(); i += 4)
    frame.pixels[i] = 255;
  if (auto context = check_capture_context(session); !context) {
    wipe_lock_frame(frame);
    return Err{std::move(context.error())};
  }
  return frame;
}

LockCaptureStep capture_lock_gdi(LockGdiCapture& state, std::chrono::milliseconds wait) {
  if (auto context = check_capture_context(state.session); !context)
    return Err{std::move(context.error())};
  if (wait > std::chrono::milliseconds(0))
    platform::clock().sleep_for(std::min(wait, kGdiPacing));
  if (auto context = check_capture_context(state.session); !context)
    return Err{std::move(context.error())};
  auto size = primary_monitor_size();
  if (!size)
    return Err{std::move(size.error())};
  const auto [width, height] = *size;
  auto bytes = lock_frame_byte_length(width, height);
  if (!bytes)
    return Err{std::move(bytes.error())};
  const size_t byte_count = *bytes;

  GdiCaptureResources resources(platform::capture().copy_screen());
  platform::ScreenCopy* copy = resources.copy();
  if (!copy || !copy->has_screen_dc())
    return lock_fail(kGdiScreenDcFailed);
  if (!copy->has_memory_dc())
    return lock_fail(kGdiMemoryDcFailed);
  if (width > uint32_t{std::numeric_limits<int32_t>::max()} ||
      height > uint32_t{std::numeric_limits<int32_t>::max()})
    return lock_fail(kOutOfRangeConversion);
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  auto dib = copy->create_dib(w, h);
  if (!dib && dib.error().code != 0) {
    LockError e = gdi_system_error(dib.error());
    log_gdi_failure(e, "create_dib");
    return Err{std::move(e)};
  }
  if (!dib || *dib == nullptr)
    return lock_fail(kGdiPixelsUnavailable);
  uint8_t* pixels = *dib;
  resources.set_pixels(pixels, byte_count);
  if (!copy->select_dib())
    return lock_fail(kGdiSelectionFailed);
  if (auto blit = copy->blit(w, h); !blit) {
    LockError e = gdi_system_error(blit.error());
    log_gdi_failure(e, "bitblt");
    return Err{std::move(e)};
  }
  if (auto flushed = copy->flush(); !flushed && flushed.error().code != 0) {
    LockError e = gdi_system_error(flushed.error());
    log_gdi_failure(e, "flush");
    return Err{std::move(e)};
  }
  if (auto context = check_capture_context(state.session); !context)
    return Err{std::move(context.error())};
  auto again = primary_monitor_size();
  if (!again)
    return Err{std::move(again.error())};
  if (*again != *size)
    return lock_fail(kGdiOutputChanged);

  const std::span<const uint8_t> image(pixels, byte_count);
  if (state.awaiting_first_image && is_uniform_image(image)) {
    if (!state.uniform_warned) {
      KLOG_WARN(kLockGdiTarget, "lock GDI uniform first image withheld");
      state.uniform_warned = true;
    }
    const auto elapsed = platform::clock().steady_now() - state.started;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 4)
      return lock_fail(kGdiFirstImageTimedOut);
    return std::optional<LockFrame>();
  }
  auto frame = lock_frame_from_gdi_bits(image, byte_count, width, height, state.session);
  if (!frame)
    return Err{std::move(frame.error())};
  if (state.awaiting_first_image) {
    KLOG_INFO(kLockGdiTarget, "lock GDI first image verified", {"width", width},
              {"height", height});
    state.awaiting_first_image = false;
  }
  return std::optional<LockFrame>(std::move(*frame));
}

}  // namespace kestrovan::lock
