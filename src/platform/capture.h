// The capture family: the display adapters and their outputs, Direct3D 11 devices with their BGRA
// textures, the duplication of one output's desktop (DXGI desktop duplication) and the capture of
// one window by itself (Windows.Graphics.Capture). Thread-safe at the family level; a device,
// a duplication and a window capture session are each used by one thread at a time.
//
// Textures are opaque: a program copies between them (whole, or a region, with Direct3D's rules)
// and reads a staging texture's rows only through map(). On this build their pictures live in CPU
// memory; the rules are the same.
//
// Fallible calls answer the HRESULT the program's texts classify (rule 3): DXGI_ERROR_NOT_FOUND
// past the end of a list, E_ACCESSDENIED when the calling thread's desktop does not receive input,
// DXGI_ERROR_WAIT_TIMEOUT when no frame came in time and DXGI_ERROR_ACCESS_LOST when a
// duplication must be made again.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/outcome.h"
#include "platform/rect.h"

namespace kestrovan::platform {

namespace win {
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003);
inline constexpr int32_t kDxgiInvalidCall = static_cast<int32_t>(0x887A0001);
inline constexpr int32_t kDxgiNotFound = static_cast<int32_t>(0x887A0002);
inline constexpr int32_t kDxgiAccessLost = static_cast<int32_t>(0x887A0026);
inline constexpr int32_t kDxgiWaitTimeout = static_cast<int32_t>(0x887A0027);
// DXGI_MODE_ROTATION.
inline constexpr uint32_t kDxgiRotationUnspecified = 0;
inline constexpr uint32_t kDxgiRotationIdentity = 1;
inline constexpr uint32_t kDxgiRotation90 = 2;
inline constexpr uint32_t kDxgiRotation180 = 3;
inline constexpr uint32_t kDxgiRotation270 = 4;
}  // namespace win

// One display adapter (DXGI_ADAPTER_DESC1).
struct AdapterInfo {
  uint32_t index = 0;
  uint32_t vendor = 0;
  uint32_t device = 0;
  std::string description;
  bool software = false;  // DXGI_ADAPTER_FLAG_SOFTWARE
};

// One output of an adapter (DXGI_OUTPUT_DESC).
struct OutputInfo {
  MonitorId monitor = 0;
  Rect rect;  // the output's desktop coordinates
  uint32_t rotation = win::kDxgiRotationIdentity;
};

struct Adapter {
  AdapterInfo info;
  std::vector<OutputInfo> outputs;
};

// Texture usage and CPU access (D3D11_USAGE_DEFAULT / D3D11_USAGE_STAGING with CPU read).
enum class TextureUsage : uint8_t { Default, Staging };

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  TextureUsage usage = TextureUsage::Default;
  bool cpu_read = false;
};

// A two-dimensional B8G8R8A8_UNORM texture with one mip level, owned by its device.
class Texture {
 public:
  virtual ~Texture() = default;
  virtual TextureDesc desc() const = 0;
};

// A region of a source texture, right and bottom exclusive (D3D11_BOX with front 0, back 1).
struct Box {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// The rows of a mapped staging texture: `height` rows, each `row_pitch` bytes apart.
struct MappedRows {
  const uint8_t* data = nullptr;
  uint32_t row_pitch = 0;
};

// DXGI_OUTDUPL_MOVE_RECT: the pixels at `source` moved to `destination`.
struct MoveRect {
  int32_t source_x = 0;
  int32_t source_y = 0;
  Rect destination;
  bool operator==(const MoveRect&) const = default;
};

// One acquired desktop frame (DXGI_OUTDUPL_FRAME_INFO and its resource).
struct DuplicatedFrame {
  // QueryPerformanceCounter units (100 ns here) of the last picture; 0 when only the pointer moved.
  int64_t last_present_time = 0;
  bool pointer_updated = false;
  uint32_t total_metadata_size = 0;  // bytes of move and dirty rectangles
  // The desktop picture, in the output's own unturned orientation; none when nothing new came.
  std::shared_ptr<Texture> resource;
};

// The mode of a duplicated output (DXGI_OUTDUPL_DESC): the size of its pictures.
struct DuplicationMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rotation = win::kDxgiRotationIdentity;
};

// The duplication of one output (IDXGIOutputDuplication). One frame is held at a time: acquire,
// read its rectangles, release.
class Duplication {
 public:
  virtual ~Duplication() = default;
  virtual DuplicationMode mode() = 0;
  // The first call answers at once; later ones when the picture or the pointer changes, else
  // DXGI_ERROR_WAIT_TIMEOUT after `timeout`. DXGI_ERROR_ACCESS_LOST for good once the input
  // desktop left the opener's or the output's mode or rotation changed.
  virtual Outcome<DuplicatedFrame> acquire_next_frame(std::chrono::milliseconds timeout) = 0;
  // The held frame's rectangles, in the output's desktop coordinates moved to its origin.
  virtual Outcome<std::vector<MoveRect>> frame_move_rects() = 0;
  virtual Outcome<std::vector<Rect>> frame_dirty_rects() = 0;
  virtual Outcome<void> release_frame() = 0;
};

// The capture item of one window (GraphicsCaptureItem).
class CaptureItem {
 public:
  virtual ~CaptureItem() = default;
  virtual WindowId window() const = 0;
  // The item's size when it was made (SizeInt32).
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
};

// One frame of a window capture (Direct3D11CaptureFrame); dropping it gives its buffer back.
class WindowFrame {
 public:
  virtual ~WindowFrame() = default;
  // ContentSize: the window's size when the frame was taken; may differ from the surface's.
  virtual int32_t content_width() const = 0;
  virtual int32_t content_height() const = 0;
  // The frame's surface, a texture of the pool's buffer size; its top-left holds the window.
  virtual Outcome<std::shared_ptr<Texture>> surface() = 0;
};

struct WindowCaptureOptions {
  bool cursor = false;  // IsCursorCaptureEnabled
  bool border = false;  // IsBorderRequired
};

// A started capture of one window with its free-threaded frame pool of two buffers: the window's
// own pixels whatever covers it, on whatever monitor. Frames queue while nobody takes them; when
// both buffers are full the oldest queued frame gives way, so the newest always waits.
class WindowCaptureSession {
 public:
  virtual ~WindowCaptureSession() = default;
  // Set when the capture border could not be switched off (the capture runs with it).
  virtual std::optional<SysError> border_refused() const = 0;
  // TryGetNextFrame: the oldest queued frame, or none.
  virtual std::unique_ptr<WindowFrame> try_next_frame() = 0;
  // Recreate: the buffers of later frames have this size.
  virtual Outcome<void> recreate(int32_t width, int32_t height) = 0;
  // Close of the frame pool and of the session.
  virtual Outcome<void> close_pool() = 0;
  virtual Outcome<void> close_session() = 0;
};

// A Direct3D 11 device with its immediate context, made on one adapter.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual Outcome<std::unique_ptr<Texture>> create_texture(const TextureDesc& desc) = 0;
  // CopyResource: both textures must have the same size.
  virtual void copy_resource(Texture& destination, const Texture& source) = 0;
  // CopySubresourceRegion: the part of `box` inside the source, placed at (x, y) and cut to the
  // destination. An empty box or one that starts outside the source copies nothing.
  virtual void copy_region(Texture& destination,
                           uint32_t x,
                           uint32_t y,
                           const Texture& source,
                           const Box& box) = 0;
  // Map for reading; only a staging texture with CPU read access can be mapped.
  virtual Outcome<MappedRows> map(Texture& texture) = 0;
  virtual void unmap(Texture& texture) = 0;
  // A mapped read of the top-left `width` x `height` pixels of a staging texture into `out`, rows
  // of width x 4 bytes one after the other: map, copy the rows, unmap. The errors of map().
  virtual Outcome<void> read_rows(Texture& texture, uint32_t width, uint32_t height, uint8_t* out) {
    auto rows = map(texture);
    if (!rows)
      return Err{rows.error()};
    const size_t line = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(out + y * line, rows->data + size_t{y} * rows->row_pitch, line);
    unmap(texture);
    return {};
  }
  // DuplicateOutput of output `output` of the device's adapter.
  virtual Outcome<std::unique_ptr<Duplication>> duplicate_output(uint32_t output) = 0;
  // Starts a window capture on this device.
  virtual Outcome<std::unique_ptr<WindowCaptureSession>> start_window_capture(
      const CaptureItem& item,
      WindowCaptureOptions options) = 0;
};

// The GDI objects of one copy of the screen: the screen's device context (GetDC for the whole
// screen), a memory device context compatible with it, and the 32-bit top-down device-independent
// bitmap selected into it. The destructor releases them in the system's order (the displaced
// object selected back, the bitmap and the memory DC deleted, the screen DC released); it does
// not wipe the bitmap's pixels, which are the caller's to wipe first. Used by one thread.
class ScreenCopy {
 public:
  virtual ~ScreenCopy() = default;
  // Whether GetDC and CreateCompatibleDC answered a device context.
  virtual bool has_screen_dc() const = 0;
  virtual bool has_memory_dc() const = 0;
  // CreateDIBSection of width x height pixels, 32 bits, rows from the top down: the pixel bytes
  // (width x height x 4), or null when the system gave a bitmap but no pixel pointer. A failure
  // carries the thread's last error (code 0 when the system set none).
  virtual Outcome<uint8_t*> create_dib(int32_t width, int32_t height) = 0;
  // SelectObject of the bitmap into the memory DC: false when it failed.
  virtual bool select_dib() = 0;
  // BitBlt of the screen's (0, 0, width, height) into the bitmap with SRCCOPY | CAPTUREBLT.
  virtual Outcome<void> blit(int32_t width, int32_t height) = 0;
  // GdiFlush: a failure's code is 0 when the system set no last error.
  virtual Outcome<void> flush() = 0;
};

class Capture {
 public:
  virtual ~Capture() = default;
  // MonitorFromPoint((0, 0), MONITOR_DEFAULTTOPRIMARY), then GetMonitorInfoW: the monitor's
  // rectangle and primary flag.
  virtual Outcome<Monitor> primary_monitor_info() {
    return sys_error(win::kEFail, "GetMonitorInfoW is not available");
  }
  // The GDI objects of a copy of the calling thread's desktop; what the system failed to make
  // is missing from it (has_screen_dc, has_memory_dc).
  virtual std::unique_ptr<ScreenCopy> copy_screen() { return nullptr; }
  // EnumAdapters1 and EnumOutputs: DXGI_ERROR_NOT_FOUND past the end, other codes on failure.
  virtual Outcome<AdapterInfo> adapter(uint32_t index) = 0;
  virtual Outcome<OutputInfo> output(uint32_t adapter, uint32_t index) = 0;
  // D3D11CreateDevice on that adapter (none: the default adapter).
  virtual Outcome<std::unique_ptr<CaptureDevice>> open_device(std::optional<uint32_t> adapter) = 0;
  // GraphicsCaptureSession.IsSupported.
  virtual bool window_capture_supported() = 0;
  // CreateForWindow; may take its time (it runs on a thread of its own).
  virtual Outcome<std::unique_ptr<CaptureItem>> create_capture_item(WindowId window) = 0;

  // Every adapter with its outputs, in enumeration order; the first failure other than the end
  // of a list.
  Outcome<std::vector<Adapter>> adapters() {
    std::vector<Adapter> out;
    for (uint32_t i = 0;; ++i) {
      auto info = adapter(i);
      if (!info) {
        if (info.error().code == win::kDxgiNotFound)
          return out;
        return Err{info.error()};
      }
      Adapter a{*info, {}};
      for (uint32_t j = 0;; ++j) {
        auto o = output(i, j);
        if (!o) {
          if (o.error().code == win::kDxgiNotFound)
            break;
          return Err{o.error()};
        }
        a.outputs.push_back(*o);
      }
      out.push_back(std::move(a));
    }
  }
};

}  // namespace kestrovan::platform
