#include "ui/page_paint.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/utf8.h"
#include "platform/services.h"
#include "ui/setup_fonts.h"

namespace kestrovan::ui {
namespace {

constexpr std::string_view kEllipsis = "…";
// The font that texts of a kind outside the table take: the one selected before the runs.
constexpr size_t kDefaultRunFont = 7;

const platform::FontChoice& font_of_kind(const PageFonts& fonts, uint8_t kind) {
  return kind < fonts.size() ? fonts[kind] : fonts[kDefaultRunFont];
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

int32_t line_width(const platform::FontChoice& font, std::string_view text) {
  if (text.empty())
    return 0;
  auto extent = platform::text().measure_line(font, text);
  return extent ? extent->width : 0;
}

int32_t line_height_of(const platform::FontChoice& font) {
  auto metrics = platform::text().metrics(font);
  return metrics ? metrics->height : 0;
}

// The longest start of the line that fits the width with "…" after it (DT_END_ELLIPSIS).
std::string cut_with_ellipsis(const platform::FontChoice& font,
                              std::string_view line,
                              int32_t width) {
  std::vector<size_t> ends;  // byte ends of whole characters
  size_t i = 0;
  while (i < line.size()) {
    auto cp = decode_utf8(line, i);
    i += cp ? cp->length : 1;
    ends.push_back(i);
  }
  size_t low = 0;  // characters known to fit
  size_t high = ends.size();
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    std::string candidate(line.substr(0, ends[mid - 1]));
    candidate += kEllipsis;
    if (line_width(font, candidate) <= width)
      low = mid;
    else
      high = mid - 1;
  }
  std::string out(line.substr(0, low == 0 ? 0 : ends[low - 1]));
  out += kEllipsis;
  return out;
}

// Draws one line with its top left at (x, y), clipped to the box; a line wider than the box is
// cut with "…".
void draw_line(Canvas& canvas,
               const platform::FontChoice& font,
               std::string_view line,
               int32_t x,
               int32_t y,
               CanvasRect box,
               uint32_t colour,
               bool centre) {
  if (line.empty())
    return;
  std::string shown(line);
  if (line_width(font, shown) > box.w)
    shown = cut_with_ellipsis(font, shown, box.w);
  auto mask = platform::text().draw_line(font, shown);
  if (!mask)
    return;
  if (centre) {
    x = box.x + (box.w - mask->width) / 2;
    y = box.y + (box.h - mask->height) / 2;
  }
  canvas_draw_coverage(canvas, mask->coverage, mask->width, mask->height, x, y, box, colour);
}

void draw_item(Canvas& canvas, const DrawItem& item, const RgbaImage* icon) {
  if (const auto* r = std::get_if<RoundRect>(&item)) {
    canvas_fill_round_rect(canvas, {r->x, r->y, r->w, r->h}, r->radius, r->colour);
  } else if (const auto* t = std::get_if<Tick>(&item)) {
    canvas_draw_check(canvas, {t->x, t->y, t->w, t->h}, t->colour);
  } else if (const auto* d = std::get_if<Dash>(&item)) {
    canvas_draw_dash(canvas, {d->x, d->y, d->w, d->h}, d->colour);
  } else if (const auto* b = std::get_if<BrandIcon>(&item)) {
    if (icon)
      canvas_draw_image(canvas, *icon, {b->x, b->y, b->w, b->h});
  }
}

DrawItem moved(DrawItem item, int32_t dx, int32_t dy) {
  std::visit(
      [&](auto& shape) {
        shape.x += dx;
        shape.y += dy;
      },
      item);
  return item;
}

}  // namespace

PageFonts ui_fonts(float scale, UiLang lang) {
  PageFonts fonts;
  const double s = std::max(static_cast<double>(scale), 1.0);
  for (size_t kind = 0; kind < fonts.size(); ++kind) {
    const auto spec = font_for_kind(static_cast<int>(kind));
    const bool segoe = spec.segoe_ui || lang != UiLang::Korean;
    fonts[kind] = {std::string(segoe ? platform::kFaceSegoeUi : platform::kFaceMalgunGothic),
                   font_height(spec.size, s), spec.weight};
  }
  return fonts;
}

std::string wrap_text_to_width(const platform::FontChoice& font,
                               std::string_view text,
                               int32_t width) {
  std::string out;
  bool first_paragraph = true;
  for (std::string_view paragraph : split_on(text, '\n')) {
    if (!first_paragraph)
      out += '\n';
    first_paragraph = false;
    const auto words = split_on(paragraph, ' ');
    std::string current(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
      std::string candidate = current;
      candidate += ' ';
      candidate += words[i];
      if (line_width(font, candidate) > width) {
        out += current;
        out += '\n';
        current = std::string(words[i]);
      } else {
        current = std::move(candidate);
      }
    }
    out += current;
  }
  return out;
}

TextSize measure_text(const PageFonts& fonts,
                      std::string_view text,
                      uint8_t font,
                      bool wrap,
                      int32_t width) {
  if (text.empty())
    return {};
  const auto& choice = font_of_kind(fonts, font);
  const int32_t lh = line_height_of(choice);
  if (!wrap)
    return {line_width(choice, text), lh};
  const std::string wrapped = wrap_text_to_width(choice, text, width);
  const auto lines = split_on(wrapped, '\n');
  int32_t widest = 0;
  for (auto line : lines)
    widest = std::max(widest, line_width(choice, line));
  return {widest, lh * static_cast<int32_t>(lines.size())};
}

TextSize measure_text(const PageView& view,
                      std::string_view text,
                      uint8_t font,
                      bool wrap,
                      int32_t width) {
  return measure_text(view.fonts, text, font, wrap, width);
}

platform::Outcome<PageView> make_page_view(const SetupPage& page,
                                           int32_t dpi,
                                           WorkArea work_area,
                                           UiLang lang,
                                           const FrameAtDpi& frame) {
  PageView view;
  view.dpi = std::max(dpi, 96);
  view.scale = std::max(1.0f, static_cast<float>(view.dpi) / 96.0f);
  const TextSize frame_size = frame ? frame(view.dpi) : TextSize{};
  const int32_t largest_w = work_area.width - frame_size.width;
  const int32_t largest_h = work_area.height - frame_size.height;
  while (true) {
    view.fonts = ui_fonts(view.scale, lang);
    for (const auto& font : view.fonts) {
      if (auto metrics = platform::text().metrics(font); !metrics)
        return Err<platform::SysError>{metrics.error()};
    }
    const PageFonts& fonts = view.fonts;
    view.layout = pc_ui_layout(page, view.scale,
                               [&fonts](std::string_view text, uint8_t font, bool wrap, int32_t w) {
                                 return measure_text(fonts, text, font, wrap, w);
                               });
    if (view.scale <= 1.0f || (view.layout.width <= largest_w && view.layout.height <= largest_h))
      return view;
    const float ratio =
        std::min(static_cast<float>(largest_w) / static_cast<float>(view.layout.width),
                 static_cast<float>(largest_h) / static_cast<float>(view.layout.height));
    const float candidate = std::floor(ratio * view.scale * 20.0f) / 20.0f;
    view.scale = std::max(1.0f, std::min(candidate, view.scale - 0.05f));
  }
}

int32_t paint_text_run(Canvas& canvas, const TextRun& run, const PageFonts& fonts) {
  if (run.text.empty() || run.w <= 0 || run.h <= 0)
    return 0;
  const auto& font = font_of_kind(fonts, run.font);
  const CanvasRect box{run.x, run.y, run.w, run.h};
  if (run.centre) {
    draw_line(canvas, font, run.text, run.x, run.y, box, run.colour, true);
    return 1;
  }
  if (!run.wrap) {
    draw_line(canvas, font, run.text, run.x, run.y, box, run.colour, false);
    return 1;
  }
  const int32_t lh = line_height_of(font);
  int32_t drawn = 0;
  const std::string wrapped = wrap_text_to_width(font, run.text, run.w);
  for (auto line : split_on(wrapped, '\n')) {
    const int64_t top = int64_t{run.y} + int64_t{lh} * drawn;
    if (top + lh > int64_t{run.y} + run.h)
      break;
    draw_line(canvas, font, line, run.x, static_cast<int32_t>(top), box, run.colour, false);
    ++drawn;
  }
  return drawn;
}

PaintedPage paint_page(int32_t width,
                       int32_t height,
                       uint32_t background,
                       const std::vector<DrawItem>& items,
                       const std::vector<TextRun>& runs,
                       const PageFonts& fonts,
                       const RgbaImage* icon) {
  PaintedPage page{canvas_new(width, height, background), {}};
  for (const auto& item : items)
    draw_item(page.canvas, item, icon);
  page.lines_drawn.reserve(runs.size());
  for (const auto& run : runs)
    page.lines_drawn.push_back(paint_text_run(page.canvas, run, fonts));
  return page;
}

PaintedPage paint_page_view(const PageView& view, const RgbaImage* icon) {
  return paint_page(view.layout.width, view.layout.height, 0xFFFFFF, view.layout.draw_items,
                    view.layout.text_runs, view.fonts, icon);
}

std::optional<Canvas> paint_text_control(const PageView& view,
                                         size_t index,
                                         const RgbaImage* icon) {
  if (index >= view.layout.text_controls.size())
    return std::nullopt;
  const auto& control = view.layout.text_controls[index];
  std::vector<DrawItem> items;
  items.reserve(view.layout.draw_items.size());
  for (const auto& item : view.layout.draw_items)
    items.push_back(moved(item, -control.x, -control.y));
  std::vector<TextRun> runs = view.layout.text_runs;
  for (auto& run : runs) {
    run.x -= control.x;
    run.y -= control.y;
  }
  return paint_page(control.w, control.h, 0xFFFFFF, items, runs, view.fonts, icon).canvas;
}

ButtonLook button_look(const PageButton& button,
                       int32_t width,
                       int32_t height,
                       int32_t inset,
                       float scale,
                       bool pressed,
                       bool focused,
                       uint32_t background) {
  auto round_of = [](float v) { return scaled_length(v, 1.0f); };
  ButtonLook look;
  const int32_t r = round_of(10.0f * scale);
  const int32_t i = inset;
  if (focused) {
    look.items.push_back(RoundRect{static_cast<float>(i + r), 0x60A5FA, 0, 0, width, height});
    const int32_t t = std::max(1, i - round_of(2.0f * scale));
    const int32_t d = i - t;
    look.items.push_back(
        RoundRect{static_cast<float>(t + r), background, d, d, width - 2 * d, height - 2 * d});
  }
  const int32_t bw = width - 2 * i;
  const int32_t bh = height - 2 * i;
  uint32_t label_colour = 0;
  uint8_t font = 0;
  if (button.primary) {
    look.items.push_back(
        RoundRect{static_cast<float>(r), pressed ? 0x1E3A8Au : 0x1D4ED8u, i, i, bw, bh});
    label_colour = 0xFFFFFF;
    font = 9;
  } else {
    const int32_t b = std::max(1, round_of(scale));
    look.items.push_back(RoundRect{static_cast<float>(r), 0xCBD2DC, i, i, bw, bh});
    look.items.push_back(RoundRect{static_cast<float>(r - b), pressed ? 0xEAF1FEu : 0xFFFFFFu,
                                   i + b, i + b, bw - 2 * b, bh - 2 * b});
    label_colour = 0x0F172A;
    font = 8;
  }
  look.label = TextRun{button.label, i, i, bw, bh, label_colour, false, true, font};
  return look;
}

uint32_t button_background(const SetupPage& page, const PageButton& button) {
  if (std::holds_alternative<Copy>(button.action) && page.code_panel)
    return page.code_panel->tone == 2 ? 0xE8F5EC : 0xEAF1FE;
  return 0xFFFFFF;
}

void paint_button(Canvas& canvas,
                  const ButtonPlace& place,
                  const PageFonts& fonts,
                  float scale,
                  bool pressed,
                  bool focused,
                  uint32_t background) {
  if (place.w <= 0 || place.h <= 0)
    return;
  const int32_t inset = scaled_length(3.0, scale);
  const auto look =
      button_look(place.button, place.w, place.h, inset, scale, pressed, focused, background);
  const auto picture =
      paint_page(place.w, place.h, background, look.items, {look.label}, fonts, nullptr);
  for (int32_t y = 0; y < place.h; ++y) {
    const int32_t ty = place.y + y;
    if (ty < 0 || ty >= canvas.height)
      continue;
    for (int32_t x = 0; x < place.w; ++x) {
      const int32_t tx = place.x + x;
      if (tx >= 0 && tx < canvas.width)
        canvas.pixels[static_cast<size_t>(ty) * static_cast<size_t>(canvas.width) +
                      static_cast<size_t>(tx)] = picture.canvas.at(x, y);
    }
  }
}

}  // namespace kestrovan::ui
