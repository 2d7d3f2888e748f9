#include "ui/panel_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrovan::ui {
namespace {

constexpr uint32_t kLayoutInk = 0x0F172A;
constexpr uint32_t kLayoutMuted = 0x475569;
constexpr uint32_t kLayoutBlueText = 0x1E3A8A;
constexpr uint32_t kLayoutGreenText = 0x15803D;
constexpr uint32_t kLayoutErrorText = 0xB91C1C;
constexpr uint32_t kLayoutDoneMark = 0x16A34A;
constexpr uint32_t kLayoutDoneCircle = 0xE8F5EC;
constexpr uint32_t kLayoutNotDoneCircle = 0xE2E8F0;
constexpr uint32_t kLayoutPanelBlue = 0xEAF1FE;
constexpr uint32_t kLayoutEntryBorder = 0xCBD2DC;
constexpr uint32_t kLayoutWhite = 0xFFFFFF;
constexpr uint32_t kLayoutLeftColumn = 0x0B1B3A;
constexpr uint32_t kLayoutTagline = 0xB6C3DB;
constexpr uint32_t kLayoutFooter = 0x7F8FAE;

class LayoutBuilder {
 public:
  LayoutBuilder(float scale, const TextMeasurer& measure) : s_(scale), measure_(measure) {}

  int32_t R(double x) const { return scaled_length(x, s_); }
  TextSize wrapped(std::string_view text, uint8_t font, int32_t width) const {
    return measure_(text, font, true, width);
  }
  TextSize line(std::string_view text, uint8_t font) const {
    return measure_(text, font, false, 0);
  }
  int32_t line_height(uint8_t font) const { return line("Ag", font).height; }
  int32_t digit_height(uint8_t font) const { return line("0", font).height; }

  void run(std::string_view text,
           int32_t x,
           int32_t y,
           int32_t w,
           int32_t h,
           uint32_t colour,
           bool wrap,
           uint8_t font) {
    out.text_runs.push_back({std::string(text), x, y, w, h, colour, wrap, false, font});
  }
  size_t control(std::string_view text, int32_t x, int32_t y, int32_t w, int32_t h) {
    out.text_controls.push_back({std::string(text), x, y, w, h});
    return out.text_controls.size() - 1;
  }
  void item(DrawItem item) { out.draw_items.push_back(std::move(item)); }

  PageLayout out;

 private:
  float s_;
  const TextMeasurer& measure_;
};

struct CanvasPlace {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

bool is_copy(const PageButton& button) {
  return std::holds_alternative<Copy>(button.action);
}

}  // namespace

int32_t scaled_length(double x, float scale) {
  const double value = std::round(x * static_cast<double>(scale));
  if (std::isnan(value))
    return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::clamp(value, kMin, kMax));
}

PageLayout pc_ui_layout(const SetupPage& page, float scale, const TextMeasurer& measure) {
  LayoutBuilder b(scale, measure);
  auto R = [&b](double x) { return b.R(x); };
  const int32_t W = R(680);
  const int32_t L = R(240);
  const int32_t CW = R(680) - R(240) - R(30);

  // 1. Heading.
  const int32_t heading_h = b.wrapped(page.heading, 3, CW).height;
  b.run(page.heading, L, R(28), CW, heading_h, kLayoutInk, true, 3);
  b.control(page.heading, L, R(28), CW, heading_h);
  int32_t y = R(28) + heading_h + R(14);

  // 2. Result rows.
  for (size_t k = 0; k < page.checks.size(); ++k) {
    const auto& row = page.checks[k];
    const int32_t top = k == 0 ? y : y + R(9);
    const int32_t label_w = CW - R(22) - R(10);
    const int32_t label_x = L + R(22) + R(10);
    const int32_t lh = b.wrapped(row.label, 4, label_w).height;
    const int32_t label_y = top + std::max(0, R(22) - lh) / 2;
    b.run(row.label, label_x, label_y, label_w, lh, kLayoutInk, true, 4);
    b.item(RoundRect{static_cast<float>(R(22)) / 2.0f,
                     row.ok ? kLayoutDoneCircle : kLayoutNotDoneCircle, L, top, R(22), R(22)});
    if (row.ok)
      b.item(Tick{kLayoutDoneMark, L + R(4), top + R(4), R(14), R(14)});
    else
      b.item(Dash{kLayoutMuted, L + R(4), top + R(4), R(14), R(14)});
    y = std::max(label_y + lh, top + R(22));
    if (row.note) {
      const int32_t note_y = label_y + lh + R(2);
      const int32_t note_h =
          std::min(b.wrapped(*row.note, 5, label_w).height, 3 * b.line_height(5));
      b.run(*row.note, label_x, note_y, label_w, note_h, kLayoutMuted, true, 5);
      y = std::max(y, note_y + note_h);
    }
    b.control(row.line, L, top, CW, y - top);
  }
  if (!page.checks.empty())
    y += R(14);

  // 3. Note.
  if (page.note) {
    const int32_t h = std::min(b.wrapped(*page.note, 7, CW).height, R(478));
    b.run(*page.note, L, y, CW, h, kLayoutMuted, true, 7);
    b.control(*page.note, L, y, CW, h);
    y += h + R(14);
  }

  // 4. Entry fields and the message line under them.
  if (!page.entry_labels.empty()) {
    const int32_t FW = std::min(L, CW);
    const int32_t border = R(1) < 2 ? 1 : R(1);
    const int32_t digit_h = b.digit_height(4);
    for (const auto& label : page.entry_labels) {
      const int32_t lh = b.wrapped(label, 4, CW).height;
      b.run(label, L, y, CW, lh, kLayoutInk, true, 4);
      const size_t label_control = b.control(label, L, y, CW, lh);
      const int32_t bt = y + R(6) + lh;
      b.item(RoundRect{static_cast<float>(R(8)), kLayoutEntryBorder, L, bt, FW, R(36)});
      b.item(RoundRect{static_cast<float>(R(8) - border), kLayoutWhite, L + border, bt + border,
                       FW - 2 * border, R(36) - 2 * border});
      b.out.entry_boxes.push_back({L + R(12), bt + std::max(0, R(36) - digit_h) / 2, FW - R(24),
                                   std::min(R(36), digit_h), label_control});
      y = bt + R(36) + R(12);
    }
    const int32_t message_h = 2 * b.line_height(5);
    const bool shown = page.message.kind != PageMessage::Kind::None;
    b.out.message_control = b.control(shown ? page.message.text : "", L, y, CW, message_h);
    if (shown)
      b.run(page.message.text, L, y, CW, message_h,
            page.message.kind == PageMessage::Kind::Error ? kLayoutErrorText : kLayoutMuted, true,
            5);
    y += message_h + R(10);
  }

  // 5. Code panel.
  CanvasPlace copy_place{};
  if (page.code_panel) {
    const auto& panel = *page.code_panel;
    const int32_t pt = y + R(6);
    const int32_t ix = L + R(16);
    const int32_t IW = CW - 2 * R(16);
    const int32_t title_y = pt + R(14);
    const int32_t title_h = b.wrapped(panel.title, 6, IW).height;
    b.run(panel.title, ix, title_y, IW, title_h, kLayoutMuted, true, 6);
    b.control(panel.title, ix, title_y, IW, title_h);
    const int32_t row = title_y + title_h + R(4);
    int32_t cw = 0;
    int32_t kept = 0;
    const auto copy = std::find_if(page.buttons.begin(), page.buttons.end(), is_copy);
    if (copy != page.buttons.end()) {
      cw = std::max(b.line(copy->label, 8).width + R(28), R(84));
      kept = cw + R(12);
    }
    const uint8_t main_font = panel.big_code ? 10 : 3;
    const int32_t main_w = IW - kept;
    const int32_t main_h =
        std::min(b.wrapped(panel.main, main_font, main_w).height, 2 * b.line_height(main_font));
    const int32_t rh = std::max({b.digit_height(10), R(36), main_h});
    const uint32_t main_colour = panel.tone == 1   ? kLayoutInk
                                 : panel.tone == 2 ? kLayoutGreenText
                                 : panel.big_code  ? kLayoutInk
                                                   : kLayoutBlueText;
    const int32_t main_y = row + (rh - main_h) / 2;
    b.run(panel.main, ix, main_y, main_w, main_h, main_colour, true, main_font);
    b.control(panel.main, ix, main_y, main_w, main_h);
    if (copy != page.buttons.end())
      copy_place = {ix + IW - cw, row + (rh - R(36)) / 2, cw, R(36)};
    const int32_t hint_y = row + rh + R(6);
    const int32_t hint_h = b.wrapped(panel.hint, 6, IW).height;
    b.run(panel.hint, ix, hint_y, IW, hint_h, kLayoutBlueText, true, 6);
    b.control(panel.hint, ix, hint_y, IW, hint_h);
    const int32_t expiry_y = hint_y + hint_h + R(4);
    int32_t expiry_h = 0;
    if (!panel.expiry.empty()) {
      expiry_h = std::max(b.wrapped(panel.expiry, 5, IW).height, b.line_height(5));
      b.run(panel.expiry, ix, expiry_y, IW, expiry_h, kLayoutMuted, true, 5);
    }
    b.control(panel.expiry, ix, expiry_y, IW, expiry_h);
    const int32_t l5 = b.line_height(5);
    const int32_t l6 = b.line_height(6);
    const int32_t pb =
        std::max(expiry_y + expiry_h, hint_y + R(4) + std::max(l5 + 3 * l6, 2 * l6 + 2 * l5));
    b.item(RoundRect{static_cast<float>(R(14)),
                     panel.tone == 2 ? kLayoutDoneCircle : kLayoutPanelBlue, L, pt, CW,
                     pb + R(14) - pt});
    y = pb + 2 * R(14);
  }

  // 6. Info box.
  if (page.info) {
    const int32_t iw = CW - 2 * R(16);
    const int32_t h = b.wrapped(*page.info, 6, iw).height;
    const int32_t box_top = y + R(6);
    const int32_t box_h = h + 2 * R(14);
    b.item(RoundRect{static_cast<float>(R(14)), kLayoutPanelBlue, L, box_top, CW, box_h});
    b.run(*page.info, L + R(16), box_top + R(14), iw, h, kLayoutBlueText, true, 6);
    b.control(*page.info, L, box_top, CW, box_h);
    y = box_top + R(14) + box_h;
  }

  // 7. Height.
  const int32_t H = std::min(R(640), std::max(y + R(6) + R(38) + R(22), R(page.min_height)));

  // 8. Buttons, right to left, then back in the page's order.
  const int32_t row_top = H - R(38) - R(22);
  int32_t right = W - R(30);
  std::vector<ButtonPlace> places(page.buttons.size());
  for (size_t i = page.buttons.size(); i-- > 0;) {
    const auto& button = page.buttons[i];
    places[i].button = button;
    if (is_copy(button)) {
      places[i].x = copy_place.x;
      places[i].y = copy_place.y;
      places[i].w = copy_place.w;
      places[i].h = copy_place.h;
      continue;
    }
    const int32_t width =
        std::max(b.line(button.label, button.primary ? 9 : 8).width + R(36), R(88));
    places[i].x = right - width;
    places[i].y = row_top;
    places[i].w = width;
    places[i].h = R(38);
    right -= width + R(10);
  }
  b.out.button_places = std::move(places);

  // 9. The left column: drawn first, its icon last.
  b.out.draw_items.insert(b.out.draw_items.begin(),
                          RoundRect{0.0f, kLayoutLeftColumn, 0, 0, R(210), H});
  b.item(BrandIcon{R(24), R(28), R(56), R(56)});
  const int32_t column_w = R(210) - 2 * R(24);
  const int32_t name_h = b.line(kProductName, 0).height;
  b.run(kProductName, R(24), R(98), column_w, name_h, kLayoutWhite, false, 0);
  const int32_t tagline_y = R(98) + name_h + R(14);
  const int32_t tagline_h = b.wrapped(page.tagline, 1, column_w).height;
  b.run(page.tagline, R(24), tagline_y, column_w, tagline_h, kLayoutTagline, true, 1);
  const int32_t footer_h = b.wrapped(page.footer, 2, column_w).height;
  const int32_t footer_y = H - R(28) - footer_h;
  b.run(page.footer, R(24), footer_y, column_w, footer_h, kLayoutFooter, true, 2);
  b.control(page.footer, R(24), footer_y, column_w, footer_h);

  b.out.width = W;
  b.out.height = H;
  return std::move(b.out);
}

}  // namespace kestrovan::ui
