// The capture of one top-level window by itself (Windows.Graphics.Capture through the platform's
// capture family): its pictures are seen even where other windows cover it or on a monitor that
// is not duplicated. The switch that allows it, the capture item made on a thread of its own
// ("window-capture-item"), the session on a Direct3D device, the newest frame copied into a
// texture, the wait for a new frame with its statistics, and the release.
//
// A WindowCapture is owned by its user and used from one thread at a time (the capture-encode
// thread, or the thread that makes a scene of the app's windows). All log lines have the target
// kestrovan_streamer::platform::windows::window_capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "media/one_shot.h"
#include "platform/capture.h"
#include "platform/clock.h"

namespace kestrovan::media {

inline constexpr std::string_view kWindowCaptureTarget =
    "kestrovan_streamer::platform::windows::window_capture";

template <class T>
using CaptureResult = Result<T, Error>;

// A failed platform call as an error: "`context`: its text (0x80070005)".
Error capture_error(std::string_view context, const platform::SysError& error);

// Whether window captures may be used: false only when KESTROVAN_WINDOW_CAPTURE is exactly "0".
bool window_capture_setting();
bool window_capture_setting_from(const char* value);

// A texture with the size it was made with.
struct SizedTexture {
  std::unique_ptr<platform::Texture> texture;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A B8G8R8A8 texture of one mip level, no bind or misc flags. Errors: "CreateTexture2D" over the
// device's refusal, "no texture".
CaptureResult<std::unique_ptr<platform::Texture>> create_texture_2d(platform::CaptureDevice& device,
                                                                    uint32_t width,
                                                                    uint32_t height,
                                                                    platform::TextureUsage usage,
                                                                    bool cpu_read);

// One window's capture. Dropping it releases it (window_capture_drop).
struct WindowCapture {
  WindowCapture() = default;
  WindowCapture(WindowCapture&&) noexcept = default;
  WindowCapture& operator=(WindowCapture&&) noexcept;
  ~WindowCapture();

  // Statistics of the current period (since `stats_since`).
  platform::SteadyTime stats_since;
  std::chrono::nanoseconds wait_total{0};  // in calls that waited
  uint32_t frames = 0;                     // calls that gave a new frame
  uint32_t desktop_changes = 0;            // calls that were asked to wait
  uint32_t caught_up = 0;                  // waiting calls that got a frame within their wait
  // The frame pool (B8G8R8A8, 2 buffers) and the capture session.
  std::unique_ptr<platform::WindowCaptureSession> session;
  int32_t pool_width = 0;
  int32_t pool_height = 0;
  // The newest frame; none until the first.
  std::optional<SizedTexture> copy_texture;
};

// Releases a window capture: Close on the frame pool, then on the session (failures of either
// ignored), then the pool, the session and the copy texture.
void window_capture_drop(WindowCapture& capture);

using CaptureItemResult = CaptureResult<std::unique_ptr<platform::CaptureItem>>;

// The capture item of a window. Errors: "Windows.Graphics.Capture is not supported here";
// "CreateForWindow" over the system's refusal.
CaptureItemResult capture_item_for_window(platform::WindowId window);

// The body of the "window-capture-item" thread: makes the item and sends it (or the error),
// however long that takes; a result nobody waits for any more is released.
void window_capture_item_worker(platform::WindowId window, OneShotSender<CaptureItemResult> sender);

// Starts the "window-capture-item" thread for `window` (it ends after its one send, and the
// process's end joins it) and gives the receiving end. When the thread cannot be started the
// error says why, and the receiver (if the caller keeps one) finds its sender gone.
CaptureResult<OneShotReceiver<CaptureItemResult>> start_capture_item_thread(
    platform::WindowId window);

// Starts the item's capture on `device`, without the pointer and, where it can be switched off,
// without the capture border. Logs INFO "capturing the app's window on its own as well".
CaptureResult<WindowCapture> start_window_capture_session(const platform::CaptureItem& item,
                                                          platform::CaptureDevice& device);

// Takes the newest queued frame into `copy_texture` (older ones are given back at once) and
// recreates the pool when the frame's content size is not the pool's. True when a frame came.
CaptureResult<bool> poll_window_frame(WindowCapture& capture, platform::CaptureDevice& device);

// poll_window_frame, then, with a wait, polls again every 2 ms until a frame comes or the wait is
// over; the answer says whether one of those later polls gave a frame. Keeps the statistics and
// logs them at DEBUG every 5 s.
CaptureResult<bool> next_window_frame(WindowCapture& capture,
                                      platform::CaptureDevice& device,
                                      std::chrono::nanoseconds wait);

}  // namespace kestrovan::media
