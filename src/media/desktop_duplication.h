// The duplication of the monitor that holds the streamed window: made on the monitor's adapter,
// it tells whether the desktop changed inside the capture area, and cuts the area out of the
// desktop picture into packed BGRA pixels, pasting the window's own frame where the window lies
// and turning the picture upright when the monitor is rotated.
//
// A DesktopDuplication lives on the capture-encode thread; its device is used by no other thread
// (the window's own capture is started on it). All log lines have the target
// kestrovan_streamer::platform::windows::capture and no fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "media/pipeline.h"
#include "media/window_capture.h"
#include "platform/capture.h"
#include "platform/desktop.h"

namespace kestrovan::media {

using platform::MonitorId;
using platform::Rect;

inline constexpr std::string_view kCaptureTarget = "kestrovan_streamer::platform::windows::capture";

// How the duplication describes its output (unspecified and unknown values count as None).
enum class Rotation : uint8_t { None, Quarter, Half, ThreeQuarters };
std::string_view rotation_text(Rotation r);  // "None", "Quarter", "Half", "ThreeQuarters"
Rotation rotation_from_dxgi(uint32_t dxgi_rotation);

struct DesktopDuplication {
  // The move and dirty rectangles of the last frame, kept to be reused.
  std::vector<platform::MoveRect> moves;
  std::vector<Rect> dirty;
  platform::SteadyTime made_at;
  std::unique_ptr<platform::CaptureDevice> device;  // on the monitor's adapter, with its context
  std::unique_ptr<platform::Duplication> output_duplication;
  std::unique_ptr<platform::Texture> copy_texture;  // the last desktop picture, of the mode size
  MonitorId monitor = 0;
  Rect output_rect;                          // the output's desktop coordinates
  std::optional<SizedTexture> area_staging;  // the size of the last area copied
  uint32_t mode_width = 0;
  uint32_t mode_height = 0;
  std::unique_ptr<platform::Texture> full_staging;  // of the mode size, for rotated outputs only
  uint32_t repaint_requests = 0;                    // asked of the window before the first picture
  std::vector<uint8_t> spare_pixels;  // a picture's bytes given back, for the next copy to reuse
  bool got_first_picture = false;
  bool first_after_repaints_logged = false;
  Rotation rotation = Rotation::None;
};

// Duplicates the output that shows `monitor`. Errors: "no DXGI output for monitor 0x…", the
// system error of walking the adapters, "D3D11CreateDevice", "no device", "DuplicateOutput",
// "CreateTexture2D", "no texture". Logs INFO "duplicating output Rect { … } (WxH, turned …)".
CaptureResult<DesktopDuplication> make_desktop_duplication(MonitorId monitor);

// Waits up to `wait` for the next desktop frame and tells whether the desktop changed inside
// `area` (desktop coordinates): false on a time-out or a frame of the pointer alone; true for
// the first picture, on a rotated output, when the frame's rectangles cannot be read, and when
// a move or dirty rectangle overlaps the area. The frame is released before it answers. The
// system error otherwise (DXGI_ERROR_ACCESS_LOST among them, for the caller to recognise).
platform::Outcome<bool> acquire_duplication_frame(DesktopDuplication& duplication,
                                                  std::chrono::nanoseconds wait,
                                                  const Rect& area);

// The window's own frame to paste: its texture and the window's rectangle.
struct OwnFrame {
  const platform::Texture* texture = nullptr;
  Rect window;
};

// The area (desktop coordinates) of the last desktop picture as packed BGRA, upright, with the
// window's own frame pasted where the window lies except in the `desktop_wins` rectangles, and
// opaque black outside the output. Errors: "CreateTexture2D", "no texture", "Map".
CaptureResult<CapturedFrame> copy_captured_texture(DesktopDuplication& duplication,
                                                   const Rect& area,
                                                   std::optional<OwnFrame> own_frame,
                                                   std::span<const Rect> desktop_wins);

}  // namespace kestrovan::media
