// The capture family on the simulated machine: the adapters and outputs of desktop/monitors.json
// (one output per monitor, in the order of its "adapter" and "output"), devices whose textures
// hold CPU pictures, the duplication of one monitor from the one composer (sim_duplication.h)
// and window captures of a window's own pixels (sim_window_capture.h).
//
// Fault points, each matched by its call's facts:
//   capture.device        D3D11CreateDevice fails                     {"adapter"}
//   capture.texture       CreateTexture2D fails                       {"width", "height"}
//   capture.duplicate     DuplicateOutput fails                       {"monitor"}
//   capture.acquire       AcquireNextFrame fails or is late           {"monitor"}
//   capture.move          GetFrameMoveRects fails                     {"monitor"}
//   capture.dirty         GetFrameDirtyRects fails                    {"monitor"}
//   capture.release       ReleaseFrame fails                          {"monitor"}
//   capture.mode_change   the next frames come at "size":[w,h]         {"monitor"}
//   capture.window_create CreateForWindow fails or is late            {"window"}
//   capture.window_size   frames report the content size "size":[w,h] {"window"}
//   capture.border        the capture border cannot be switched off   {"window"}
//   capture.monitor_info  GetMonitorInfoW fails ("error"), or answers "size":[w,h] or
//                         "primary":false for the primary monitor
//   capture.screen_dc     GetDC answers no DC; capture.memory_dc: CreateCompatibleDC neither
//   capture.create_dib    CreateDIBSection fails ("error", 8 by default; 0 for no code), or
//                         with "no_pixels" gives a bitmap without a pixel pointer
//   capture.select        SelectObject fails; capture.bitblt: BitBlt fails (6 by default)
//   capture.flush         GdiFlush fails ("error", 0 by default: no code)
// The screen copy paints the calling thread's desktop: Default as composed, Winlogon as the
// secure desktop (compose.h), any other black.
// A fault without "error" fails with E_FAIL where failing is its point; "delay_ms" and "hang_ms"
// make the call late on the platform clock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/capture.h"
#include "platform/image.h"
#include "platform/sim/compose.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/faults.h"

namespace kestrovan::platform::sim {

// Which desktop the calling thread is on, and which desktop has the input.
struct InputDesktops {
  std::string thread = "Default";
  std::string input = "Default";
};
using InputDesktopProbe = std::function<InputDesktops()>;

// The input desktop as the machine's session.json names it ("input_desktop"; Default when it
// names none), read again at each call.
std::string machine_input_desktop(const std::filesystem::path& root);
// The machine's input desktop at each call, with the calling thread on `thread_desktop`: a tool
// that puts its thread on the input desktop names the one it found when it began.
InputDesktopProbe machine_desktops(const std::filesystem::path& root,
                                   std::string thread_desktop = "Default");
// The machine's input desktop and the calling thread's own desktop (sim_sessions.h), at each
// call: what a program's capture goes by.
InputDesktopProbe thread_desktops(const std::filesystem::path& root);

// The bitmaps of screen copies alive in this process, and those released with pixels left in
// them (a copy's user wipes them before it lets go).
struct ScreenBitmapCounts {
  int64_t live = 0;
  int64_t released_unwiped = 0;
};
ScreenBitmapCounts screen_bitmap_counts();

// A texture's picture. Rows are padded past width x 4, as a driver lays them out.
//
// A texture may hold a deferred picture instead of pixels (a duplicated desktop, a window's
// frame): copying all of it to another texture hands the picture on, copying a part paints that
// part straight into the destination, and its pixels are painted only when they are read
// (image(), a map). What a reader sees is the same either way.
class SimTexture final : public Texture {
 public:
  explicit SimTexture(const TextureDesc& desc);
  TextureDesc desc() const override { return desc_; }
  // The pixels, painted first when a deferred picture is held.
  Image& image();
  const Image& image() const;
  // From now on the texture shows `picture`, its pixel (x, y) being the picture's
  // (x + from_x, y + from_y).
  void show(std::shared_ptr<const DeferredPicture> picture, int64_t from_x = 0, int64_t from_y = 0);
  // From now on the texture shows what `source` does from its pixel (x, y) on.
  void share(const SimTexture& source, uint32_t x, uint32_t y);
  // Writes the texture's pixels (x, y .. x + width, y + height), inside it, into `out`.
  void read(uint8_t* out, size_t pitch, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
      const;
  bool deferred() const { return picture_ != nullptr; }
  bool mapped = false;

 private:
  void settle() const;

  TextureDesc desc_;
  // One thread uses a texture at a time; reading settles the deferred picture into the pixels.
  mutable Image image_;  // its bytes come at the first need
  mutable std::shared_ptr<const DeferredPicture> picture_;
  int64_t from_x_ = 0, from_y_ = 0;
};

// The row length a texture of `width` pixels gets: past width x 4, in whole 256-byte steps.
uint32_t padded_pitch(uint32_t width);

// What every part of the family shares: the machine's files and the input-desktop probe.
struct SimCaptureContext {
  std::filesystem::path root;
  std::shared_ptr<DesktopStore> store;
  InputDesktopProbe desktops;

  // The fault at `point` for this call, having slept its "delay_ms" or "hang_ms".
  std::optional<SimFault> fault(std::string_view point, const FaultFacts& facts) const;
};

class SimCapture final : public Capture {
 public:
  // Without a probe, thread_desktops(root).
  explicit SimCapture(std::filesystem::path root, InputDesktopProbe desktops = {});

  Outcome<AdapterInfo> adapter(uint32_t index) override;
  Outcome<OutputInfo> output(uint32_t adapter, uint32_t index) override;
  Outcome<std::unique_ptr<CaptureDevice>> open_device(std::optional<uint32_t> adapter) override;
  bool window_capture_supported() override { return true; }
  Outcome<Monitor> primary_monitor_info() override;
  std::unique_ptr<ScreenCopy> copy_screen() override;
  Outcome<std::unique_ptr<CaptureItem>> create_capture_item(WindowId window) override;

 private:
  std::shared_ptr<const SimCaptureContext> context_;
};

// The output `index` of `adapter` in `layout`, or none.
const SimMonitor* output_monitor(const MonitorLayout& layout, uint32_t adapter, uint32_t index);
// The DXGI rotation of a monitor turned `quarter_turns` clockwise.
uint32_t dxgi_rotation(uint8_t quarter_turns);

}  // namespace kestrovan::platform::sim
