#include "media/desktop_duplication.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "media/geometry.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

using platform::Box;
using platform::TextureUsage;

// Overlaps by at least one pixel both ways.
bool overlaps(const Rect& a, const Rect& b) {
  return !intersection(a, b).empty();
}

// Copies `region` (in the source's coordinates) of `source` to (x, y) of `destination`, as the
// device copies regions; a region that starts left of or above the source is left out.
void copy_part(platform::CaptureDevice& device,
               platform::Texture& destination,
               int64_t x,
               int64_t y,
               const platform::Texture& source,
               int64_t left,
               int64_t top,
               int64_t right,
               int64_t bottom) {
  if (left < 0 || top < 0 || x < 0 || y < 0)
    return;
  device.copy_region(destination, static_cast<uint32_t>(x), static_cast<uint32_t>(y), source,
                     Box{static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                         static_cast<uint32_t>(std::max<int64_t>(right, left)),
                         static_cast<uint32_t>(std::max<int64_t>(bottom, top))});
}

// Maps a staging texture and copies `height` rows of `width` x 4 bytes into `out` at `out_row`.
CaptureResult<void> read_rows(platform::CaptureDevice& device,
                              platform::Texture& staging,
                              uint32_t width,
                              uint32_t height,
                              std::vector<uint8_t>& out) {
  auto rows = device.map(staging);
  if (!rows)
    return Err{capture_error("Map", rows.error())};
  const size_t line = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&out[y * line], rows->data + size_t{y} * rows->row_pitch, line);
  device.unmap(staging);
  return {};
}

// The part of the area that pasting the window's own frame at `pasted` writes (none when the
// paste is left out), as copy_part and the device clip it.
Rect pasted_part(const Rect& pasted, const std::optional<OwnFrame>& own, int64_t L, int64_t T) {
  if (pasted.empty() || !own || !own->texture)
    return {};
  const Rect& w = own->window;
  if (pasted.left < w.left || pasted.top < w.top || pasted.left < L || pasted.top < T)
    return {};
  const platform::TextureDesc size = own->texture->desc();
  const int64_t right = std::min<int64_t>(pasted.right, int64_t{w.left} + size.width);
  const int64_t bottom = std::min<int64_t>(pasted.bottom, int64_t{w.top} + size.height);
  if (right <= pasted.left || bottom <= pasted.top)
    return {};
  return {pasted.left, pasted.top, static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
}

// `area` less `hole` (inside it or empty), as up to four bands.
std::vector<Rect> outside(const Rect& area, const Rect& hole) {
  if (hole.empty())
    return {area};
  std::vector<Rect> bands;
  auto add = [&](Rect r) {
    if (!r.empty())
      bands.push_back(r);
  };
  add({area.left, area.top, area.right, hole.top});
  add({area.left, hole.bottom, area.right, area.bottom});
  add({area.left, hole.top, hole.left, hole.bottom});
  add({hole.right, hole.top, area.right, hole.bottom});
  return bands;
}

// The staging texture's `height` rows of `width` x 4 bytes as the packed `out`, whose bytes are
// reused when it has the size already.
CaptureResult<void> take_rows(platform::CaptureDevice& device,
                              platform::Texture& staging,
                              uint32_t width,
                              uint32_t height,
                              std::vector<uint8_t>& out) {
  out.resize(size_t{width} * 4 * height);
  if (auto read = device.read_rows(staging, width, height, out.data()); !read)
    return Err{capture_error("Map", read.error())};
  return {};
}

}  // namespace

std::string_view rotation_text(Rotation r) {
  switch (r) {
    case Rotation::None:
      return "None";
    case Rotation::Quarter:
      return "Quarter";
    case Rotation::Half:
      return "Half";
    case Rotation::ThreeQuarters:
      return "ThreeQuarters";
  }
  return "None";
}

Rotation rotation_from_dxgi(uint32_t dxgi_rotation) {
  switch (dxgi_rotation) {
    case platform::win::kDxgiRotation90:
      return Rotation::Quarter;
    case platform::win::kDxgiRotation180:
      return Rotation::Half;
    case platform::win::kDxgiRotation270:
      return Rotation::ThreeQuarters;
    default:
      return Rotation::None;
  }
}

CaptureResult<DesktopDuplication> make_desktop_duplication(MonitorId monitor) {
  auto& capture = platform::capture();
  // The first output, adapter by adapter, that shows the monitor.
  struct Found {
    uint32_t adapter = 0, output = 0;
    Rect rect;
  };
  std::optional<Found> found;
  for (uint32_t a = 0; !found; ++a) {
    if (auto adapter = capture.adapter(a); !adapter) {
      if (adapter.error().code == platform::win::kDxgiNotFound)
        return Err{Error::format("no DXGI output for monitor 0x{:x}", monitor)};
      return Err{capture_error("EnumAdapters1", adapter.error())};
    }
    for (uint32_t o = 0; !found; ++o) {
      auto output = capture.output(a, o);
      if (!output) {
        if (output.error().code == platform::win::kDxgiNotFound)
          break;
        return Err{capture_error("EnumOutputs", output.error())};
      }
      if (output->monitor == monitor)
        found = Found{a, o, output->rect};
    }
  }
  DesktopDuplication d;
  d.monitor = monitor;
  d.output_rect = found->rect;
  auto device = capture.open_device(found->adapter);
  if (!device)
    return Err{capture_error("D3D11CreateDevice", device.error())};
  if (!*device)
    return Err{Error("no device")};
  d.device = std::move(*device);
  auto duplication = d.device->duplicate_output(found->output);
  if (!duplication)
    return Err{capture_error("DuplicateOutput", duplication.error())};
  d.output_duplication = std::move(*duplication);
  const platform::DuplicationMode mode = d.output_duplication->mode();
  d.mode_width = mode.width;
  d.mode_height = mode.height;
  d.rotation = rotation_from_dxgi(mode.rotation);
  auto copy =
      create_texture_2d(*d.device, d.mode_width, d.mode_height, TextureUsage::Default, false);
  if (!copy)
    return Err{copy.error()};
  d.copy_texture = std::move(*copy);
  KLOG_INFO(kCaptureTarget, fmt::format("duplicating output {} ({}x{}, turned {})", d.output_rect,
                                        d.mode_width, d.mode_height, rotation_text(d.rotation)));
  d.made_at = platform::clock().steady_now();
  return d;
}

platform::Outcome<bool> acquire_duplication_frame(DesktopDuplication& d,
                                                  std::chrono::nanoseconds wait,
                                                  const Rect& area) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const int64_t ms =
      std::max<int64_t>(whole.count(), 0) * 1000 + (wait - whole).count() / 1'000'000;
  auto frame = d.output_duplication->acquire_next_frame(
      std::chrono::milliseconds(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max())));
  if (!frame) {
    if (frame.error().code == platform::win::kDxgiWaitTimeout)
      return false;
    return Err{frame.error()};
  }
  bool changed = false;
  if (frame->last_present_time != 0 && frame->resource) {
    const platform::TextureDesc size = frame->resource->desc();
    if (size.width != d.mode_width || size.height != d.mode_height) {
      KLOG_INFO(kCaptureTarget,
                fmt::format("the duplicated picture is {}x{}, not {}x{}: following it", size.width,
                            size.height, d.mode_width, d.mode_height));
      auto copy =
          create_texture_2d(*d.device, size.width, size.height, TextureUsage::Default, false);
      if (!copy) {
        KLOG_WARN(kCaptureTarget,
                  fmt::format("cannot follow the duplicated picture: {}", copy.error().joined()));
        // The frame goes back all the same, so that the next acquisition is not refused.
        (void)d.output_duplication->release_frame();
        return platform::sys_error(platform::win::kEFail, "Unspecified error");
      }
      d.copy_texture = std::move(*copy);
      d.mode_width = size.width;
      d.mode_height = size.height;
      d.full_staging.reset();
    }
    d.device->copy_resource(*d.copy_texture, *frame->resource);
    if (!d.got_first_picture || d.rotation != Rotation::None) {
      changed = true;
    } else if (frame->total_metadata_size != 0) {
      const Rect local{area.left - d.output_rect.left, area.top - d.output_rect.top,
                       area.right - d.output_rect.left, area.bottom - d.output_rect.top};
      if (auto moves = d.output_duplication->frame_move_rects(); !moves) {
        changed = true;
      } else {
        d.moves = std::move(*moves);
        for (const auto& m : d.moves) {
          const Rect& to = m.destination;
          const Rect from{m.source_x, m.source_y, static_cast<int32_t>(m.source_x + to.width()),
                          static_cast<int32_t>(m.source_y + to.height())};
          changed = changed || overlaps(to, local) || overlaps(from, local);
        }
        if (!changed) {
          if (auto dirty = d.output_duplication->frame_dirty_rects(); !dirty) {
            changed = true;
          } else {
            d.dirty = std::move(*dirty);
            changed = std::any_of(d.dirty.begin(), d.dirty.end(),
                                  [&](const Rect& r) { return overlaps(r, local); });
          }
        }
      }
    }
    d.got_first_picture = true;
  }
  if (auto released = d.output_duplication->release_frame(); !released)
    return Err{released.error()};
  return changed;
}

CaptureResult<CapturedFrame> copy_captured_texture(DesktopDuplication& d,
                                                   const Rect& area,
                                                   std::optional<OwnFrame> own,
                                                   std::span<const Rect> desktop_wins) {
  const int64_t L = area.left, T = area.top;
  const auto W = static_cast<uint32_t>(std::max<int64_t>(area.width(), 0));
  const auto H = static_cast<uint32_t>(std::max<int64_t>(area.height(), 0));
  const int64_t OL = d.output_rect.left, OT = d.output_rect.top;
  platform::CaptureDevice& device = *d.device;
  if (!d.area_staging || d.area_staging->width != W || d.area_staging->height != H) {
    auto staging = create_texture_2d(device, W, H, TextureUsage::Staging, true);
    if (!staging)
      return Err{staging.error()};
    d.area_staging = SizedTexture{std::move(*staging), W, H};
  }
  platform::Texture& staging = *d.area_staging->texture;
  // The part of the area the window covers, pasted from its own frame.
  const Rect pasted = own && own->texture ? intersection(area, own->window) : Rect{};
  auto paste_own_frame = [&] {
    if (pasted.empty())
      return;
    const Rect& w = own->window;
    copy_part(device, staging, pasted.left - L, pasted.top - T, *own->texture,
              int64_t{pasted.left} - w.left, int64_t{pasted.top} - w.top,
              int64_t{pasted.right} - w.left, int64_t{pasted.bottom} - w.top);
  };
  CapturedFrame out;
  out.width = W;
  out.height = H;

  if (d.rotation == Rotation::None) {
    // The desktop's picture goes where the window's own frame does not: the part the paste
    // writes over is not copied first.
    const Rect covered = pasted_part(pasted, own, L, T);
    if (L - OL >= 0 && T - OT >= 0) {
      for (const Rect& band : outside(area, covered)) {
        copy_part(device, staging, band.left - L, band.top - T, *d.copy_texture, band.left - OL,
                  band.top - OT, band.right - OL, band.bottom - OT);
      }
    }
    paste_own_frame();
    for (const Rect& r : desktop_wins) {
      const Rect part = intersection(r, area);
      if (part.empty())
        continue;
      copy_part(device, staging, part.left - L, part.top - T, *d.copy_texture, part.left - OL,
                part.top - OT, part.right - OL, part.bottom - OT);
    }
    // Every byte comes from the staging rows: the picture is not zero-filled first. The bytes of
    // a picture given back take them, so a frame costs no new buffer.
    out.pixels = std::exchange(d.spare_pixels, {});
    if (auto read = take_rows(device, staging, W, H, out.pixels); !read)
      return Err{read.error()};
    return out;
  }

  out.pixels.resize(size_t{W} * H * 4);

  if (!d.full_staging) {
    auto full = create_texture_2d(device, d.mode_width, d.mode_height, TextureUsage::Staging, true);
    if (!full)
      return Err{full.error()};
    d.full_staging = std::move(*full);
  }
  device.copy_resource(*d.full_staging, *d.copy_texture);
  if (own && own->texture) {
    paste_own_frame();
    if (auto read = read_rows(device, staging, W, H, out.pixels); !read)
      return Err{read.error()};
  }
  auto rows = device.map(*d.full_staging);
  if (!rows)
    return Err{capture_error("Map", rows.error())};
  // The duplicated picture keeps the output's own, unturned orientation.
  const int64_t w = d.mode_width, h = d.mode_height;
  const bool half = d.rotation == Rotation::Half;
  const int64_t desktop_w = half ? w : h, desktop_h = half ? h : w;
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      const int64_t sx = L + x, sy = T + y;
      uint8_t* px = &out.pixels[(size_t{y} * W + x) * 4];
      const bool keep_pasted =
          pasted.contains(static_cast<int32_t>(sx), static_cast<int32_t>(sy)) &&
          std::none_of(desktop_wins.begin(), desktop_wins.end(), [&](const Rect& r) {
            return r.contains(static_cast<int32_t>(sx), static_cast<int32_t>(sy));
          });
      if (keep_pasted)
        continue;
      const int64_t X = sx - OL, Y = sy - OT;
      if (X < 0 || Y < 0 || X >= desktop_w || Y >= desktop_h) {
        px[0] = px[1] = px[2] = 0;
        px[3] = 255;
        continue;
      }
      int64_t c = 0, r = 0;
      switch (d.rotation) {
        case Rotation::Quarter:
          c = Y, r = h - 1 - X;
          break;
        case Rotation::Half:
          c = w - 1 - X, r = h - 1 - Y;
          break;
        default:
          c = w - 1 - Y, r = X;
          break;
      }
      std::memcpy(px, rows->data + size_t(r) * rows->row_pitch + size_t(c) * 4, 4);
    }
  }
  device.unmap(*d.full_staging);
  return out;
}

}  // namespace kestrovan::media
