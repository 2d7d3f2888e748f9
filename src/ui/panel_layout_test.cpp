#include "ui/panel_layout.h"

#include <gtest/gtest.h>

#include "ui/page_paint.h"
#include "ui/testing/text_services_test_support.h"

namespace kestrovan::ui {
namespace {

// A measurer of fixed metrics: 10 px a character, lines 10 px high per line feed, font 9 twice
// as wide; wrapped texts never wider than the width.
TextSize fixed_measure(std::string_view text, uint8_t font, bool wrap, int32_t width) {
  if (text.empty())
    return {};
  const int32_t lines = 1 + static_cast<int32_t>(std::count(text.begin(), text.end(), '\n'));
  int32_t w = static_cast<int32_t>(text.size()) * (font == 9 ? 20 : 10);
  if (wrap)
    w = std::min(w, width);
  return {w, 10 * (wrap ? lines : 1)};
}

SetupPage short_page() {
  SetupPage page = page_frame("https://hub.example.com", 280, UiLang::English);
  page.heading = "Done";
  return page;
}

const RoundRect* find_round(const PageLayout& layout, uint32_t colour) {
  for (const auto& item : layout.draw_items) {
    if (const auto* r = std::get_if<RoundRect>(&item); r && r->colour == colour)
      return r;
  }
  return nullptr;
}

const TextRun* find_run(const PageLayout& layout, std::string_view text) {
  for (const auto& run : layout.text_runs) {
    if (run.text == text)
      return &run;
  }
  return nullptr;
}

TEST(PanelLayout, ScaledLengthsRoundHalfAwayAndSaturate) {
  EXPECT_EQ(scaled_length(1, 1.5f), 2);
  EXPECT_EQ(scaled_length(3, 1.5f), 5);
  EXPECT_EQ(scaled_length(680, 1.25f), 850);
  EXPECT_EQ(scaled_length(1e12, 1.0f), 2147483647);
  EXPECT_EQ(scaled_length(std::nan(""), 1.0f), 0);
}

TEST(PanelLayout, FrameHeightsAndTheLeftColumn) {
  struct Case {
    const char* what;
    float scale;
    int32_t min_height;
    std::optional<std::string> note;
    int32_t width, height;
  };
  const Case cases[] = {
      {"short page at 96 DPI", 1.0f, 280, std::nullopt, 680, 280},
      {"short page at 144 DPI", 1.5f, 280, std::nullopt, 1020, 420},
      {"a very long note is cut at 478", 1.0f, 280, std::string(200, 'x') + std::string(900, '\n'),
       680, 28 + 10 + 14 + 478 + 14 + 6 + 38 + 22},
      {"the window stops at 640", 1.0f, 900, std::nullopt, 680, 640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetupPage page = short_page();
    page.min_height = c.min_height;
    page.note = c.note;
    const auto layout = pc_ui_layout(page, c.scale, fixed_measure);
    EXPECT_EQ(layout.width, c.width);
    EXPECT_EQ(layout.height, c.height);
    // The dark column first, the icon last.
    const auto* column = std::get_if<RoundRect>(&layout.draw_items.front());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(*column, (RoundRect{0, 0x0B1B3A, 0, 0, scaled_length(210, c.scale), c.height}));
    EXPECT_TRUE(std::holds_alternative<BrandIcon>(layout.draw_items.back()));
    const auto* name = find_run(layout, "Kestrovan");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->font, 0);
    EXPECT_FALSE(name->wrap);
    if (c.note) {
      EXPECT_EQ(find_run(layout, *c.note)->h, 478);
    }
  }
}

TEST(PanelLayout, ResultRowsAndTheirNotes) {
  SetupPage page = short_page();
  page.checks = {
      check_item("Installed", true, std::nullopt, UiLang::English),
      check_item("Autostart", false, std::string("one\ntwo\nthree\nfour\nfive"), UiLang::English)};
  const auto layout = pc_ui_layout(page, 1.0f, fixed_measure);
  // The five-line note is cut to three lines of font 5.
  const auto* note = find_run(layout, "one\ntwo\nthree\nfour\nfive");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->h, 30);
  EXPECT_EQ(note->font, 5);
  EXPECT_EQ(note->colour, 0x475569u);
  // Marks: a tick on the green circle, a dash on the grey one.
  int ticks = 0, dashes = 0;
  for (const auto& item : layout.draw_items) {
    ticks += std::holds_alternative<Tick>(item);
    dashes += std::holds_alternative<Dash>(item);
  }
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(dashes, 1);
  ASSERT_NE(find_round(layout, 0xE8F5EC), nullptr);
  EXPECT_EQ(find_round(layout, 0xE8F5EC)->radius, 11.0f);
  // The label sits beside the 22-px circle, centred on it when shorter: (22 - 10) / 2.
  const auto* label = find_run(layout, "Installed");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->x, 240 + 22 + 10);
  const int32_t first_top = 28 + 10 + 14;
  EXPECT_EQ(label->y, first_top + 6);
}

TEST(PanelLayout, EntryFieldsBordersAndTheMessageLine) {
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    SetupPage page = pin_entry_page(0, UiLang::English);
    const auto layout = pc_ui_layout(page, scale, fixed_measure);
    ASSERT_EQ(layout.entry_boxes.size(), page.entry_labels.size());
    ASSERT_TRUE(layout.message_control);
    EXPECT_EQ(layout.text_controls[*layout.message_control].text, "");
    const int32_t border = scale == 1.0f ? 1 : 2;
    const auto* outer = find_round(layout, 0xCBD2DC);
    const auto* inner = find_round(layout, 0xFFFFFF);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->x - outer->x, border);
    EXPECT_EQ(outer->w - inner->w, 2 * border);
    EXPECT_EQ(outer->w, scaled_length(240, scale));
    // The edit control is linked to its label's control.
    EXPECT_EQ(layout.text_controls[layout.entry_boxes[0].label_control].text, page.entry_labels[0]);
  }
  // A message is drawn in the error colour; a page without entries has no message line.
  SetupPage page = pin_entry_page(1, UiLang::English);
  page.message = {PageMessage::Kind::Error, "The PINs differ."};
  const auto layout = pc_ui_layout(page, 1.0f, fixed_measure);
  ASSERT_NE(find_run(layout, "The PINs differ."), nullptr);
  EXPECT_EQ(find_run(layout, "The PINs differ.")->colour, 0xB91C1Cu);
  EXPECT_FALSE(pc_ui_layout(short_page(), 1.0f, fixed_measure).message_control);
}

TEST(PanelLayout, ButtonsRightToLeftAndTheCopyButtonInThePanel) {
  SetupPage page = short_page();
  page.buttons = {{"No", Close{}, false}, {"OK", Answer{true}, true}};
  const auto layout = pc_ui_layout(page, 1.0f, fixed_measure);
  ASSERT_EQ(layout.button_places.size(), 2u);
  // "OK" in the semi-bold font is 2 x 20 + 36 = 76, so 88; "No" is 88 too, left of it.
  EXPECT_EQ(layout.button_places[1].x, 680 - 30 - 88);
  EXPECT_EQ(layout.button_places[1].w, 88);
  EXPECT_EQ(layout.button_places[0].x, 680 - 30 - 88 - 10 - 88);
  EXPECT_EQ(layout.button_places[0].y, 280 - 38 - 22);
  page.buttons = {{"Go", Close{}, false}, {"Continue", Answer{true}, true}};
  const auto wide = pc_ui_layout(page, 1.0f, fixed_measure);
  EXPECT_EQ(wide.button_places[1].w, 8 * 20 + 36);
  EXPECT_EQ(wide.button_places[0].w, 88);

  // The pairing page's Copy button sits in the code row, not in the bottom row.
  const PairingView code = state::SetupCode{"123456", 300};
  const SetupPage pairing = pairing_page(code, "https://hub.example.com", false, UiLang::English);
  const auto with_code = pc_ui_layout(pairing, 1.0f, fixed_measure);
  for (const auto& place : with_code.button_places) {
    if (std::holds_alternative<Copy>(place.button.action)) {
      EXPECT_LT(place.y + place.h, with_code.height - 38 - 22);
      EXPECT_GE(place.w, 84);
    }
  }
}

TEST(PanelLayout, TheCodePanelKeepsItsHeightWhenTheExpiryLineEmpties) {
  const PairingView code = state::SetupCode{"123456", 300};
  SetupPage page = pairing_page(code, "https://hub.example.com", false, UiLang::English);
  ASSERT_TRUE(page.code_panel);
  ASSERT_FALSE(page.code_panel->expiry.empty());
  const auto before = pc_ui_layout(page, 1.0f, fixed_measure);
  page.code_panel->expiry.clear();
  const auto after = pc_ui_layout(page, 1.0f, fixed_measure);
  const auto* panel_before = find_round(before, 0xEAF1FE);
  const auto* panel_after = find_round(after, 0xEAF1FE);
  ASSERT_NE(panel_before, nullptr);
  ASSERT_NE(panel_after, nullptr);
  EXPECT_EQ(panel_before->h, panel_after->h);
  EXPECT_EQ(before.height, after.height);
}

// With the real fonts: the sizes the examples name.
TEST(PanelLayout, RealFontsShortPageAndButtons) {
  ScopedTextServices text;
  SetupPage page = short_page();
  page.buttons = {{"OK", Close{}, false}};
  auto view = make_page_view(page, 96, {4000, 4000}, UiLang::English);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->layout.width, 680);
  EXPECT_EQ(view->layout.height, 280);
  EXPECT_EQ(view->layout.button_places[0].w, 88);
  auto large = make_page_view(pin_entry_page(0, UiLang::Korean), 144, {4000, 4000}, UiLang::Korean);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->layout.width, 1020);
  EXPECT_EQ(large->scale, 1.5f);
  const auto* inner = find_round(large->layout, 0xFFFFFF);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->x, 360 + 2);
}

}  // namespace
}  // namespace kestrovan::ui
