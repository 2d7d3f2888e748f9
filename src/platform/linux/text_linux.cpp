// The text family over FreeType (glyph outlines, hinting, coverage) and HarfBuzz (shaping).
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/text.h"

namespace kestrovan::platform {
namespace {

// The largest character height drawn; larger asks are drawn at this height.
constexpr int32_t kMaxEmPixels = 2048;
constexpr int32_t kDefaultEmPixels = 16;
constexpr int32_t kWinErrorFontMissing = 2;
constexpr int32_t kWinErrorBadFont = 13;

struct FontFile {
  std::string path;
  std::string_view package;
};

FontFile font_file_of(std::string_view root, bool korean, bool bold) {
  if (korean)
    return {fmt::format("{}/nanum/{}", root, bold ? "NanumGothicBold.ttf" : "NanumGothic.ttf"),
            "fonts-nanum"};
  return {fmt::format("{}/dejavu/{}", root, bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf"),
          "fonts-dejavu-core"};
}

// One face at one character height, with its HarfBuzz font.
struct SizedFace {
  FT_Face face = nullptr;
  hb_font_t* hb = nullptr;
  int32_t ascent = 0;
  int32_t height = 0;
  ~SizedFace() {
    if (hb)
      hb_font_destroy(hb);
    else if (face)
      FT_Done_Face(face);
  }
};

// One shaped glyph: which face, which glyph, where (26.6 pixels from the line's start).
struct PlacedGlyph {
  const SizedFace* face;
  uint32_t glyph;
  int64_t x;
  int64_t y;
};

struct ShapedLine {
  std::vector<PlacedGlyph> glyphs;
  int64_t advance = 0;  // 26.6
  LineMetrics metrics;
};

// Each byte that starts no well-formed sequence is one U+FFFD.
std::vector<uint32_t> text_code_points(std::string_view text) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (auto cp = decode_utf8(text, i)) {
      out.push_back(static_cast<uint32_t>(cp->code));
      i += cp->length;
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

class LinuxText final : public Text {
 public:
  explicit LinuxText(std::string_view font_root) : font_root_(font_root) {
    FT_Init_FreeType(&library_);
  }
  ~LinuxText() override {
    faces_.clear();
    if (library_)
      FT_Done_FreeType(library_);
  }

  Outcome<LineMetrics> metrics(const FontChoice& font) override {
    std::lock_guard lock(mutex_);
    auto faces = faces_for(font);
    if (!faces)
      return Err<SysError>{faces.error()};
    return LineMetrics{faces->first->ascent, faces->first->height};
  }

  Outcome<LineExtent> measure_line(const FontChoice& font, std::string_view text) override {
    std::lock_guard lock(mutex_);
    auto line = shape(font, text);
    if (!line)
      return Err<SysError>{line.error()};
    return LineExtent{pixels_of(line->advance), line->metrics.height};
  }

  Outcome<LineMask> draw_line(const FontChoice& font, std::string_view text) override {
    std::lock_guard lock(mutex_);
    auto line = shape(font, text);
    if (!line)
      return Err<SysError>{line.error()};
    LineMask mask;
    mask.width = pixels_of(line->advance);
    mask.height = line->metrics.height;
    mask.coverage.assign(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height), 0);
    for (const auto& glyph : line->glyphs) {
      FT_Face face = glyph.face->face;
      if (FT_Load_Glyph(face, glyph.glyph, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0 ||
          FT_Render_Glyph(face->glyph, FT_RENDER_MODE_LIGHT) != 0)
        continue;
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)
        continue;
      const int32_t left = pixels_of(glyph.x) + face->glyph->bitmap_left;
      const int32_t top = line->metrics.ascent - face->glyph->bitmap_top - pixels_of(glyph.y);
      for (int32_t row = 0; row < static_cast<int32_t>(bitmap.rows); ++row) {
        const int32_t y = top + row;
        if (y < 0 || y >= mask.height)
          continue;
        const uint8_t* src = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
        for (int32_t col = 0; col < static_cast<int32_t>(bitmap.width); ++col) {
          const int32_t x = left + col;
          if (x < 0 || x >= mask.width)
            continue;
          auto& out = mask.coverage[static_cast<size_t>(y) * static_cast<size_t>(mask.width) +
                                    static_cast<size_t>(x)];
          out = static_cast<uint8_t>(std::min(255, out + src[col]));
        }
      }
    }
    return mask;
  }

 private:
  static int32_t pixels_of(int64_t units) { return static_cast<int32_t>((units + 32) >> 6); }

  Outcome<const std::string*> file_bytes(const FontFile& file) {
    auto found = files_.find(file.path);
    if (found != files_.end())
      return &found->second;
    std::ifstream in(file.path, std::ios::binary);
    if (!in)
      return sys_error(kWinErrorFontMissing,
                       fmt::format("the font file {} is missing (install the Debian package {})",
                                   file.path, file.package));
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      return sys_error(kWinErrorBadFont, fmt::format("the font file {} cannot be read", file.path));
    return &files_.emplace(file.path, std::move(bytes)).first->second;
  }

  Outcome<const SizedFace*> sized_face(const FontFile& file, const FontChoice& font) {
    auto bytes = file_bytes(file);
    if (!bytes)
      return Err<SysError>{bytes.error()};
    const auto key = std::make_pair(file.path, font.height);
    if (auto found = faces_.find(key); found != faces_.end())
      return found->second.get();
    auto sized = std::make_unique<SizedFace>();
    if (!library_ ||
        FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>((*bytes)->data()),
                           static_cast<FT_Long>((*bytes)->size()), 0, &sized->face) != 0)
      return sys_error(kWinErrorBadFont, fmt::format("the font file {} cannot be read", file.path));
    FT_Face face = sized->face;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const double upem = face->units_per_EM > 0 ? face->units_per_EM : 2048;
    const double win_ascent = os2 && os2->version != 0xFFFF ? os2->usWinAscent : face->ascender;
    const double win_descent =
        os2 && os2->version != 0xFFFF ? os2->usWinDescent : -static_cast<double>(face->descender);
    double em = kDefaultEmPixels;
    if (font.height < 0)
      em = -static_cast<double>(font.height);
    else if (font.height > 0)
      em = std::round(font.height * upem / std::max(1.0, win_ascent + win_descent));
    const auto em_pixels = static_cast<FT_UInt>(std::clamp(em, 1.0, double{kMaxEmPixels}));
    if (FT_Set_Pixel_Sizes(face, 0, em_pixels) != 0)
      return sys_error(kWinErrorBadFont,
                       fmt::format("the font file {} cannot be sized", file.path));
    sized->ascent = static_cast<int32_t>(std::lround(win_ascent * em_pixels / upem));
    sized->height =
        sized->ascent + static_cast<int32_t>(std::lround(win_descent * em_pixels / upem));
    sized->hb = hb_ft_font_create_referenced(face);
    FT_Done_Face(face);  // the HarfBuzz font holds the reference now
    hb_ft_font_set_load_flags(sized->hb, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT);
    return faces_.emplace(key, std::move(sized)).first->second.get();
  }

  // The asked face and the other one, for the characters the first lacks.
  Outcome<std::pair<const SizedFace*, const SizedFace*>> faces_for(const FontChoice& font) {
    bool korean = false;
    if (font.face == kFaceMalgunGothic)
      korean = true;
    else if (font.face != kFaceSegoeUi)
      return sys_error(kWinErrorFontMissing,
                       fmt::format("no font file for the face \"{}\"", font.face));
    const bool bold = font.weight >= 600;
    auto primary = sized_face(font_file_of(font_root_, korean, bold), font);
    if (!primary)
      return Err<SysError>{primary.error()};
    auto other = sized_face(font_file_of(font_root_, !korean, bold), font);
    if (!other)
      return Err<SysError>{other.error()};
    return std::make_pair(*primary, *other);
  }

  Outcome<ShapedLine> shape(const FontChoice& font, std::string_view text) {
    auto faces = faces_for(font);
    if (!faces)
      return Err<SysError>{faces.error()};
    const SizedFace* primary = faces->first;
    const SizedFace* other = faces->second;
    ShapedLine line;
    line.metrics = {primary->ascent, primary->height};
    std::vector<uint32_t> points = text_code_points(text);
    std::erase_if(points, [](uint32_t cp) { return cp == '\n' || cp == '\r'; });
    auto face_of = [&](uint32_t cp) {
      if (cp == ' ' || FT_Get_Char_Index(primary->face, cp) != 0 ||
          FT_Get_Char_Index(other->face, cp) == 0)
        return primary;
      return other;
    };
    size_t start = 0;
    while (start < points.size()) {
      const SizedFace* face = face_of(points[start]);
      size_t end = start + 1;
      while (end < points.size() && face_of(points[end]) == face)
        ++end;
      hb_buffer_t* buffer = hb_buffer_create();
      hb_buffer_add_utf32(buffer, points.data(), static_cast<int>(points.size()),
                          static_cast<unsigned>(start), static_cast<int>(end - start));
      hb_buffer_guess_segment_properties(buffer);
      hb_shape(face->hb, buffer, nullptr, 0);
      unsigned count = 0;
      const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
      const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
      for (unsigned g = 0; g < count; ++g) {
        line.glyphs.push_back({face, infos[g].codepoint, line.advance + positions[g].x_offset,
                               positions[g].y_offset});
        line.advance += positions[g].x_advance;
      }
      hb_buffer_destroy(buffer);
      start = end;
    }
    return line;
  }

  const std::string font_root_;
  std::mutex mutex_;
  FT_Library library_ = nullptr;
  std::map<std::string, std::string> files_;
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<SizedFace>> faces_;
};

}  // namespace

std::unique_ptr<Text> make_linux_text(std::string_view font_root) {
  return std::make_unique<LinuxText>(font_root);
}

}  // namespace kestrovan::platform
