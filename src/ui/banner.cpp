#include "ui/banner.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "hub/banner_watch.h"
#include "hub/status_board.h"
#include "platform/services.h"
#include "runtime/blocking.h"
#include "ui/canvas.h"
#include "ui/page_paint.h"

namespace kestrovan::ui {
namespace {

namespace win = platform::win;
using platform::Rect;
using platform::WindowId;

constexpr char kBannerTarget[] = "kestrovan_streamer::platform::windows::banner";
constexpr uint32_t kWmSetFocus = 0x0007;
constexpr uint32_t kWmMouseActivate = 0x0021;
constexpr uint32_t kWmNcHitTest = 0x0084;
constexpr int64_t kMaNoActivate = 3;
constexpr int64_t kHtTransparent = -1;
constexpr uint32_t kWsExNoActivate = 0x08000000;
constexpr uint32_t kWsExAppWindow = 0x00040000;
constexpr uint16_t kVkSpace = 0x20;

// The process-wide banner: its text behind a mutex, the rest written by the banner thread alone.
struct BannerShared {
  std::mutex mutex;
  std::optional<std::string> text;  // guarded by mutex
  std::atomic<bool> allowed{false};
  std::atomic<WindowId> strip{0};
  std::atomic<WindowId> end{0};
  std::once_flag started;
};

BannerShared& bn_shared() {
  static BannerShared* b = new BannerShared;  // never torn down: the thread outlives main
  return *b;
}

std::optional<std::string> bn_text() {
  auto& b = bn_shared();
  std::lock_guard lock(b.mutex);
  return b.text;
}

uint32_t bn_dpi(uint32_t dpi) {
  return std::max<uint32_t>(dpi, 96);
}

int32_t bn_scaled(uint32_t c, int32_t length) {
  return static_cast<int32_t>(int64_t{c} * length / 96);
}

PageFonts bn_fonts(uint32_t dpi, core::UiLang lang) {
  PageFonts fonts;
  fonts.fill(banner_font(dpi, lang));
  return fonts;
}

void bn_paint(WindowId strip) {
  auto& ui = platform::ui();
  const Rect r = ui.rect_of(strip).value_or(Rect{});
  const auto w = static_cast<int32_t>(std::max<int64_t>(r.width(), 1));
  const auto h = static_cast<int32_t>(std::max<int64_t>(r.height(), 1));
  const uint32_t c = bn_dpi(ui.dpi_of(strip));
  const TextRun run{.text = bn_text().value_or(""),
                    .x = 0,
                    .y = 0,
                    .w = w,
                    .h = h,
                    .colour = kBannerTextColour,
                    .centre = true,
                    .font = 0};
  PaintedPage painted =
      paint_page(w, h, kBannerBackground, {}, {run}, bn_fonts(c, core::ui_lang()), nullptr);
  ui.present(strip, canvas_to_rgba(painted.canvas));
}

void bn_layout_button(const std::optional<Rect>& place) {
  auto& ui = platform::ui();
  const WindowId end = bn_shared().end.load();
  if (end == 0)
    return;
  if (!place) {
    (void)ui.hide(end);
    return;
  }
  for (WindowId child : ui.children(end)) {
    if (ui.control_id(child) != kBannerEndButtonId)
      continue;
    (void)ui.set_text(child, banner_end_caption(core::ui_lang()));
    (void)ui.move(
        child, {0, 0, static_cast<int32_t>(place->width()), static_cast<int32_t>(place->height())});
  }
  (void)ui.move(end, *place);
  (void)ui.set_topmost(end, true);
  (void)ui.show(end);
}

void bn_layout(WindowId strip) {
  auto& ui = platform::ui();
  const auto text = bn_text();
  if (!text || !bn_shared().allowed.load()) {
    (void)ui.hide(strip);
    bn_layout_button(std::nullopt);
    return;
  }
  const uint32_t c = bn_dpi(ui.dpi_of(strip));
  const core::UiLang lang = core::ui_lang();
  const TextSize size = banner_measure_text(*text, c, lang);
  const bool has_end = bn_shared().end.load() != 0;
  std::optional<int32_t> caption;
  if (has_end)
    caption = banner_measure_text(banner_end_caption(lang), c, lang).width;
  Rect work{0, 0, 1024, 0};
  bool found = false;
  for (const auto& m : platform::desktop().monitors())
    if (m.primary) {
      work = m.work;
      found = true;
      break;
    }
  if (!found)
    work = {0, 0, 1024, 0};
  const BannerPlacement place = banner_placement(size, caption, c, work);
  (void)ui.move(strip, place.strip);
  (void)ui.set_topmost(strip, true);
  (void)ui.show(strip);
  bn_paint(strip);
  (void)ui.set_timer(strip, kBannerTopmostTimer, kBannerTopmostPeriodMs);
  if (place.end)
    bn_layout_button(place.end);
  KLOG_INFO(kBannerTarget, fmt::format("in-session banner shown: {}", *text),
            {"end_button", has_end});
}

int64_t bn_strip_proc(WindowId w, uint32_t message, uint64_t wparam, int64_t) {
  auto& ui = platform::ui();
  switch (message) {
    case win::kWmPaint:
      bn_paint(w);
      return 0;
    case kWmMouseActivate:
      return kMaNoActivate;
    case kWmNcHitTest:
      return kHtTransparent;
    case win::kWmTimer:
      if (wparam != kBannerTopmostTimer)
        return 0;
      if (!bn_text()) {
        ui.kill_timer(w, kBannerTopmostTimer);
      } else {
        (void)ui.set_topmost(w, true);
        if (const WindowId end = bn_shared().end.load(); end != 0)
          (void)ui.set_topmost(end, true);
      }
      return 0;
    case kBannerLayoutMessage:
      bn_layout(w);
      return 0;
    case kBannerQuitMessage:
      ui.quit(0);
      return 0;
    default:
      return 0;
  }
}

void bn_end_session() {
  if (auto shared = hub::banner_watcher()) {
    (void)hub::end_pin_wait_at_pc(*shared, kBannerButtonOrigin);
    return;
  }
  KLOG_WARN(kBannerTarget, "ending the session at the PC: no hub yet",
            {"from", kBannerButtonOrigin});
}

int64_t bn_end_proc(WindowId w, uint32_t message, uint64_t wparam, int64_t) {
  auto& ui = platform::ui();
  switch (message) {
    case kWmSetFocus:
      for (WindowId child : ui.children(w))
        if (ui.control_id(child) == kBannerEndButtonId)
          (void)ui.focus(child);
      return 0;
    case win::kWmClose:
      // Neither Alt+F4 nor the taskbar closes it.
      return 0;
    case win::kWmCommand:
      if (wparam == static_cast<uint64_t>(kBannerEndButtonId))
        bn_end_session();
      return 0;
    default:
      return 0;
  }
}

// The dialog keys of the end window: Tab through the dialog handling, Enter and Space press the
// focused button.
bool bn_dialog_message(WindowId end, const platform::UiMessage& m) {
  auto& ui = platform::ui();
  if (m.message == win::kWmKeyDown && (m.wparam == win::kVkReturn || m.wparam == kVkSpace)) {
    const auto focused = ui.focused();
    if (focused && ui.parent_of(*focused) == end) {
      ui.send(*focused, win::kBmClick, 0, 0);
      return true;
    }
  }
  return ui.dialog_message(end, m);
}

}  // namespace

std::string banner_strip_line(std::string_view viewer, core::UiLang lang) {
  if (lang == core::UiLang::Korean)
    return fmt::format("Kestrovan: {}의 휴대폰이 이 PC를 사용하고 있습니다", viewer);
  return fmt::format("Kestrovan: {}'s phone is using this PC", viewer);
}

std::string_view banner_end_caption(core::UiLang lang) {
  return lang == core::UiLang::Korean ? "연결 끊기" : "End remote session";
}

std::string banner_end_title(core::UiLang lang) {
  return fmt::format("Kestrovan \u2014 {}", banner_end_caption(lang));
}

BannerMetrics banner_metrics(uint32_t dpi) {
  const uint32_t c = bn_dpi(dpi);
  return {.dpi = c,
          .margin_x = bn_scaled(c, 16),
          .margin_y = bn_scaled(c, 7),
          .gap = bn_scaled(c, 6),
          .end_margin = bn_scaled(c, 14)};
}

platform::FontChoice banner_font(uint32_t dpi, core::UiLang lang) {
  return {.face = lang == core::UiLang::Korean ? "Malgun Gothic" : "Segoe UI",
          .height = -bn_scaled(bn_dpi(dpi), 15),
          .weight = 600};
}

TextSize banner_measure_text(std::string_view text, uint32_t dpi, core::UiLang lang) {
  return measure_text(bn_fonts(dpi, lang), text, 0, false, 0);
}

BannerPlacement banner_placement(TextSize text,
                                 std::optional<int32_t> end_caption_width,
                                 uint32_t dpi,
                                 const Rect& work) {
  const BannerMetrics m = banner_metrics(dpi);
  const int64_t w = int64_t{text.width} + 2 * int64_t{m.margin_x};
  const int64_t h = int64_t{text.height} + 2 * int64_t{m.margin_y};
  const int64_t e = end_caption_width ? *end_caption_width + 2 * int64_t{m.end_margin} : 0;
  const int64_t total = end_caption_width ? w + m.gap + e : w;
  const int64_t x = work.left + (int64_t{work.right} - work.left - total) / 2;
  const int64_t y = int64_t{work.top} + m.gap;
  const auto i32 = [](int64_t v) { return static_cast<int32_t>(v); };
  BannerPlacement out{.strip = {i32(x), i32(y), i32(x + w), i32(y + h)}};
  if (end_caption_width)
    out.end = Rect{i32(x + w + m.gap), i32(y), i32(x + w + m.gap + e), i32(y + h)};
  return out;
}

platform::Outcome<void> banner_show_viewer(const std::optional<std::string>& viewer) {
  auto& b = bn_shared();
  {
    std::optional<std::string> text;
    if (viewer)
      text = banner_strip_line(*viewer, core::ui_lang());
    std::lock_guard lock(b.mutex);
    b.text = std::move(text);
  }
  std::call_once(b.started, start_banner_thread);
  if (const WindowId strip = b.strip.load(); strip != 0)
    return platform::ui().post(strip, kBannerLayoutMessage, 0, 0);
  return {};
}

void install_in_session_banner() {
  hub::status_set_banner_hook(
      [](const std::optional<std::string>& viewer) { (void)banner_show_viewer(viewer); });
}

void start_banner_thread() {
  try {
    // The process's end stops the loop and joins the thread before the platform's services go.
    runtime::start_process_thread([](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "banner");
      banner_thread_main(std::move(stop));
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kBannerTarget, fmt::format("no in-session banner: {}", e.what()));
  }
}

void banner_thread_main(std::stop_token stop) {
  auto& ui = platform::ui();
  auto& b = bn_shared();
  if (auto registered = ui.register_class(kBannerClass, bn_strip_proc);
      !registered && registered.error().code != win::kErrorClassAlreadyExists) {
    KLOG_WARN(kBannerTarget, fmt::format("no in-session banner: {}", registered.error().text));
    return;
  }
  auto strip =
      ui.create_window({.cls = std::string(kBannerClass),
                        .title = "Kestrovan",
                        .rect = {0, 0, 1, 1},
                        .topmost = true,
                        .popup = true,
                        .ex_style = kWsExNoActivate | win::kWsExLayered | win::kWsExToolWindow |
                                    win::kWsExTransparent | win::kWsExTopmost,
                        .alpha = kBannerAlpha});
  if (!strip) {
    KLOG_WARN(kBannerTarget, fmt::format("no in-session banner: {}", strip.error().text));
    return;
  }
  // Shown only when Windows confirms that captures leave it out: the phone must never see it.
  const auto set = ui.exclude_from_capture(*strip);
  const auto affinity = ui.display_affinity(*strip);
  const bool allowed = set && affinity && affinity.value() == win::kWdaExcludeFromCapture;
  if (!allowed)
    KLOG_WARN(
        kBannerTarget, "Windows cannot keep the in-session banner out of the picture: not shown",
        {"set", set ? std::string("ok") : set.error().text},
        {"affinity", affinity ? fmt::format("0x{:x}", affinity.value()) : affinity.error().text});
  b.allowed = allowed;
  b.strip = *strip;

  const core::UiLang lang = core::ui_lang();
  if (auto registered = ui.register_class(kBannerEndClass, bn_end_proc);
      !registered && registered.error().code != win::kErrorClassAlreadyExists) {
    KLOG_WARN(kBannerTarget, fmt::format("no end button beside the in-session banner: {}",
                                         registered.error().text));
  } else if (auto end = ui.create_window({.cls = std::string(kBannerEndClass),
                                          .title = banner_end_title(lang),
                                          .rect = {0, 0, 1, 1},
                                          .topmost = true,
                                          .popup = true,
                                          .ex_style = kWsExAppWindow | win::kWsExTopmost});
             !end) {
    KLOG_WARN(kBannerTarget,
              fmt::format("no end button beside the in-session banner: {}", end.error().text));
  } else if (auto button = ui.create_control(*end, {.kind = platform::ControlKind::Button,
                                                    .id = kBannerEndButtonId,
                                                    .text = std::string(banner_end_caption(lang)),
                                                    .tab_stop = true});
             !button) {
    KLOG_WARN(kBannerTarget,
              fmt::format("no end button beside the in-session banner: {}", button.error().text));
  } else if (auto excluded = ui.exclude_from_capture(*end); !excluded) {
    KLOG_WARN(kBannerTarget,
              fmt::format("the end button cannot be kept out of the picture ({}): not shown",
                          excluded.error().text));
  } else {
    b.end = *end;
  }

  bn_layout(*strip);
  std::stop_callback on_stop(
      stop, [window = *strip] { (void)platform::ui().post(window, kBannerQuitMessage, 0, 0); });
  platform::UiMessage m;
  while (ui.get_message(m)) {
    const WindowId end = b.end.load();
    if (end != 0 && bn_dialog_message(end, m))
      continue;
    ui.dispatch(m);
  }
}

std::optional<WindowId> banner_strip_window() {
  const WindowId w = bn_shared().strip.load();
  return w != 0 ? std::optional<WindowId>(w) : std::nullopt;
}

std::optional<WindowId> banner_end_window() {
  const WindowId w = bn_shared().end.load();
  return w != 0 ? std::optional<WindowId>(w) : std::nullopt;
}

bool banner_is_allowed() {
  return bn_shared().allowed.load();
}

}  // namespace kestrovan::ui
