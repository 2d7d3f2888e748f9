// The setup window's page laid out: the shapes to fill, the text runs with their fonts and
// colours, the places of the buttons and of the masked entry fields, the invisible text controls
// that carry each visible text for screen readers, and the client size. A pure computation over
// the page, the scale and a text measurer; the painter draws from its result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/setup_pages.h"

namespace kestrovan::ui {

inline constexpr std::string_view kProductName = "Kestrovan";

struct RoundRect {
  float radius = 0;  // 0 a plain rectangle; half the side a circle
  uint32_t colour = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const RoundRect&) const = default;
};
struct Tick {
  uint32_t colour = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Tick&) const = default;
};
struct Dash {
  uint32_t colour = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Dash&) const = default;
};
struct BrandIcon {
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const BrandIcon&) const = default;
};
using DrawItem = std::variant<RoundRect, Tick, Dash, BrandIcon>;

struct TextRun {
  std::string text;
  int32_t x = 0, y = 0, w = 0, h = 0;
  uint32_t colour = 0;
  bool wrap = false;    // word-wrapped within w, else one line
  bool centre = false;  // one line centred in the box
  uint8_t font = 0;     // the font kind, 0 to 10
  bool operator==(const TextRun&) const = default;
};

struct ButtonPlace {
  PageButton button;
  int32_t x = 0, y = 0, w = 0, h = 0;
};

struct TextControl {
  std::string text;
  int32_t x = 0, y = 0, w = 0, h = 0;
};

struct EntryBox {
  int32_t x = 0, y = 0, w = 0, h = 0;
  size_t label_control = 0;  // index in text_controls
};

struct PageLayout {
  std::optional<size_t> message_control;
  std::vector<DrawItem> draw_items;
  std::vector<TextRun> text_runs;
  std::vector<ButtonPlace> button_places;
  std::vector<TextControl> text_controls;
  std::vector<EntryBox> entry_boxes;
  int32_t width = 0;
  int32_t height = 0;
};

struct TextSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const TextSize&) const = default;
};
// Measures a text in a font kind, word-wrapped at `width` or on one line; an empty text is 0 x 0.
using TextMeasurer =
    std::function<TextSize(std::string_view text, uint8_t font, bool wrap, int32_t width)>;

// x × scale rounded to the nearest integer, halves away from zero; at most 2147483647, 0 for NaN.
int32_t scaled_length(double x, float scale);

PageLayout pc_ui_layout(const SetupPage& page, float scale, const TextMeasurer& measure);

}  // namespace kestrovan::ui
