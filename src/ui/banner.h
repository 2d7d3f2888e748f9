// The in-session banner: while a viewer session runs, a narrow red strip at the top centre of the
// primary monitor names the viewer, and a small window beside it holds one button that ends the
// session from the PC. Both are kept out of every screen capture; when Windows cannot promise
// that for the strip, neither is shown. Driven only by the status board; all window work runs on
// the banner's own thread ("banner"), started on first use and kept until the process ends.
#pragma once

#include <stop_token>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ui_lang.h"
#include "platform/outcome.h"
#include "platform/rect.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "ui/panel_layout.h"

namespace kestrovan::ui {

inline constexpr std::string_view kBannerClass = "KestrovanBanner";
inline constexpr std::string_view kBannerEndClass = "KestrovanBannerEnd";
inline constexpr uint32_t kBannerLayoutMessage = 0x8001;  // WM_APP + 1
// Ends the banner thread's loop, as the process ends.
inline constexpr uint32_t kBannerQuitMessage = 0x8002;
inline constexpr uint32_t kBannerTopmostTimer = 1;
inline constexpr uint32_t kBannerTopmostPeriodMs = 2000;
inline constexpr int32_t kBannerEndButtonId = 1;
inline constexpr uint8_t kBannerAlpha = 240;
inline constexpr uint32_t kBannerBackground = 0xC42B24;  // RGB(196, 43, 36)
inline constexpr uint32_t kBannerTextColour = 0xFFFFFF;
inline constexpr std::string_view kBannerButtonOrigin = "the in-session banner's button";

// The texts: the strip's line for a viewer, the end button's caption and the end window's title.
std::string banner_strip_line(std::string_view viewer, core::UiLang lang);
std::string_view banner_end_caption(core::UiLang lang);
std::string banner_end_title(core::UiLang lang);

// The scaled lengths at a DPI (raised to 96 when lower): each a product divided by 96, truncated.
struct BannerMetrics {
  uint32_t dpi = 96;
  int32_t margin_x = 0;    // left and right of the text in the strip
  int32_t margin_y = 0;    // above and below it
  int32_t gap = 0;         // the strip below the work area's top, the end window right of it
  int32_t end_margin = 0;  // left and right of the caption in the end window
  bool operator==(const BannerMetrics&) const = default;
};
BannerMetrics banner_metrics(uint32_t dpi);
// The banner font (strip, measuring and end button): semibold, 15 px of character height at 96.
platform::FontChoice banner_font(uint32_t dpi, core::UiLang lang);
// A text's width and height as one line in the banner font.
TextSize banner_measure_text(std::string_view text, uint32_t dpi, core::UiLang lang);

// Where the strip and (when there is one) the end window stand: the group centred in the work
// area, `gap` below its top.
struct BannerPlacement {
  platform::Rect strip;
  std::optional<platform::Rect> end;
  bool operator==(const BannerPlacement&) const = default;
};
BannerPlacement banner_placement(TextSize text,
                                 std::optional<int32_t> end_caption_width,
                                 uint32_t dpi,
                                 const platform::Rect& work);

// Shows the banner naming `viewer`, or hides it with none; starts the banner thread on the first
// call of the process (even one that hides). From any thread; a failed post is the error.
platform::Outcome<void> banner_show_viewer(const std::optional<std::string>& viewer);
// Has the status board show and hide the banner (once per process).
void install_in_session_banner();
// Starts the "banner" thread (once, through banner_show_viewer); the process's end stops and
// joins it.
void start_banner_thread();
// The thread's body: makes the windows, lays them out once and runs their message loop until
// `stop`.
void banner_thread_main(std::stop_token stop = {});

// What exists now (none before the thread made it), for tests and diagnostics.
std::optional<platform::WindowId> banner_strip_window();
std::optional<platform::WindowId> banner_end_window();
bool banner_is_allowed();

}  // namespace kestrovan::ui
