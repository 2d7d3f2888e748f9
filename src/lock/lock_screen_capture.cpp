#include <utility>

#include "base/log.h"
#include "lock/lock_capture.h"
#include "lock/lock_checks.h"
#include "platform/services.h"

namespace kestrovan::lock {

LockResult<LockCapture> open_lock_capture(uint32_t session) {
  if (auto context = check_capture_context(session); !context)
    return Err{std::move(context.error())};
  LockCapture capture;
  capture.session = session;
  auto duplication = open_lock_duplication();
  if (duplication) {
    capture.backend.emplace(std::in_place_type<LockDuplication>, std::move(*duplication));
  } else if (is_access_lost(duplication.error())) {
    KLOG_WARN(kLockScreenCaptureTarget, "lock DXGI initialization lost access; trying secure GDI");
    if (auto context = check_capture_context(session); !context)
      return Err{std::move(context.error())};
    capture.backend.emplace(std::in_place_type<LockGdiCapture>, new_lock_gdi_capture(session));
  } else {
    return Err{std::move(duplication.error())};
  }
  capture.opened = platform::clock().steady_now();
  capture.awaiting_first_frame = true;
  return capture;
}

LockCaptureStep next_lock_capture_frame(LockCapture& capture,
                                        std::chrono::milliseconds wait,
                                        std::atomic<bool>& secure_input_enabled) {
  if (auto context = check_capture_context(capture.session); !context)
    return Err{std::move(context.error())};
  if (!capture.backend)
    return switch_lock_capture_to_gdi(capture, wait, secure_input_enabled);
  if (auto* gdi = std::get_if<LockGdiCapture>(&*capture.backend))
    return capture_lock_gdi(*gdi, wait);
  auto& duplication = std::get<LockDuplication>(*capture.backend);
  auto step = next_lock_duplication_frame(duplication, wait);
  if (step) {
    if (*step) {
      capture.awaiting_first_frame = false;
      return step;
    }
    const auto since = platform::clock().steady_now() - capture.opened;
    if (capture.awaiting_first_frame &&
        std::chrono::duration_cast<std::chrono::seconds>(since) >= kFirstFrameBudget)
      return switch_lock_capture_to_gdi(capture, wait, secure_input_enabled);
    return step;
  }
  if (is_access_lost(step.error()))
    return switch_lock_capture_to_gdi(capture, wait, secure_input_enabled);
  return step;
}

LockCaptureStep switch_lock_capture_to_gdi(LockCapture& capture,
                                           std::chrono::milliseconds wait,
                                           std::atomic<bool>& secure_input_enabled) {
  secure_input_enabled.store(false);
  capture.backend.reset();
  if (auto context = check_capture_context(capture.session); !context)
    return Err{std::move(context.error())};
  KLOG_WARN(kLockScreenCaptureTarget, "lock capture switching from DXGI to secure GDI");
  if (auto context = check_capture_context(capture.session); !context)
    return Err{std::move(context.error())};
  LockGdiCapture gdi = new_lock_gdi_capture(capture.session);
  auto step = capture_lock_gdi(gdi, wait);
  capture.backend.emplace(std::in_place_type<LockGdiCapture>, gdi);
  return step;
}

}  // namespace kestrovan::lock
