#include "ui/page_paint.h"

#include <gtest/gtest.h>

#include "media/png.h"
#include "ui/brand.h"
#include "ui/testing/text_services_test_support.h"

namespace kestrovan::ui {
namespace {

class PagePaint : public ::testing::Test {
 protected:
  ScopedTextServices text_;
  PageFonts fonts_ = ui_fonts(1.0f, UiLang::English);
  const platform::FontChoice& body() const { return fonts_[7]; }
  int32_t width_of(std::string_view s) const { return measure_text(fonts_, s, 7, false, 0).width; }
};

TEST_F(PagePaint, WrapsGreedilyAtBlanks) {
  const int32_t two_words = width_of("alpha beta");
  struct Case {
    const char* what;
    std::string text;
    int32_t width;
    std::string wrapped;
  };
  const Case cases[] = {
      {"fits", "alpha beta", two_words, "alpha beta"},
      {"one pixel short", "alpha beta", two_words - 1, "alpha\nbeta"},
      {"two blanks keep an empty word", "alpha  beta", 10000, "alpha  beta"},
      {"a long word stands alone", "a supercalifragilistic b", width_of("a super"),
       "a\nsupercalifragilistic\nb"},
      {"line feeds always break", "alpha\nbeta", 10000, "alpha\nbeta"},
      {"empty", "", 100, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wrap_text_to_width(body(), c.text, c.width), c.wrapped) << c.what;
}

TEST_F(PagePaint, MeasuresWrappedAndSingleLines) {
  const int32_t lh = measure_text(fonts_, "Ag", 7, false, 0).height;
  EXPECT_GT(lh, 13);
  EXPECT_EQ(measure_text(fonts_, "", 7, true, 100), (TextSize{0, 0}));
  // Not wrapped: a line feed does not break the line.
  EXPECT_EQ(measure_text(fonts_, "alpha\nbeta", 7, false, 0).height, lh);
  EXPECT_EQ(measure_text(fonts_, "alpha\nbeta", 7, true, 10000).height, 2 * lh);
  // Wrapped: as wide as the widest line, which may pass the width for one long word.
  const auto one_word = measure_text(fonts_, "supercalifragilistic", 7, true, 20);
  EXPECT_EQ(one_word.height, lh);
  EXPECT_GT(one_word.width, 20);
}

TEST_F(PagePaint, RunsStayInTheirBoxesAndCutWithAnEllipsis) {
  const int32_t lh = measure_text(fonts_, "Ag", 7, false, 0).height;
  struct Case {
    const char* what;
    TextRun run;
    int32_t lines;
  };
  const Case cases[] = {
      {"a word wider than the box",
       {"supercalifragilistic", 10, 5, 40, 2 * lh, 0, true, false, 7},
       1},
      {"only whole lines that fit",
       {"one two three four", 10, 5, 30, 2 * lh + lh / 2, 0, true, false, 7},
       2},
      {"one line", {"one two three four", 10, 5, 60, lh, 0, false, false, 7}, 1},
      {"centred", {"OK", 10, 5, 80, 30, 0, false, true, 8}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto canvas = canvas_new(200, 100, 0xFFFFFF);
    EXPECT_EQ(paint_text_run(canvas, c.run, fonts_), c.lines);
    int ink = 0;
    for (int32_t y = 0; y < canvas.height; ++y) {
      for (int32_t x = 0; x < canvas.width; ++x) {
        if (canvas.at(x, y) == 0xFFFFFF)
          continue;
        ++ink;
        EXPECT_TRUE(x >= c.run.x && x < c.run.x + c.run.w && y >= c.run.y && y < c.run.y + c.run.h)
            << x << "," << y;
      }
    }
    EXPECT_GT(ink, 10);
  }
}

TEST_F(PagePaint, AFiveLineRowNoteShowsThreeLines) {
  SetupPage page = page_frame("https://hub.example.com", 280, UiLang::English);
  page.heading = "Done";
  page.checks = {
      check_item("Autostart", false, std::string("one\ntwo\nthree\nfour\nfive"), UiLang::English)};
  auto view = make_page_view(page, 96, {4000, 4000}, UiLang::English);
  ASSERT_TRUE(view);
  const auto painted = paint_page_view(*view, nullptr);
  for (size_t i = 0; i < view->layout.text_runs.size(); ++i) {
    if (view->layout.text_runs[i].text.starts_with("one\n"))
      EXPECT_EQ(painted.lines_drawn[i], 3);
  }
}

TEST_F(PagePaint, PageViewShrinksToTheWorkAreaInSteps) {
  SetupPage page = pin_entry_page(1, UiLang::English);
  auto fits = make_page_view(page, 192, {4000, 4000}, UiLang::English);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->scale, 2.0f);
  const int32_t full_w = fits->layout.width;  // 1360
  const int32_t full_h = fits->layout.height;
  // A work area 3/4 of the page: floor(0.75 x 2 x 20) / 20 = 1.5.
  auto shrunk = make_page_view(page, 192, {full_w * 3 / 4, full_h * 3 / 4 + 100}, UiLang::English);
  ASSERT_TRUE(shrunk);
  EXPECT_LE(shrunk->scale, 1.5f);
  EXPECT_GE(shrunk->scale, 1.0f);
  EXPECT_LE(shrunk->layout.width, full_w * 3 / 4);
  // A frame around the client area counts against the work area.
  auto framed = make_page_view(page, 192, {full_w + 10, full_h + 10}, UiLang::English, [](int32_t) {
    return TextSize{40, 40};
  });
  ASSERT_TRUE(framed);
  EXPECT_LT(framed->scale, 2.0f);
  // Never below 1, and never shrunk at 96 DPI.
  auto tiny = make_page_view(page, 192, {100, 100}, UiLang::English);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->scale, 1.0f);
  auto plain = make_page_view(page, 96, {100, 100}, UiLang::English);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scale, 1.0f);
  EXPECT_EQ(plain->layout.width, 680);
}

TEST_F(PagePaint, ButtonLooks) {
  const PageButton primary{"OK", Answer{true}, true};
  const PageButton plain{"Cancel", Close{}, false};
  struct Case {
    const char* what;
    const PageButton* button;
    bool pressed, focused;
    std::vector<uint32_t> colours;
    uint32_t label;
    uint8_t font;
  };
  const Case cases[] = {
      {"primary", &primary, false, false, {0x1D4ED8}, 0xFFFFFF, 9},
      {"primary pressed", &primary, true, false, {0x1E3A8A}, 0xFFFFFF, 9},
      {"primary focused", &primary, false, true, {0x60A5FA, 0xEAF1FE, 0x1D4ED8}, 0xFFFFFF, 9},
      {"other", &plain, false, false, {0xCBD2DC, 0xFFFFFF}, 0x0F172A, 8},
      {"other pressed", &plain, true, false, {0xCBD2DC, 0xEAF1FE}, 0x0F172A, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto look = button_look(*c.button, 100, 44, 5, 1.5f, c.pressed, c.focused, 0xEAF1FE);
    std::vector<uint32_t> colours;
    for (const auto& item : look.items)
      colours.push_back(std::get<RoundRect>(item).colour);
    EXPECT_EQ(colours, c.colours);
    EXPECT_EQ(look.label.colour, c.label);
    EXPECT_EQ(look.label.font, c.font);
    EXPECT_TRUE(look.label.centre);
    EXPECT_EQ(look.label.x, 5);
    EXPECT_EQ(look.label.w, 90);
    // The body's corner radius is round(10 s).
    EXPECT_EQ(std::get<RoundRect>(look.items[c.focused ? 2 : 0]).radius, 15.0f);
  }
  // The ring: radius i + r over the button, then the gap at d = i - max(1, i - round(2s)).
  const auto ring = button_look(primary, 100, 44, 5, 1.5f, false, true, 0xFFFFFF);
  EXPECT_EQ(std::get<RoundRect>(ring.items[0]), (RoundRect{20.0f, 0x60A5FA, 0, 0, 100, 44}));
  EXPECT_EQ(std::get<RoundRect>(ring.items[1]), (RoundRect{17.0f, 0xFFFFFF, 3, 3, 94, 38}));
}

TEST_F(PagePaint, TextControlsShowThePageUnderThemAndNoIconDrawsNothing) {
  const PairingView code = state::SetupCode{"123456", 300};
  const SetupPage page = pairing_page(code, "https://hub.example.com", false, UiLang::English);
  auto view = make_page_view(page, 96, {4000, 4000}, UiLang::English);
  ASSERT_TRUE(view);
  auto icon = media::decode_png_rgba(brand_png(256));
  ASSERT_TRUE(icon);
  const auto whole = paint_page_view(*view, &*icon);
  ASSERT_FALSE(view->layout.text_controls.empty());
  for (size_t i = 0; i < view->layout.text_controls.size(); ++i) {
    const auto& control = view->layout.text_controls[i];
    auto picture = paint_text_control(*view, i, &*icon);
    ASSERT_TRUE(picture);
    for (int32_t y = 0; y < std::min(picture->height, whole.canvas.height - control.y); ++y) {
      for (int32_t x = 0; x < std::min(picture->width, whole.canvas.width - control.x); ++x) {
        if (control.w > 0 && control.h > 0)
          ASSERT_EQ(picture->at(x, y), whole.canvas.at(control.x + x, control.y + y)) << i;
      }
    }
  }
  EXPECT_FALSE(paint_text_control(*view, view->layout.text_controls.size(), nullptr));
  // Without the icon picture the icon's box shows the column's colour.
  const auto bare = paint_page_view(*view, nullptr);
  const int32_t middle = 24 + 28;
  EXPECT_EQ(bare.canvas.at(middle, middle), 0x0B1B3Au);
  EXPECT_NE(whole.canvas.at(middle, middle), 0x0B1B3Au);
}

TEST(PageViewFonts, AMissingFontFileIsOneClearError) {
  auto services = std::make_unique<platform::Services>();
  services->text = platform::make_linux_text("/nonexistent-fonts");
  platform::ScopedServices scope(std::move(services));
  auto view = make_page_view(remove_confirm_page(UiLang::Korean), 96, {4000, 4000}, UiLang::Korean);
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().text.find("fonts-"), std::string::npos) << view.error().text;
}

}  // namespace
}  // namespace kestrovan::ui
