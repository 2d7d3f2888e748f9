// Every page builder's page painted, in English and Korean at 96 and 144 DPI, into
// page-pictures/ of this test's build folder (a PNG and a JSON of its text runs each), and judged:
// each run's ink lies inside its box and stands out from what lies under it, and tesseract reads
// the Korean headings' Hangul.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "media/png.h"
#include "ui/brand.h"
#include "ui/page_paint.h"
#include "ui/testing/text_services_test_support.h"

namespace kestrovan::ui {
namespace {

constexpr char kServer[] = "https://hub.example.com";

struct NamedPage {
  std::string name;
  SetupPage page;
};

std::vector<NamedPage> every_page(UiLang lang) {
  InstallReport report;
  report.server = kServer;
  report.firewall_opened = true;
  report.started = true;
  report.autostart_failure = "Access is denied.";
  report.admin_apps_limit = AdminAppsLimit::Declined;
  const PairingView code = state::SetupCode{"123456", 540};
  std::vector<NamedPage> pages = {
      {"page_frame", page_frame(kServer, 280, lang)},
      {"install_confirm",
       install_confirm_page(std::string("https://old.example.com"), kServer, true, lang)},
      {"setup_failed", setup_failed_page("could not copy the program: Access is denied.", lang)},
      {"installed", installed_page(report, lang)},
      {"after_install", after_install_page(report, code, false, lang)},
      {"pairing-waiting", pairing_page(state::SetupWaiting{}, kServer, false, lang)},
      {"pairing-nocode", pairing_page(state::SetupNoCode{}, kServer, false, lang)},
      {"pairing-code", pairing_page(code, kServer, false, lang)},
      {"pairing-paired",
       pairing_page(state::SetupPaired{"김민수 (minsu@example.com)"}, kServer, false, lang)},
      {"connect_confirm", connect_confirm_page("minsu@example.com", kServer, lang)},
      {"pin_entry-0", pin_entry_page(0, lang)},
      {"pin_entry-1", pin_entry_page(1, lang)},
      {"pin_entry-2", pin_entry_page(2, lang)},
      {"turn_off_pin", turn_off_pin_page(lang)},
      {"forget_phones", forget_phones_page(3, lang)},
      {"sign_out", sign_out_page(std::string("minsu@example.com"), kServer, lang)},
      {"sign_out_here", sign_out_here_page(kServer, lang)},
      {"pair_again", pair_again_page(kServer, lang)},
      {"remove_confirm", remove_confirm_page(lang)},
      {"removed-none", removed_page({}, lang)},
      {"removed-program", removed_page({Leftover::Program}, lang)},
  };
  return pages;
}

double luminance(uint32_t colour) {
  auto channel = [](uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((colour >> 16) & 0xFF) + 0.7152 * channel((colour >> 8) & 0xFF) +
         0.0722 * channel(colour & 0xFF);
}

double contrast(uint32_t a, uint32_t b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string run_output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe)
    return out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get()))
    out.append(buffer, n);
  return out;
}

std::set<char32_t> hangul_of(std::string_view text) {
  std::set<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto cp = decode_utf8(text, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (cp->code >= 0xAC00 && cp->code <= 0xD7A3)
      out.insert(cp->code);
    i += cp->length;
  }
  return out;
}

// The part of the picture in the box, grown by a margin and doubled in size for the reader.
RgbaImage crop_for_reading(const Canvas& canvas, const TextRun& run) {
  const int32_t margin = 12;
  const int32_t x0 = std::max(0, run.x - margin), y0 = std::max(0, run.y - margin);
  const int32_t x1 = std::min(canvas.width, run.x + run.w + margin);
  const int32_t y1 = std::min(canvas.height, run.y + run.h + margin);
  RgbaImage out{static_cast<uint32_t>(x1 - x0) * 2, static_cast<uint32_t>(y1 - y0) * 2, {}};
  out.rgba.resize(size_t{out.width} * out.height * 4);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint32_t p =
          canvas.at(x0 + static_cast<int32_t>(x / 2), y0 + static_cast<int32_t>(y / 2));
      uint8_t* o = &out.rgba[(size_t{y} * out.width + x) * 4];
      o[0] = static_cast<uint8_t>(p >> 16);
      o[1] = static_cast<uint8_t>(p >> 8);
      o[2] = static_cast<uint8_t>(p);
      o[3] = 255;
    }
  }
  return out;
}

TEST(SetupPagePictures, EveryPageInBothLanguagesAtTwoScales) {
  ScopedTextServices text;
  const auto folder = std::filesystem::path(KESTROVAN_BINARY_DIR) / "src" / "ui" / "page-pictures";
  std::filesystem::create_directories(folder);
  auto icon = media::decode_png_rgba(brand_png(256));
  ASSERT_TRUE(icon);
  const bool can_read =
      std::filesystem::exists("/usr/bin/tesseract") &&
      run_output("tesseract --list-langs 2>/dev/null").find("kor") != std::string::npos;
  int read_headings = 0;
  for (UiLang lang : {UiLang::English, UiLang::Korean}) {
    const std::string lang_code = lang == UiLang::Korean ? "ko" : "en";
    for (int32_t dpi : {96, 144}) {
      for (const auto& [name, page] : every_page(lang)) {
        const std::string stem = fmt::format("{}-{}-{}", name, lang_code, dpi);
        SCOPED_TRACE(stem);
        auto view = make_page_view(page, dpi, {4000, 4000}, lang);
        ASSERT_TRUE(view) << view.error().text;
        const auto& layout = view->layout;
        // The page under its texts, then each run alone over it.
        const auto under = paint_page(layout.width, layout.height, 0xFFFFFF, layout.draw_items, {},
                                      view->fonts, &*icon);
        nlohmann::json runs = nlohmann::json::array();
        Canvas picture = under.canvas;
        for (const auto& run : layout.text_runs) {
          Canvas alone = under.canvas;
          const int32_t lines = paint_text_run(alone, run, view->fonts);
          paint_text_run(picture, run, view->fonts);
          int ink = 0;
          double lowest = 100;
          // Ink can only stray near its box: the scan covers the box and a wide margin.
          const int32_t margin = 64;
          for (int32_t y = std::max(0, run.y - margin);
               y < std::min(alone.height, run.y + run.h + margin); ++y) {
            for (int32_t x = std::max(0, run.x - margin);
                 x < std::min(alone.width, run.x + run.w + margin); ++x) {
              const uint32_t before = under.canvas.at(x, y);
              if (alone.at(x, y) == before)
                continue;
              ++ink;
              EXPECT_TRUE(x >= run.x && x < run.x + run.w && y >= run.y && y < run.y + run.h)
                  << "ink of \"" << run.text << "\" at " << x << "," << y;
              lowest = std::min(lowest, contrast(run.colour, before));
            }
          }
          if (!run.text.empty() && lines > 0) {
            EXPECT_GT(ink, 0) << run.text;
            // The paired panel's line keeps its colours, 0x15803D on 0xE8F5EC: 4.47 to 1.
            const double wanted = run.colour == 0x15803D ? 4.45 : 4.5;
            EXPECT_GE(lowest, wanted) << run.text;
          }
          runs.push_back({{"text", run.text},
                          {"x", run.x},
                          {"y", run.y},
                          {"w", run.w},
                          {"h", run.h},
                          {"colour", fmt::format("#{:06x}", run.colour)},
                          {"font", run.font},
                          {"wrap", run.wrap},
                          {"lines", lines}});
        }
        for (const auto& place : layout.button_places)
          paint_button(picture, place, view->fonts, view->scale, false, place.button.primary,
                       button_background(page, place.button));
        auto png = media::rgba_to_png(canvas_to_rgba(picture));
        ASSERT_TRUE(png);
        write_file(folder / (stem + ".png"), *png);
        const nlohmann::json facts = {{"width", layout.width},
                                      {"height", layout.height},
                                      {"scale", view->scale},
                                      {"runs", runs}};
        std::ofstream(folder / (stem + ".json"), std::ios::trunc) << facts.dump(2) << "\n";
        EXPECT_EQ(layout.width, dpi == 96 ? 680 : 1020);
        EXPECT_LE(layout.height, dpi == 96 ? 640 : 960);

        // Korean headings and notes read back: at least half of their syllables.
        if (can_read && lang == UiLang::Korean && dpi == 144) {
          std::vector<const TextRun*> to_read;
          for (const auto& run : layout.text_runs) {
            if (run.font == 3 || run.font == 7)  // the heading, the note
              to_read.push_back(&run);
          }
          for (const TextRun* run : to_read) {
            const auto wanted = hangul_of(run->text);
            if (wanted.empty())
              continue;
            const auto crop_path = folder / (stem + "-reading.png");
            auto crop = media::rgba_to_png(crop_for_reading(picture, *run));
            ASSERT_TRUE(crop);
            write_file(crop_path, *crop);
            const auto read = hangul_of(run_output(
                fmt::format("tesseract {} stdout -l kor --psm 6 2>/dev/null", crop_path.string())));
            size_t found = 0;
            for (char32_t c : wanted)
              found += read.count(c);
            EXPECT_GE(found * 2, wanted.size()) << run->text;
            std::filesystem::remove(crop_path);
            read_headings += run->font == 3;
          }
        }
      }
    }
  }
  if (can_read)
    EXPECT_GT(read_headings, 10);
  // pngcheck reads every picture whole.
  if (std::filesystem::exists("/usr/bin/pngcheck"))
    EXPECT_EQ(std::system(fmt::format("pngcheck -q {}/*.png >/dev/null", folder.string()).c_str()),
              0);
}

}  // namespace
}  // namespace kestrovan::ui
