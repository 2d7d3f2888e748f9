// The setup window's fonts, by the kind of text they draw.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrovan::ui {

// One font of the setup window, by text kind 0..10.
struct FontSpec {
  int size = 0;  // in points at 100 %
  int weight = 400;
  bool segoe_ui = false;  // "Segoe UI"; otherwise the window's text face
};
inline constexpr std::string_view kSegoeUi = "Segoe UI";
FontSpec font_for_kind(int kind);
// CreateFontW's height: minus (size × scale, rounded to the nearest integer, at most 2147483647);
// 0 for a scale that is not a number.
int32_t font_height(int size, double scale);

}  // namespace kestrovan::ui
