#include "platform/sim/compose.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/check.h"
#include "platform/sim/png.h"

namespace kestrovan::platform::sim {
namespace {

struct Bgr {
  uint8_t b = 0, g = 0, r = 0;
};

constexpr Bgr kWhite{255, 255, 255};
constexpr Bgr kBlack{0, 0, 0};
// The caption band of a framed window, in pixels (a 100 % caption with its top border).
constexpr int64_t kCaptionHeight = 31;
constexpr uint32_t kBars = 8;
// The bars move this far per content frame.
constexpr int64_t kScrollPerFrame = 4;

Bgr from_hsv(double hue, double saturation, double value) {
  const double c = value * saturation;
  const double h = std::fmod(hue, 360.0) / 60.0;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  double r = 0, g = 0, b = 0;
  if (h < 1)
    r = c, g = x;
  else if (h < 2)
    r = x, g = c;
  else if (h < 3)
    g = c, b = x;
  else if (h < 4)
    g = x, b = c;
  else if (h < 5)
    r = x, b = c;
  else
    r = c, b = x;
  const double m = value - c;
  auto byte = [&](double v) { return static_cast<uint8_t>(std::lround((v + m) * 255.0)); };
  return {byte(b), byte(g), byte(r)};
}

uint8_t check_bits(uint32_t number) {
  return static_cast<uint8_t>((number & 0xff) + ((number >> 8) & 0xff) + ((number >> 16) & 0xff) +
                              (number >> 24));
}

// The barcode's bit in cell `i`: the number's bits, most significant first, then the check bits.
bool barcode_bit(uint32_t number, uint32_t i) {
  if (i < 32)
    return (number >> (31 - i)) & 1;
  return (check_bits(number) >> (39 - i)) & 1;
}

// `count` opaque BGRA pixels of one colour.
void fill_pixels(uint8_t* out, int64_t count, Bgr c) {
  if (count <= 0)
    return;
  const uint32_t pixel = uint32_t{c.b} | uint32_t{c.g} << 8 | uint32_t{c.r} << 16 | 0xff000000u;
  std::memcpy(out, &pixel, 4);
  // The run doubles from what is painted already.
  for (int64_t done = 1; done < count;) {
    const int64_t n = std::min(done, count - done);
    std::memcpy(out + done * 4, out, static_cast<size_t>(n) * 4);
    done += n;
  }
}

// Decoded PNG content, read again when its file changes.
std::shared_ptr<const RgbaPicture> cached_png(const std::filesystem::path& path) {
  struct Entry {
    int64_t mtime_ns = 0;
    uint64_t size = 0;
    std::shared_ptr<const RgbaPicture> picture;
  };
  static std::mutex mutex;
  static std::map<std::string, Entry> cache;  // guarded by mutex
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return nullptr;
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::lock_guard lock(mutex);
  auto& entry = cache[path.string()];
  if (!entry.picture || entry.mtime_ns != mtime || entry.size != uint64_t(st.st_size)) {
    auto picture = read_png(path);
    entry = {mtime, static_cast<uint64_t>(st.st_size),
             picture ? std::make_shared<const RgbaPicture>(std::move(picture).value()) : nullptr};
    if (cache.size() > 32) {
      auto keep = entry;
      cache.clear();
      cache[path.string()] = keep;
      return keep.picture;
    }
  }
  return entry.picture;
}

// Paints one window's content, row by row, in the window's own coordinates (0, 0 at the
// top-left of its visible frame).
class Painter {
 public:
  Painter(const SimWindow& w, int64_t now_ms, const std::filesystem::path& root)
      : width_(std::max<int64_t>(1, w.frame.width())) {
    const SimContent& content = *w.content;
    if (w.repaints < content.paints_after || content.kind == ContentKind::Blank) {
      mode_ = Mode::Solid;
      solid_ = kWhite;
      return;
    }
    switch (content.kind) {
      case ContentKind::Solid:
        mode_ = Mode::Solid;
        solid_ = {static_cast<uint8_t>(content.rgb), static_cast<uint8_t>(content.rgb >> 8),
                  static_cast<uint8_t>(content.rgb >> 16)};
        return;
      case ContentKind::Image: {
        mode_ = Mode::Picture;
        std::filesystem::path png = content.png;
        image_ = cached_png(png.is_absolute() ? png : root / png);
        return;
      }
      default:
        break;
    }
    mode_ = Mode::Pattern;
    frame_ = content_frame(w, now_ms);
    noise_ = content.kind == ContentKind::Pattern && content.noise;
    caption_ = (w.style & win::kWsCaption) == win::kWsCaption;
    const double hue = static_cast<double>(((w.id >> 1) * 67) % 360);
    caption_colour_ = from_hsv(hue, 0.55, 0.30);
    for (uint32_t i = 0; i < kBars; ++i)
      bars_[i] = from_hsv(hue, 0.90 - 0.08 * i, 0.40 + 0.07 * i);
    bar_width_ = std::max<int64_t>(1, (width_ + kBars - 1) / kBars);
    shift_ = (int64_t{frame_} * kScrollPerFrame) % (bar_width_ * kBars);
  }

  // `count` BGRA pixels of row `y` from column `x`, painted in runs of one colour.
  void row(int64_t y, int64_t x, int64_t count, uint8_t* out) const {
    switch (mode_) {
      case Mode::Solid:
        fill_pixels(out, count, solid_);
        return;
      case Mode::Picture:
        picture_row(y, x, count, out);
        return;
      case Mode::Pattern:
        break;
    }
    int64_t i = 0;
    if (y < kBarcodeCell) {
      constexpr int64_t kBarcodeWidth = int64_t{kBarcodeCells} * kBarcodeCell;
      while (i < count && x + i < kBarcodeWidth) {
        const int64_t cell = (x + i) / kBarcodeCell;
        const int64_t run = std::min(count - i, (cell + 1) * kBarcodeCell - (x + i));
        fill_pixels(out + i * 4, run,
                    barcode_bit(frame_, static_cast<uint32_t>(cell)) ? kWhite : kBlack);
        i += run;
      }
    }
    if (i >= count)
      return;
    if (caption_ && y < kCaptionHeight) {
      fill_pixels(out + i * 4, count - i, caption_colour_);
      return;
    }
    const int64_t period = bar_width_ * kBars;
    int64_t pos = ((x + i - shift_) % period + period) % period;
    if (noise_) {
      // A new colour at every pixel: written in place, the busiest loop of a streaming test.
      for (uint8_t* p = out + i * 4; i < count; ++i, p += 4) {
        const Bgr c = grain(bars_[static_cast<size_t>(pos / bar_width_)], x + i, y);
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0xff;
        if (++pos == period)
          pos = 0;
      }
      return;
    }
    while (i < count) {
      const int64_t run = std::min(count - i, bar_width_ - pos % bar_width_);
      fill_pixels(out + i * 4, run, bars_[static_cast<size_t>(pos / bar_width_)]);
      i += run;
      pos = (pos + run) % period;
    }
  }

 private:
  enum class Mode : uint8_t { Pattern, Solid, Picture };

  // Up to 48 levels of grain on a bar's colour, new in every content frame.
  Bgr grain(Bgr c, int64_t x, int64_t y) const {
    uint32_t h = static_cast<uint32_t>(x) * 0x9e3779b1u ^ static_cast<uint32_t>(y) * 0x85ebca6bu ^
                 frame_ * 0xc2b2ae35u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    const int g = static_cast<int>(h % 48) - 24;
    auto add = [g](uint8_t v) {
      const int sum = v + g;
      return static_cast<uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum);
    };
    return {add(c.b), add(c.g), add(c.r)};
  }

  void picture_row(int64_t y, int64_t x, int64_t count, uint8_t* out) const {
    int64_t i = 0;
    if (image_ && y < image_->height && x < image_->width) {
      const uint8_t* p = &image_->rgba[(size_t(y) * image_->width + size_t(x)) * 4];
      for (; i < count && x + i < image_->width; ++i, p += 4)
        out[i * 4] = p[2], out[i * 4 + 1] = p[1], out[i * 4 + 2] = p[0], out[i * 4 + 3] = 255;
    }
    fill_pixels(out + i * 4, count - i, kWhite);
  }

  Mode mode_ = Mode::Solid;
  Bgr solid_;
  std::shared_ptr<const RgbaPicture> image_;
  uint32_t frame_ = 0;
  bool caption_ = false;
  bool noise_ = false;
  Bgr caption_colour_;
  std::array<Bgr, kBars> bars_{};
  int64_t width_ = 1;
  int64_t bar_width_ = 1;
  int64_t shift_ = 0;
};

template <class Luma>
std::optional<uint32_t> read_cells(uint32_t width,
                                   uint32_t height,
                                   uint32_t x,
                                   uint32_t y,
                                   Luma luma) {
  if (uint64_t{x} + kBarcodeCells * kBarcodeCell > width || uint64_t{y} + kBarcodeCell > height)
    return std::nullopt;
  uint64_t bits = 0;
  for (uint32_t i = 0; i < kBarcodeCells; ++i) {
    // The middle half of the cell: its edges blur first under lossy coding.
    uint32_t sum = 0;
    for (uint32_t dy = 4; dy < 12; ++dy) {
      for (uint32_t dx = 4; dx < 12; ++dx)
        sum += luma(x + i * kBarcodeCell + dx, y + dy);
    }
    bits = (bits << 1) | (sum >= 128u * 64 ? 1 : 0);
  }
  const auto number = static_cast<uint32_t>(bits >> 8);
  if (static_cast<uint8_t>(bits & 0xff) != check_bits(number))
    return std::nullopt;
  return number;
}

}  // namespace

uint32_t content_frame(const SimWindow& window, int64_t now_ms) {
  if (!window.content || window.content->kind != ContentKind::Pattern)
    return 0;
  const int64_t elapsed = now_ms - window.opened_ms;
  if (elapsed <= 0)
    return 0;
  // Whole frames only: floor(elapsed x fps / 1000), wrapping like the 32-bit counter it is.
  const double frames = std::floor(static_cast<double>(elapsed) * window.content->fps / 1000.0);
  return static_cast<uint32_t>(static_cast<uint64_t>(frames));
}

void paint_window_into(Image& out,
                       const SimWindow& window,
                       int64_t now_ms,
                       const std::filesystem::path& root) {
  const int64_t w =
      std::clamp<int64_t>(window.frame.width(), 0, std::min<int64_t>(out.width, kMaxComposeSide));
  const int64_t h =
      std::clamp<int64_t>(window.frame.height(), 0, std::min<int64_t>(out.height, kMaxComposeSide));
  if (!window.content) {
    for (int64_t y = 0; y < h; ++y)
      fill_pixels(out.pixel(0, static_cast<uint32_t>(y)), w, kWhite);
    return;
  }
  const Painter painter(window, now_ms, root);
  for (int64_t y = 0; y < h; ++y)
    painter.row(y, 0, w, out.pixel(0, static_cast<uint32_t>(y)));
}

Image window_pixels(const SimWindow& window, int64_t now_ms, const std::filesystem::path& root) {
  const int64_t w = std::clamp<int64_t>(window.frame.width(), 0, kMaxComposeSide);
  const int64_t h = std::clamp<int64_t>(window.frame.height(), 0, kMaxComposeSide);
  Image image = Image::blank(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  paint_window_into(image, window, now_ms, root);
  return image;
}

Image compose_desktop(const DesktopState& state,
                      const Rect& area,
                      int64_t now_ms,
                      const std::filesystem::path& root) {
  CHECK(!area.empty() && area.width() <= kMaxComposeSide && area.height() <= kMaxComposeSide);
  Image image =
      Image::blank(static_cast<uint32_t>(area.width()), static_cast<uint32_t>(area.height()));
  compose_desktop_into(image, state, area, now_ms, root);
  return image;
}

void compose_desktop_into(Image& image,
                          const DesktopState& state,
                          const Rect& area,
                          int64_t now_ms,
                          const std::filesystem::path& root) {
  CHECK(image.width == area.width() && image.height == area.height() &&
        image.pitch >= image.width * 4 && image.bytes.size() >= size_t{image.pitch} * image.height);
  const DesktopPicture picture(state, area.left, area.top, now_ms, root);
  picture.paint(image.bytes.data(), image.pitch, 0, 0, image.width, image.height);
}

// The windows drawn on the desktop, front first, each with its painter made at the instant.
struct DesktopPicture::Layers {
  struct Layer {
    Rect frame;
    uint32_t alpha = 255;
    Painter painter;
  };
  std::vector<Layer> front_first;
};

DesktopPicture::DesktopPicture(const DesktopState& state,
                               int64_t origin_x,
                               int64_t origin_y,
                               int64_t now_ms,
                               const std::filesystem::path& root)
    : origin_x_(origin_x), origin_y_(origin_y) {
  auto layers = std::make_shared<Layers>();
  for (const SimWindow& w : state.windows) {
    if (w.parent != 0 || !w.drawn() || w.exclude_capture || !w.content || w.frame.empty())
      continue;
    layers->front_first.push_back({w.frame, w.alpha.value_or(255), Painter(w, now_ms, root)});
  }
  layers_ = std::move(layers);
}

DesktopPicture::~DesktopPicture() = default;

void DesktopPicture::paint(uint8_t* out,
                           size_t pitch,
                           int64_t x,
                           int64_t y,
                           int64_t width,
                           int64_t height) const {
  if (width <= 0 || height <= 0)
    return;
  const int64_t area_left = origin_x_ + x, area_top = origin_y_ + y;
  const int64_t area_right = area_left + width, area_bottom = area_top + height;
  // The windows that show in the area, front first, each with its part of the area.
  struct Shown {
    const Layers::Layer* layer;
    int64_t left, top, right, bottom;
  };
  std::vector<Shown> shown;
  bool translucent = false;
  for (const auto& layer : layers_->front_first) {
    const Rect& f = layer.frame;
    const int64_t left = std::max<int64_t>(f.left, area_left);
    const int64_t top = std::max<int64_t>(f.top, area_top);
    const int64_t right = std::min<int64_t>(f.right, area_right);
    const int64_t bottom = std::min<int64_t>(f.bottom, area_bottom);
    if (right <= left || bottom <= top)
      continue;
    translucent = translucent || layer.alpha != 255;
    shown.push_back({&layer, left, top, right, bottom});
  }
  auto row_at = [&](int64_t desktop_y) { return out + size_t(desktop_y - area_top) * pitch; };
  const Bgr wallpaper{kWallpaperGrey, kWallpaperGrey, kWallpaperGrey};
  if (translucent) {
    // A translucent window blends with what is below it: the wallpaper and every window are
    // painted in turn, from the back.
    for (int64_t r = area_top; r < area_bottom; ++r)
      fill_pixels(row_at(r), width, wallpaper);
    std::vector<uint8_t> row;
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      const Layers::Layer& w = *it->layer;
      const int64_t count = it->right - it->left;
      row.resize(static_cast<size_t>(count) * 4);
      const uint32_t alpha = w.alpha;
      for (int64_t r = it->top; r < it->bottom; ++r) {
        w.painter.row(r - w.frame.top, it->left - w.frame.left, count, row.data());
        uint8_t* dst = row_at(r) + (it->left - area_left) * 4;
        if (alpha == 255) {
          std::copy(row.begin(), row.end(), dst);
          continue;
        }
        for (size_t i = 0; i < row.size(); i += 4) {
          for (size_t c = 0; c < 3; ++c)
            dst[i + c] =
                static_cast<uint8_t>((row[i + c] * alpha + dst[i + c] * (255 - alpha) + 127) / 255);
        }
      }
    }
    return;
  }
  // Opaque windows only: each pixel is painted once, by the front-most window that has it, and
  // the wallpaper shows where none does.
  struct Span {
    int64_t left, right;
  };
  std::vector<Span> covered;  // the row's painted spans, sorted and apart
  std::vector<Span> open;
  for (int64_t r = area_top; r < area_bottom; ++r) {
    uint8_t* row = row_at(r);
    covered.clear();
    for (const auto& s : shown) {
      if (r < s.top || r >= s.bottom)
        continue;
      // The parts of the window's span that no window in front of it has painted.
      open.clear();
      int64_t from = s.left;
      for (const Span& c : covered) {
        if (c.right <= from)
          continue;
        if (c.left >= s.right)
          break;
        if (c.left > from)
          open.push_back({from, c.left});
        from = std::max(from, c.right);
      }
      if (from < s.right)
        open.push_back({from, s.right});
      const Rect& f = s.layer->frame;
      for (const Span& o : open) {
        s.layer->painter.row(r - f.top, o.left - f.left, o.right - o.left,
                             row + (o.left - area_left) * 4);
      }
      // The window's span joins the painted ones.
      covered.push_back({s.left, s.right});
      std::sort(covered.begin(), covered.end(),
                [](const Span& a, const Span& b) { return a.left < b.left; });
      size_t kept = 0;
      for (size_t i = 0; i < covered.size(); ++i) {
        if (kept > 0 && covered[i].left <= covered[kept - 1].right)
          covered[kept - 1].right = std::max(covered[kept - 1].right, covered[i].right);
        else
          covered[kept++] = covered[i];
      }
      covered.resize(kept);
    }
    int64_t from = area_left;
    for (const Span& c : covered) {
      if (c.left > from)
        fill_pixels(row + (from - area_left) * 4, c.left - from, wallpaper);
      from = std::max(from, c.right);
    }
    if (from < area_right)
      fill_pixels(row + (from - area_left) * 4, area_right - from, wallpaper);
  }
}

// A window's own pixels: its painter inside its visible frame (white without content),
// transparent black beyond it.
struct WindowPicture::Own {
  int64_t width = 0, height = 0;
  std::optional<Painter> painter;
};

WindowPicture::WindowPicture(const SimWindow& window,
                             int64_t now_ms,
                             const std::filesystem::path& root)
    : own_(std::make_shared<Own>()) {
  own_->width = std::clamp<int64_t>(window.frame.width(), 0, kMaxComposeSide);
  own_->height = std::clamp<int64_t>(window.frame.height(), 0, kMaxComposeSide);
  if (window.content)
    own_->painter.emplace(window, now_ms, root);
}

WindowPicture::~WindowPicture() = default;

void WindowPicture::paint(uint8_t* out,
                          size_t pitch,
                          int64_t x,
                          int64_t y,
                          int64_t width,
                          int64_t height) const {
  for (int64_t r = 0; r < height; ++r) {
    uint8_t* row = out + size_t(r) * pitch;
    const int64_t py = y + r;
    int64_t done = 0;
    if (py >= 0 && py < own_->height && x < own_->width) {
      // Columns left of the window (x < 0) are beyond it too.
      const int64_t skip = std::min<int64_t>(std::max<int64_t>(-x, 0), width);
      std::memset(row, 0, size_t(skip) * 4);
      done = skip;
      const int64_t count = std::min<int64_t>(width, own_->width - x) - done;
      if (count > 0) {
        if (own_->painter)
          own_->painter->row(py, x + done, count, row + done * 4);
        else
          fill_pixels(row + done * 4, count, kWhite);
        done += count;
      }
    }
    if (done < width)
      std::memset(row + done * 4, 0, size_t(width - done) * 4);
  }
}

SecureLook secure_look(const nlohmann::json& session, int64_t now_ms) {
  SecureLook look;
  look.frame = static_cast<uint32_t>(std::max<int64_t>(now_ms, 0) * kSecureFps / 1000);
  if (const auto it = session.find("secure_field"); it != session.end() && it->is_number_integer())
    look.dots = static_cast<uint32_t>(std::clamp<int64_t>(it->get<int64_t>(), 0, 1000));
  if (const auto it = session.find("secure_uniform"); it != session.end() && it->is_string()) {
    const std::string rgb = it->get<std::string>();
    if (rgb.size() == 6 && rgb.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      look.uniform_rgb = static_cast<uint32_t>(std::stoul(rgb, nullptr, 16));
  }
  return look;
}

int64_t secure_frame_start_ms(uint32_t n) {
  return (int64_t{n} * 1000 + kSecureFps - 1) / kSecureFps;
}

void compose_secure_into(Image& out,
                         const Rect& area,
                         const Rect& primary,
                         const SecureLook& look) {
  CHECK(out.width == area.width() && out.height == area.height());
  auto fill = [&](const Rect& r, Bgr c) {
    const int64_t left = std::max<int64_t>(r.left, area.left) - area.left;
    const int64_t right = std::min<int64_t>(r.right, area.right) - area.left;
    const int64_t top = std::max<int64_t>(r.top, area.top) - area.top;
    const int64_t bottom = std::min<int64_t>(r.bottom, area.bottom) - area.top;
    for (int64_t y = top; y < bottom && left < right; ++y)
      fill_pixels(out.pixel(static_cast<uint32_t>(left), static_cast<uint32_t>(y)), right - left,
                  c);
  };
  if (look.uniform_rgb) {
    const uint32_t rgb = *look.uniform_rgb;
    fill(area, {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                static_cast<uint8_t>(rgb >> 16)});
    return;
  }
  fill(area, {0x50, 0x18, 0x08});
  if (primary.empty())
    return;
  const int32_t third = primary.height() / 3;
  const int32_t bar_x = primary.left + static_cast<int32_t>((int64_t{look.frame} * 8) %
                                                            std::max<int64_t>(primary.width(), 1));
  fill({bar_x, primary.bottom - third, bar_x + 16, primary.bottom}, {0xF0, 0xE8, 0xA0});
  const int32_t cx = primary.left + primary.width() / 2, cy = primary.top + primary.height() / 2;
  fill({cx - 160, cy - 16, cx + 160, cy + 16}, {0xE0, 0xE0, 0xE0});
  for (uint32_t i = 0; i < look.dots && i < 19; ++i) {
    const int32_t x = cx - 152 + static_cast<int32_t>(i) * 16;
    fill({x, cy - 4, x + 8, cy + 4}, {0x20, 0x20, 0x20});
  }
  draw_frame_barcode(out, primary.left - area.left, primary.top - area.top, look.frame);
}

void draw_frame_barcode(Image& image, int64_t x, int64_t y, uint32_t number) {
  for (int64_t py = std::max<int64_t>(y, 0); py < std::min<int64_t>(y + kBarcodeCell, image.height);
       ++py) {
    for (int64_t px = std::max<int64_t>(x, 0);
         px < std::min<int64_t>(x + int64_t{kBarcodeCells} * kBarcodeCell, image.width); ++px) {
      const uint8_t v =
          barcode_bit(number, static_cast<uint32_t>((px - x) / kBarcodeCell)) ? 255 : 0;
      uint8_t* p = image.pixel(static_cast<uint32_t>(px), static_cast<uint32_t>(py));
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
}

std::optional<uint32_t> read_frame_number(const Image& bgra, uint32_t x, uint32_t y) {
  return read_cells(bgra.width, bgra.height, x, y, [&](uint32_t px, uint32_t py) {
    const uint8_t* p = bgra.pixel(px, py);
    return (uint32_t{p[2]} + 2u * p[1] + p[0]) / 4;
  });
}

std::optional<uint32_t> read_frame_number(std::span<const uint8_t> luma,
                                          uint32_t stride,
                                          uint32_t width,
                                          uint32_t height,
                                          uint32_t x,
                                          uint32_t y) {
  if (height > 0 && (stride < width || luma.size() < size_t{stride} * (height - 1) + width))
    return std::nullopt;
  return read_cells(width, height, x, y, [&](uint32_t px, uint32_t py) {
    return uint32_t{luma[size_t{py} * stride + px]};
  });
}

}  // namespace kestrovan::platform::sim
