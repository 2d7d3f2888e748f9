// The text family: measuring and drawing one line of text in a named face, in place of GDI's
// fonts. A face is asked for by the name the program uses ("Segoe UI", "Malgun Gothic"); a
// character the face lacks is drawn in the other face, so a Korean name in an English line
// still shows. Lines are shaped as a whole (kerning, ligatures, Hangul), so a line's width is not
// the sum of its characters' widths. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

inline constexpr std::string_view kFaceSegoeUi = "Segoe UI";
inline constexpr std::string_view kFaceMalgunGothic = "Malgun Gothic";

struct FontChoice {
  std::string face;
  // As GDI takes it: -n asks for a character height (em) of n pixels, n for a cell height
  // (ascent + descent) of n pixels; 0 is 16 pixels of character height.
  int32_t height = 0;
  int32_t weight = 400;  // 600 and above draw bold
  bool operator==(const FontChoice&) const = default;
};

struct LineMetrics {
  int32_t ascent = 0;  // from the line's top to its baseline
  int32_t height = 0;  // the line height: the face's ascent and descent for Windows, scaled
};

struct LineExtent {
  int32_t width = 0;
  int32_t height = 0;  // the line height
};

// One line drawn as 8-bit coverage, `width` x `height` bytes, rows top to bottom; the line's top
// left corner is the mask's. `width` is the line's advance width: ink that reaches past the
// first or last advance is cut.
struct LineMask {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> coverage;
};

class Text {
 public:
  virtual ~Text() = default;
  virtual Outcome<LineMetrics> metrics(const FontChoice& font) = 0;
  // The text is UTF-8 and drawn as one line; a line feed in it is drawn as nothing.
  virtual Outcome<LineExtent> measure_line(const FontChoice& font, std::string_view text) = 0;
  virtual Outcome<LineMask> draw_line(const FontChoice& font, std::string_view text) = 0;
};

// FreeType and HarfBuzz over Debian's font files: "Segoe UI" is DejaVu Sans (fonts-dejavu-core),
// "Malgun Gothic" is NanumGothic (fonts-nanum). A missing font file is an error naming its
// package. `font_root` holds the dejavu/ and nanum/ folders.
inline constexpr std::string_view kDebianFontRoot = "/usr/share/fonts/truetype";
std::unique_ptr<Text> make_linux_text(std::string_view font_root = kDebianFontRoot);

}  // namespace kestrovan::platform
