#include "platform/text.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kestrovan::platform {
namespace {

int64_t ink_of(const LineMask& mask) {
  return std::accumulate(mask.coverage.begin(), mask.coverage.end(), int64_t{0});
}

TEST(LinuxText, LineHeightIsTheWindowsAscentAndDescentScaled) {
  auto text = make_linux_text();
  for (const auto* face : {kFaceSegoeUi.data(), kFaceMalgunGothic.data()}) {
    auto small = text->metrics({face, -13, 400});
    auto large = text->metrics({face, -26, 400});
    ASSERT_TRUE(small) << small.error().text;
    ASSERT_TRUE(large) << large.error().text;
    // Larger than the character height, as GDI's cell is, and growing with it.
    EXPECT_GT(small->height, 13) << face;
    EXPECT_NEAR(large->height, 2 * small->height, 2) << face;
    EXPECT_GT(small->ascent, 0);
    EXPECT_LT(small->ascent, small->height);
    // A positive height asks for the cell: the line is that tall.
    auto cell = text->metrics({face, small->height, 400});
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->height, small->height) << face;
  }
}

TEST(LinuxText, MeasuresAndDrawsOneLine) {
  auto text = make_linux_text();
  const FontChoice font{std::string(kFaceSegoeUi), -14, 400};
  auto empty = text->measure_line(font, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 0);
  auto short_line = text->measure_line(font, "Kestrovan");
  auto long_line = text->measure_line(font, "Kestrovan Kestrovan");
  ASSERT_TRUE(short_line && long_line);
  EXPECT_GT(short_line->width, 40);
  EXPECT_GT(long_line->width, 2 * short_line->width);
  // Bold is wider.
  auto bold = text->measure_line({font.face, -14, 700}, "Kestrovan");
  ASSERT_TRUE(bold);
  EXPECT_GT(bold->width, short_line->width);
  auto mask = text->draw_line(font, "Kestrovan");
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->width, short_line->width);
  EXPECT_EQ(mask->height, short_line->height);
  EXPECT_EQ(mask->coverage.size(), size_t(mask->width) * size_t(mask->height));
  EXPECT_GT(ink_of(*mask), 255 * 20);
  // A line feed is not drawn: the line is the same as without it.
  auto fed = text->measure_line(font, "Kestro\nvan");
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->width, short_line->width);
}

TEST(LinuxText, ACharacterTheFaceLacksTakesTheOtherFace) {
  auto text = make_linux_text();
  // DejaVu Sans has no Hangul; the line still shows the name in NanumGothic.
  auto mask = text->draw_line({std::string(kFaceSegoeUi), -14, 400}, "김민수");
  ASSERT_TRUE(mask) << mask.error().text;
  EXPECT_GT(mask->width, 30);
  EXPECT_GT(ink_of(*mask), 255 * 30);
  // And NanumGothic draws Latin letters itself.
  auto latin = text->draw_line({std::string(kFaceMalgunGothic), -14, 400}, "Setup");
  ASSERT_TRUE(latin);
  EXPECT_GT(ink_of(*latin), 255 * 10);
  // Ill-formed UTF-8 draws a replacement, not a failure.
  EXPECT_TRUE(text->draw_line({std::string(kFaceSegoeUi), -14, 400},
                              "a\xff"
                              "b"));
}

TEST(LinuxText, AMissingFontFileIsAnErrorNamingItsPackage) {
  auto text = make_linux_text("/nonexistent-fonts");
  auto english = text->metrics({std::string(kFaceSegoeUi), -14, 400});
  ASSERT_FALSE(english);
  EXPECT_NE(english.error().text.find("/nonexistent-fonts/dejavu/DejaVuSans.ttf"),
            std::string::npos);
  EXPECT_NE(english.error().text.find("fonts-dejavu-core"), std::string::npos);
  auto korean = text->draw_line({std::string(kFaceMalgunGothic), -14, 700}, "x");
  ASSERT_FALSE(korean);
  EXPECT_NE(korean.error().text.find("NanumGothicBold.ttf"), std::string::npos);
  EXPECT_NE(korean.error().text.find("fonts-nanum"), std::string::npos);
}

TEST(LinuxText, AnUnknownFaceIsAnError) {
  auto text = make_linux_text();
  auto line = text->measure_line({"Comic Sans MS", -14, 400}, "x");
  ASSERT_FALSE(line);
  EXPECT_NE(line.error().text.find("Comic Sans MS"), std::string::npos);
}

}  // namespace
}  // namespace kestrovan::platform
