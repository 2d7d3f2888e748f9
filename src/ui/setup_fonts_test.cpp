#include "ui/setup_fonts.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrovan::ui {
namespace {

TEST(SetupFonts, FontHeightIsTheNegatedRoundedScaledSize) {
  EXPECT_EQ(font_height(font_for_kind(0).size, 1.5), -33);
  EXPECT_TRUE(font_for_kind(0).segoe_ui);
  EXPECT_EQ(font_for_kind(9).weight, 600);
  EXPECT_EQ(font_height(13, 1.25), -16);
  EXPECT_EQ(font_height(10, 1e300), -2147483647);
  EXPECT_EQ(font_height(10, -1e300), 2147483647);
  EXPECT_EQ(font_height(10, std::nan("")), 0);
}

}  // namespace
}  // namespace kestrovan::ui
