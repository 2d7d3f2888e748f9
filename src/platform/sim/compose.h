// The pixels of the simulated desktop: what each window paints in its visible frame, and the
// composition of the Default desktop. One composer serves `kestrovan-sim show`, the duplication
// of monitors and the screen copy, so the same state at the same machine time gives the same
// pixels in every process.
//
// Window content (windows.json "content"):
//   pattern  a caption band (framed windows), eight bars in the window's own hue scrolling 4 px
//            to the right per content frame, and the frame barcode at the top-left;
//   still    the pattern as at content frame 0, never moving;
//   solid    {"kind":"solid","rgb":"RRGGBB"};
//   image    {"kind":"image","png":PATH}, drawn from the frame's top-left, blank beyond it;
//   blank    white;
//   paints_after: n   blank until the window's n-th repaint request.
// A window without content paints nothing. Content frame = floor(time since the window opened x
// fps).
//
// The frame barcode: 40 cells of 16 x 16 px in a row, white = 1, black = 0: the content frame's
// 32 bits, most significant first, then 8 check bits (the sum of its four bytes mod 256), so a
// frame number can be read back after lossy coding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "platform/image.h"
#include "platform/rect.h"
#include "platform/sim/desktop_state.h"

namespace kestrovan::platform::sim {

// The wallpaper, one uniform dark grey.
inline constexpr uint8_t kWallpaperGrey = 0x30;
inline constexpr uint32_t kBarcodeCells = 40;
inline constexpr uint32_t kBarcodeCell = 16;
// The largest picture composed, on either side.
inline constexpr int64_t kMaxComposeSide = 16384;

uint32_t content_frame(const SimWindow& window, int64_t now_ms);

// The window's own pixels: its visible frame as its content paints it (opaque BGRA).
Image window_pixels(const SimWindow& window, int64_t now_ms, const std::filesystem::path& root);
// The same painted into the top-left of `out`, as much of it as fits.
void paint_window_into(Image& out,
                       const SimWindow& window,
                       int64_t now_ms,
                       const std::filesystem::path& root);

// The Default desktop over `area` (virtual-screen pixels): the wallpaper, then from the bottom
// of the z-order up every top-level window that is drawn (visible, not minimised, not cloaked,
// not fully transparent) and not excluded from capture; a layered window's constant alpha blends
// it with what lies below. The pointer is not painted. Opaque BGRA, rows of width x 4 bytes.
// `area` must not be empty and at most kMaxComposeSide on either side.
Image compose_desktop(const DesktopState& state,
                      const Rect& area,
                      int64_t now_ms,
                      const std::filesystem::path& root);
// The same into `out`, whose size must be the area's (its rows may be longer than width x 4).
void compose_desktop_into(Image& out,
                          const DesktopState& state,
                          const Rect& area,
                          int64_t now_ms,
                          const std::filesystem::path& root);

// A picture fixed at one instant and painted only where it is read, so that a reader of a part
// pays for that part alone. Painting a part gives the same pixels as painting the whole and
// cutting the part out of it.
class DeferredPicture {
 public:
  virtual ~DeferredPicture() = default;
  // Paints the picture's pixels from (x, y), width x height of them, into rows of `out` that lie
  // `pitch` bytes apart.
  virtual void paint(uint8_t* out,
                     size_t pitch,
                     int64_t x,
                     int64_t y,
                     int64_t width,
                     int64_t height) const = 0;
};

// The Default desktop as compose_desktop_into paints it, with the picture's (0, 0) at the
// virtual-screen pixel (origin_x, origin_y). What decides the pixels (the windows, their content
// frames, their pictures' files) is taken when it is made.
class DesktopPicture final : public DeferredPicture {
 public:
  DesktopPicture(const DesktopState& state,
                 int64_t origin_x,
                 int64_t origin_y,
                 int64_t now_ms,
                 const std::filesystem::path& root);
  ~DesktopPicture() override;
  void paint(uint8_t* out,
             size_t pitch,
             int64_t x,
             int64_t y,
             int64_t width,
             int64_t height) const override;

 private:
  struct Layers;
  std::shared_ptr<const Layers> layers_;
  int64_t origin_x_ = 0, origin_y_ = 0;
};

// A window's own pixels as paint_window_into paints them, from the top-left of its visible
// frame; transparent black beyond the frame.
class WindowPicture final : public DeferredPicture {
 public:
  WindowPicture(const SimWindow& window, int64_t now_ms, const std::filesystem::path& root);
  ~WindowPicture() override;
  void paint(uint8_t* out,
             size_t pitch,
             int64_t x,
             int64_t y,
             int64_t width,
             int64_t height) const override;

 private:
  struct Own;
  std::shared_ptr<Own> own_;
};

// The secure desktop (Winlogon) at one instant: its frame (kSecureFps a second of machine time),
// the dots of its field (session.json "secure_field"), and the one colour session.json
// "secure_uniform" ("RRGGBB") may paint all of it with.
inline constexpr int64_t kSecureFps = 30;
struct SecureLook {
  uint32_t frame = 0;
  uint32_t dots = 0;
  std::optional<uint32_t> uniform_rgb;
  bool operator==(const SecureLook&) const = default;
};
SecureLook secure_look(const nlohmann::json& session, int64_t now_ms);
// The first machine millisecond of secure frame `n`.
int64_t secure_frame_start_ms(uint32_t n);
// The secure desktop over `area` (virtual-screen pixels) into `out`, whose size is the area's:
// dark blue, a bright bar 16 px wide moving 8 px to the right per frame across the lower third
// of the primary monitor `primary`, the frame's barcode at the primary monitor's top-left, and
// the field, a light box in the middle of the primary monitor with one dark dot per character.
// Opaque BGRA.
void compose_secure_into(Image& out, const Rect& area, const Rect& primary, const SecureLook& look);

// Draws the barcode of `number` with its top-left cell at (x, y), clipped to the image.
void draw_frame_barcode(Image& image, int64_t x, int64_t y, uint32_t number);

// Reads a barcode whose top-left cell is at (x, y); none when the cells do not lie inside the
// picture or the check bits do not match.
std::optional<uint32_t> read_frame_number(const Image& bgra, uint32_t x = 0, uint32_t y = 0);
// The same from the luma plane of an I420 picture.
std::optional<uint32_t> read_frame_number(std::span<const uint8_t> luma,
                                          uint32_t stride,
                                          uint32_t width,
                                          uint32_t height,
                                          uint32_t x = 0,
                                          uint32_t y = 0);

}  // namespace kestrovan::platform::sim
