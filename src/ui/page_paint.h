// The setup window's page painted: the page view (the page fonts at the window's DPI and the
// laid-out page), the measuring and word wrapping that the layout and the painter share, the
// painter that draws items and text runs onto a canvas, the buttons' look and the pictures of the
// text controls, which show exactly the page under them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/outcome.h"
#include "platform/text.h"
#include "ui/canvas.h"
#include "ui/panel_layout.h"

namespace kestrovan::ui {

// The eleven page fonts at one scale, by kind.
using PageFonts = std::array<platform::FontChoice, 11>;
// Kind 0 is always "Segoe UI"; the others take "Malgun Gothic" in Korean.
PageFonts ui_fonts(float scale, UiLang lang);

struct WorkArea {
  int32_t width = 0;
  int32_t height = 0;
};
// The window frame's width and height at a DPI (what the window adds around its client area).
using FrameAtDpi = std::function<TextSize(int32_t dpi)>;

struct PageView {
  PageFonts fonts;
  float scale = 1;
  int32_t dpi = 96;
  PageLayout layout;
};

// Lays the page out at max(1, DPI / 96), shrinking while it does not fit the work area (each
// round at least 0.05 smaller, never below 1). A missing font file is the error.
platform::Outcome<PageView> make_page_view(const SetupPage& page,
                                           int32_t dpi,
                                           WorkArea work_area,
                                           UiLang lang,
                                           const FrameAtDpi& frame = nullptr);

TextSize measure_text(const PageFonts& fonts,
                      std::string_view text,
                      uint8_t font,
                      bool wrap,
                      int32_t width);
TextSize measure_text(const PageView& view,
                      std::string_view text,
                      uint8_t font,
                      bool wrap,
                      int32_t width);
// Lines broken greedily at blanks (two blanks in a row keep an empty word) so that each fits the
// width; a word wider than the width stands alone. Paragraphs stay apart at line feeds.
std::string wrap_text_to_width(const platform::FontChoice& font,
                               std::string_view text,
                               int32_t width);

// Draws one run: centred on one line, wrapped (only whole lines that fit the box), or one line;
// a line wider than the box ends in "…". Ink stays inside the box. Gives the lines drawn.
int32_t paint_text_run(Canvas& canvas, const TextRun& run, const PageFonts& fonts);

struct PaintedPage {
  Canvas canvas;
  std::vector<int32_t> lines_drawn;  // per text run
};
// A width x height picture: the background, then every draw item, then every text run.
PaintedPage paint_page(int32_t width,
                       int32_t height,
                       uint32_t background,
                       const std::vector<DrawItem>& items,
                       const std::vector<TextRun>& runs,
                       const PageFonts& fonts,
                       const RgbaImage* icon);
// The window's whole client area on white.
PaintedPage paint_page_view(const PageView& view, const RgbaImage* icon);
// Text control `index`: the page moved by minus the control's position, in the control's size;
// none for an index outside the view's list.
std::optional<Canvas> paint_text_control(const PageView& view, size_t index, const RgbaImage* icon);

struct ButtonLook {
  std::vector<DrawItem> items;
  TextRun label;
};
ButtonLook button_look(const PageButton& button,
                       int32_t width,
                       int32_t height,
                       int32_t inset,
                       float scale,
                       bool pressed,
                       bool focused,
                       uint32_t background);

// A button's background: white, or the code panel's colour for a Copy button on a page with one.
uint32_t button_background(const SetupPage& page, const PageButton& button);
// Paints a button's look at its place on the canvas (the owner-drawn button), with the inset
// round(3 x scale).
void paint_button(Canvas& canvas,
                  const ButtonPlace& place,
                  const PageFonts& fonts,
                  float scale,
                  bool pressed,
                  bool focused,
                  uint32_t background);

}  // namespace kestrovan::ui
