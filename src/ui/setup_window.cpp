#include "ui/setup_window.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pthread.h>

#include "base/error.h"
#include "base/log.h"
#include "core/ui_lang.h"
#include "media/clipboard_sync.h"
#include "media/png.h"
#include "pin/pin_rules.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "protocol/lock_input.h"
#include "ui/brand.h"
#include "ui/browser_watch.h"
#include "ui/notices.h"
#include "ui/page_paint.h"
#include "ui/setup_accessible.h"
#include "ui/web_console.h"

namespace kestrovan::ui {
namespace {

namespace win = platform::win;
using platform::Rect;
using platform::WindowId;

constexpr char kSetupWindowTarget[] = "kestrovan_streamer::platform::windows::setup_window";
constexpr uint32_t sw_kBaseDpi = 96;
constexpr uint32_t sw_kRefreshPeriodMs = 500;
constexpr auto sw_kCopiedFor = std::chrono::seconds(2);
constexpr Rect sw_kFallbackWorkArea{0, 0, 1024, 768};

struct SetupWindowState {
  PageView view;
  SetupPage page;
  std::vector<WindowId> buttons;
  std::vector<WindowId> text_controls;
  std::vector<WindowId> pin_boxes;
  std::optional<RgbaImage> icon;
  uint32_t dpi = sw_kBaseDpi;
  float scale = 1;
};

struct SetupSlots {
  std::optional<bool> answer;
  std::optional<uint32_t> question_timeout;
  std::optional<WindowId> current;
  std::optional<WindowId> kept;
  // Empty while borrowed for a change: whatever needs it meanwhile leaves it alone.
  std::optional<SetupWindowState> state;
  PageRefresher refresher;
  std::shared_ptr<const PinSetter> pin_setter;
  bool busy = false;
  std::optional<platform::SteadyTime> copied_at;
  bool auto_close_armed = false;
  BrowserWatch browser_watch;
  // The last "pin-set" thread; it has posted its outcome before the window goes on, so joining
  // it then is quick.
  std::thread pin_thread;
};

SetupSlots& sw_slots() {
  thread_local SetupSlots s;
  return s;
}

// The PIN outcome handed from the "pin-set" thread to the window: none while empty; inside it,
// none when the PIN was set, else the failure text.
struct PinResultSlot {
  std::mutex mutex;
  std::optional<std::optional<std::string>> outcome;
};
PinResultSlot& sw_pin_result_slot() {
  static PinResultSlot slot;
  return slot;
}

uint32_t sw_effective_dpi(uint32_t dpi) {
  return dpi < 97 ? sw_kBaseDpi : dpi;
}

WorkArea sw_work_size(const Rect& work) {
  return {static_cast<int32_t>(work.width()), static_cast<int32_t>(work.height())};
}

FrameAtDpi sw_window_frame() {
  return [](int32_t dpi) {
    auto [w, h] = platform::ui().frame_size(static_cast<uint32_t>(std::max(dpi, 1)));
    return TextSize{w, h};
  };
}

std::optional<RgbaImage> sw_page_icon(const PageLayout& layout) {
  uint32_t side = 16;
  for (const auto& item : layout.draw_items) {
    if (const auto* icon = std::get_if<BrandIcon>(&item)) {
      side = static_cast<uint32_t>(std::max(icon->w, 1));
      break;
    }
  }
  return media::decode_png_rgba(load_program_icon(side).png);
}

Rect sw_grown(int32_t x, int32_t y, int32_t w, int32_t h, int32_t by) {
  return {x - by, y - by, x + w + by, y + h + by};
}

void sw_place_controls(const SetupWindowState& s) {
  auto& ui = platform::ui();
  const int32_t inset = scaled_length(3, s.scale);
  const auto& layout = s.view.layout;
  for (size_t i = 0; i < s.buttons.size() && i < layout.button_places.size(); ++i) {
    const auto& p = layout.button_places[i];
    (void)ui.move(s.buttons[i], sw_grown(p.x, p.y, p.w, p.h, inset));
  }
  for (size_t i = 0; i < s.text_controls.size() && i < layout.text_controls.size(); ++i) {
    const auto& t = layout.text_controls[i];
    (void)ui.move(s.text_controls[i], {t.x, t.y, t.x + t.w, t.y + t.h});
  }
  for (size_t i = 0; i < s.pin_boxes.size() && i < layout.entry_boxes.size(); ++i) {
    const auto& b = layout.entry_boxes[i];
    (void)ui.move(s.pin_boxes[i], {b.x, b.y, b.x + b.w, b.y + b.h});
  }
}

// What the window shows: the page, with the owner-drawn buttons over it; with a region, only
// that part is repainted.
void sw_present_window(WindowId w, std::optional<Rect> region = std::nullopt) {
  auto& s = sw_slots();
  if (!s.state)
    return;
  const auto& state = *s.state;
  PaintedPage painted = paint_page_view(state.view, state.icon ? &*state.icon : nullptr);
  const auto focused = platform::ui().focused();
  for (size_t i = 0; i < state.view.layout.button_places.size(); ++i) {
    const auto& place = state.view.layout.button_places[i];
    const bool focus = i < state.buttons.size() && focused == state.buttons[i];
    paint_button(painted.canvas, place, state.view.fonts, state.scale, false, focus,
                 button_background(state.page, place.button));
  }
  if (region)
    platform::ui().present_region(w, canvas_to_rgba(painted.canvas), *region);
  else
    platform::ui().present(w, canvas_to_rgba(painted.canvas));
}

std::optional<int64_t> sw_setup_control_proc(WindowId w,
                                             uint32_t message,
                                             uint64_t,
                                             int64_t lparam) {
  if (message == win::kWmGetObject)
    return answer_get_object(w, lparam);
  if (message == win::kWmDestroy)
    accessible_provider_disconnect(w);
  return std::nullopt;
}

// The page's controls, in the layout's order: each text control followed by the PIN boxes that
// belong to it, then the buttons.
platform::Outcome<void> setup_window_controls(WindowId window, SetupWindowState& s) {
  auto& ui = platform::ui();
  const auto& layout = s.view.layout;
  for (size_t i = 0; i < layout.text_controls.size(); ++i) {
    const auto& text = layout.text_controls[i].text;
    auto control = ui.create_control(window,
                                     {.kind = platform::ControlKind::Text,
                                      .id = kFirstTextControlId + static_cast<int32_t>(i),
                                      .text = text},
                                     sw_setup_control_proc);
    if (!control)
      return Err{control.error()};
    s.text_controls.push_back(*control);
    accessible_provider_new(*control, ElementKind::Text, text);
    for (const auto& box : layout.entry_boxes) {
      if (box.label_control != i)
        continue;
      auto edit = ui.create_control(
          window, {.kind = platform::ControlKind::Password,
                   .id = kFirstPinBoxId + static_cast<int32_t>(s.pin_boxes.size()),
                   .limit = kPinBoxLimit,
                   .tab_stop = true});
      if (!edit)
        return Err{edit.error()};
      s.pin_boxes.push_back(*edit);
    }
  }
  for (size_t i = 0; i < s.page.buttons.size(); ++i) {
    const auto& b = s.page.buttons[i];
    const int32_t id = button_control_id(b, i);
    auto button = ui.create_control(
        window,
        {.kind = platform::ControlKind::Button, .id = id, .text = b.label, .tab_stop = true},
        sw_setup_control_proc);
    if (!button)
      return Err{button.error()};
    s.buttons.push_back(*button);
    accessible_provider_new(*button, ElementKind::Button, b.label, id, window);
  }
  return {};
}

void sw_destroy_window(WindowId w) {
  (void)platform::ui().destroy(w);
}

void sw_set_controls_enabled(const SetupWindowState& s, bool on) {
  for (WindowId b : s.buttons)
    (void)platform::ui().enable(b, on);
  for (WindowId b : s.pin_boxes)
    (void)platform::ui().enable(b, on);
}

void sw_answer_yes_keep_window(WindowId w) {
  auto& s = sw_slots();
  s.answer = true;
  s.kept = w;
  if (s.state)
    sw_set_controls_enabled(*s.state, false);
  sw_present_window(w);
  platform::ui().quit(0);
}

// The union of two rectangles given as x, y, w, h; an empty one adds nothing.
void sw_add_box(Rect& dirty, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (w <= 0 || h <= 0)
    return;
  const Rect box{x, y, x + w, y + h};
  if (dirty.empty()) {
    dirty = box;
    return;
  }
  dirty = {std::min(dirty.left, box.left), std::min(dirty.top, box.top),
           std::max(dirty.right, box.right), std::max(dirty.bottom, box.bottom)};
}

template <class Item>
void sw_add_item_box(Rect& dirty, const Item& item) {
  std::visit([&](const auto& i) { sw_add_box(dirty, i.x, i.y, i.w, i.h); }, item);
}

bool sw_same_places(const PageLayout& a, const PageLayout& b) {
  const auto same_button = [](const ButtonPlace& x, const ButtonPlace& y) {
    return x.x == y.x && x.y == y.y && x.w == y.w && x.h == y.h;
  };
  const auto same_text = [](const TextControl& x, const TextControl& y) {
    return x.x == y.x && x.y == y.y && x.w == y.w && x.h == y.h;
  };
  const auto same_box = [](const EntryBox& x, const EntryBox& y) {
    return x.x == y.x && x.y == y.y && x.w == y.w && x.h == y.h &&
           x.label_control == y.label_control;
  };
  return a.width == b.width && a.height == b.height && a.draw_items.size() == b.draw_items.size() &&
         a.text_runs.size() == b.text_runs.size() &&
         std::equal(a.button_places.begin(), a.button_places.end(), b.button_places.begin(),
                    b.button_places.end(), same_button) &&
         std::equal(a.text_controls.begin(), a.text_controls.end(), b.text_controls.begin(),
                    b.text_controls.end(), same_text) &&
         std::equal(a.entry_boxes.begin(), a.entry_boxes.end(), b.entry_boxes.begin(),
                    b.entry_boxes.end(), same_box);
}

// The changed area of two layouts of the same shape: the old and new boxes of every item and
// run that differs.
Rect sw_dirty_area(const PageLayout& before, const PageLayout& now) {
  Rect dirty{};
  for (size_t i = 0; i < now.draw_items.size(); ++i) {
    if (before.draw_items[i] == now.draw_items[i])
      continue;
    sw_add_item_box(dirty, before.draw_items[i]);
    sw_add_item_box(dirty, now.draw_items[i]);
  }
  for (size_t i = 0; i < now.text_runs.size(); ++i) {
    const auto& a = before.text_runs[i];
    const auto& b = now.text_runs[i];
    if (a == b)
      continue;
    sw_add_box(dirty, a.x, a.y, a.w, a.h);
    sw_add_box(dirty, b.x, b.y, b.w, b.h);
  }
  return dirty;
}

bool sw_same_controls(const SetupPage& shown, const SetupPage& page) {
  if (page.entry_labels != shown.entry_labels || page.buttons.size() != shown.buttons.size())
    return false;
  for (size_t i = 0; i < page.buttons.size(); ++i)
    if (page.buttons[i].action.index() != shown.buttons[i].action.index() ||
        page.buttons[i].primary != shown.buttons[i].primary)
      return false;
  return true;
}

void sw_destroy_controls(SetupWindowState& s) {
  for (WindowId c : s.text_controls)
    sw_destroy_window(c);
  for (WindowId c : s.buttons)
    sw_destroy_window(c);
  for (WindowId c : s.pin_boxes)
    sw_destroy_window(c);
  s.text_controls.clear();
  s.buttons.clear();
  s.pin_boxes.clear();
}

bool sw_has_paired_panel(const SetupPage& page) {
  return page.code_panel && page.code_panel->tone == 2;
}

// The page again from the refresher, applied with as little change on screen as it allows.
void setup_window_rebuild(WindowId w) {
  auto& s = sw_slots();
  if (!s.refresher)
    return;
  auto& ui = platform::ui();
  const bool copied = s.copied_at && platform::clock().steady_now() - *s.copied_at < sw_kCopiedFor;
  PageRefresher refresher = std::move(s.refresher);
  SetupPage page = refresher(copied);
  s.refresher = std::move(refresher);
  if (!s.state || page == s.state->page)
    return;
  SetupWindowState state = std::move(*s.state);
  s.state.reset();

  std::optional<size_t> focus_kind;
  if (auto focused = ui.focused())
    if (auto id = ui.control_id(*focused))
      if (auto index = find_button_by_control_id(state.page.buttons, *id))
        focus_kind = state.page.buttons[*index].action.index();
  const bool same_controls = sw_same_controls(state.page, page);

  const PageLayout before = state.view.layout;
  const SetupPage shown = std::move(state.page);
  state.page = std::move(page);
  const auto measure = [&](std::string_view text, uint8_t font, bool wrap, int32_t width) {
    return measure_text(state.view.fonts, text, font, wrap, width);
  };
  state.view.layout = pc_ui_layout(state.page, state.scale, measure);
  const PageLayout& now = state.view.layout;

  bool in_place = false;
  bool remade = false;
  Rect dirty{};
  std::vector<size_t> relabelled;  // buttons whose own repaint shows their new label
  if (same_controls && now.text_controls.size() == before.text_controls.size()) {
    for (size_t i = 0; i < state.text_controls.size() && i < now.text_controls.size(); ++i) {
      const auto& text = now.text_controls[i].text;
      if (text == before.text_controls[i].text)
        continue;
      (void)ui.set_text(state.text_controls[i], text);
      accessible_provider_new(state.text_controls[i], ElementKind::Text, text);
    }
    for (size_t i = 0; i < state.buttons.size() && i < state.page.buttons.size(); ++i) {
      const auto& b = state.page.buttons[i];
      if (b.label == shown.buttons[i].label)
        continue;
      (void)ui.set_text(state.buttons[i], b.label);
      accessible_provider_new(state.buttons[i], ElementKind::Button, b.label,
                              button_control_id(b, i), w);
      relabelled.push_back(i);
    }
    if (sw_same_places(before, now)) {
      in_place = true;
      dirty = sw_dirty_area(before, now);
    }
  } else {
    sw_destroy_controls(state);
    if (auto made = setup_window_controls(w, state); !made)
      KLOG_WARN(kSetupWindowTarget,
                fmt::format("the window's controls were not made again: {}", made.error().text));
    accessible_provider_new(w, ElementKind::Window, state.page.heading);
    remade = true;
  }
  if (state.page.title != shown.title)
    (void)ui.set_text(w, state.page.title);

  auto [fw, fh] = ui.frame_size(state.dpi);
  const int32_t width = now.width + fw;
  const int32_t height = now.height + fh;
  const bool resized = now.width != before.width || now.height != before.height;

  std::optional<WindowId> focus;
  if (remade) {
    const auto& buttons = state.page.buttons;
    for (size_t i = 0; focus_kind && i < buttons.size() && i < state.buttons.size(); ++i)
      if (buttons[i].action.index() == *focus_kind) {
        focus = state.buttons[i];
        break;
      }
    for (size_t i = 0; !focus && i < buttons.size() && i < state.buttons.size(); ++i)
      if (buttons[i].primary) {
        focus = state.buttons[i];
        break;
      }
  }

  const bool paired = sw_has_paired_panel(state.page);
  s.state = std::move(state);
  if (!in_place)
    sw_place_controls(*s.state);
  if (resized) {
    const Rect current = ui.rect_of(w).value_or(sw_kFallbackWorkArea);
    const Rect work = ui.work_area_of(current).value_or(sw_kFallbackWorkArea);
    const int32_t left = std::max(std::min(current.left, work.right - width), work.left);
    const int32_t top = std::max(std::min(current.top, work.bottom - height), work.top);
    (void)ui.move(w, {left, top, left + width, top + height});
  }
  if (focus && ui.foreground() == w)
    (void)ui.focus(*focus);
  if (!in_place) {
    sw_present_window(w);
  } else {
    if (!dirty.empty())
      sw_present_window(w, dirty);
    // Each relabelled button repaints itself (its focus ring's margin included).
    const int32_t inset = scaled_length(3, s.state->scale);
    for (size_t i : relabelled)
      if (i < s.state->view.layout.button_places.size()) {
        const auto& p = s.state->view.layout.button_places[i];
        sw_present_window(w, sw_grown(p.x, p.y, p.w, p.h, inset));
      }
  }
  if (paired)
    arm_setup_window_auto_close(w);
}

void sw_run_button(WindowId w, const PageButton& button) {
  auto& s = sw_slots();
  std::visit(
      [&](const auto& action) {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, OpenUrl>) {
          // The window that shows a code stays, and follows the browser the code is typed in.
          open_web_console(action.url);
          const bool has_panel = s.state && s.state->page.code_panel;
          if (has_panel) {
            KLOG_INFO(kSetupWindowTarget, "opened the web console; the window with the code stays");
            start_browser_watch(w);
          } else {
            sw_destroy_window(w);
          }
        } else if constexpr (std::is_same_v<A, Close>) {
          sw_destroy_window(w);
        } else if constexpr (std::is_same_v<A, Answer>) {
          if (!action.yes) {
            s.answer = false;
            sw_destroy_window(w);
          } else if (s.pin_setter) {
            check_pin_entry(w);
          } else {
            sw_answer_yes_keep_window(w);
          }
        } else {
          try {
            media::set_clipboard_text(action.text);
            KLOG_INFO(kSetupWindowTarget, "the pairing code was copied to the clipboard");
            s.copied_at = platform::clock().steady_now();
          } catch (const Error& e) {
            KLOG_WARN(kSetupWindowTarget,
                      fmt::format("could not copy to the clipboard: {}", e.joined()));
          }
          setup_window_rebuild(w);
        }
      },
      button.action);
}

void sw_handle_pin_result(WindowId w);

void sw_dpi_changed(WindowId w, uint32_t new_dpi, const Rect& suggested) {
  auto& s = sw_slots();
  if (!s.state)
    return;
  const uint32_t dpi = sw_effective_dpi(new_dpi);
  const Rect work = platform::ui().work_area_of(suggested).value_or(sw_kFallbackWorkArea);
  auto view = make_page_view(s.state->page, static_cast<int32_t>(dpi), sw_work_size(work),
                             core::ui_lang(), sw_window_frame());
  if (!view)
    return;
  SetupWindowState state = std::move(*s.state);
  s.state.reset();
  state.view = std::move(*view);
  state.dpi = dpi;
  state.scale = state.view.scale;
  state.icon = sw_page_icon(state.view.layout);
  auto [fw, fh] = platform::ui().frame_size(dpi);
  const int32_t width = state.view.layout.width + fw;
  const int32_t height = state.view.layout.height + fh;
  const int32_t left = std::max(std::min(suggested.left, work.right - width), work.left);
  const int32_t top = std::max(std::min(suggested.top, work.bottom - height), work.top);
  (void)platform::ui().move(w, {left, top, left + width, top + height});
  sw_place_controls(state);
  s.state = std::move(state);
  sw_present_window(w);
}

int64_t setup_window_proc(WindowId w, uint32_t message, uint64_t wparam, int64_t lparam) {
  auto& s = sw_slots();
  const bool kept = s.kept == w;
  switch (message) {
    case win::kWmDestroy:
      accessible_provider_disconnect(w);
      if (s.current == w)
        platform::ui().quit(0);
      return 0;
    case win::kWmClose:
      if (kept || s.busy)
        return 0;
      sw_destroy_window(w);
      return 0;
    case win::kWmGetObject:
      return answer_get_object(w, lparam).value_or(0);
    case win::kWmCommand: {
      if (kept || s.busy || !s.state)
        return 0;
      const int32_t id = static_cast<int32_t>(wparam & 0xFFFF);
      const auto index = find_button_by_control_id(s.state->page.buttons, id);
      if (!index)
        return 0;
      const PageButton button = s.state->page.buttons[*index];
      sw_run_button(w, button);
      return 0;
    }
    case win::kWmTimer:
      if (wparam == kQuestionTimer) {
        KLOG_INFO(kSetupWindowTarget, "nobody answered the question in time: no");
        s.answer = false;
        sw_destroy_window(w);
      } else if (wparam == kRefreshTimer) {
        setup_window_rebuild(w);
      } else if (wparam == kAutoCloseTimer) {
        KLOG_INFO(kSetupWindowTarget, "the window closed by itself");
        sw_destroy_window(w);
      } else if (wparam == kBrowserWatchTimer) {
        setup_window_place_beside_browser(w);
      }
      return 0;
    case win::kWmDpiChanged: {
      // lParam points at the suggested window rectangle, valid while the message is handled.
      const auto* suggested = reinterpret_cast<const Rect*>(lparam);
      if (suggested)
        sw_dpi_changed(w, static_cast<uint32_t>(wparam & 0xFFFF), *suggested);
      return 0;
    }
    case kPinResultMessage:
      sw_handle_pin_result(w);
      return 0;
    default:
      return 0;
  }
}

// Enter: the focused button, else the first primary one, else the last; nothing without buttons.
void sw_press_enter(const SetupWindowState& state) {
  if (state.buttons.empty())
    return;
  auto& ui = platform::ui();
  const auto focused = ui.focused();
  WindowId target = state.buttons.back();
  if (focused &&
      std::find(state.buttons.begin(), state.buttons.end(), *focused) != state.buttons.end()) {
    target = *focused;
  } else {
    for (size_t i = 0; i < state.page.buttons.size() && i < state.buttons.size(); ++i) {
      if (state.page.buttons[i].primary) {
        target = state.buttons[i];
        break;
      }
    }
  }
  ui.send(target, win::kBmClick, 0, 0);
}

void sw_message_loop(WindowId window) {
  auto& ui = platform::ui();
  platform::UiMessage m;
  while (ui.get_message(m)) {
    if (m.message == win::kWmKeyDown && m.wparam == win::kVkEscape) {
      (void)ui.post(window, win::kWmClose, 0, 0);
      continue;
    }
    if (m.message == win::kWmKeyDown && m.wparam == win::kVkReturn) {
      if (sw_slots().state)
        sw_press_enter(*sw_slots().state);
      continue;
    }
    if (ui.dialog_message(window, m)) {
      if (sw_slots().current == window && ui.is_window(window))
        sw_present_window(window);
      continue;
    }
    ui.dispatch(m);
  }
}

// Shows the page and runs its loop: the answer (none when unset), or why no window was made.
Result<std::optional<bool>, Error> setup_window_thread(SetupPage page) {
  auto& s = sw_slots();
  auto& ui = platform::ui();
  s.answer.reset();
  if (auto registered = ui.register_class(kSetupWindowClass, setup_window_proc);
      !registered && registered.error().code != win::kErrorClassAlreadyExists)
    return Err{Error(registered.error().text).with_context("registering the window class")};
  const Rect work = ui.work_area_under_cursor().value_or(sw_kFallbackWorkArea);
  auto window = ui.create_window({.cls = std::string(kSetupWindowClass),
                                  .title = page.title,
                                  .rect = {work.left, work.top, work.left + 1, work.top + 1}});
  if (!window)
    return Err{Error(window.error().text).with_context("creating the window")};
  const WindowId w = *window;
  const uint32_t dpi = sw_effective_dpi(ui.dpi_of(w));
  auto view = make_page_view(page, static_cast<int32_t>(dpi), sw_work_size(work), core::ui_lang(),
                             sw_window_frame());
  if (!view) {
    sw_destroy_window(w);
    return Err{Error(view.error().text).with_context("laying out the page")};
  }
  SetupWindowState state;
  state.view = std::move(*view);
  state.page = std::move(page);
  state.icon = sw_page_icon(state.view.layout);
  state.dpi = dpi;
  state.scale = state.view.scale;
  if (auto made = setup_window_controls(w, state); !made) {
    // The control kinds in the order they are made name the one that failed.
    const char* what =
        state.text_controls.size() < state.view.layout.text_controls.size()
            ? "creating a text control"
        : state.buttons.empty() && state.pin_boxes.size() < state.view.layout.entry_boxes.size()
            ? "creating a text box"
            : "creating a button";
    sw_destroy_window(w);
    return Err{Error(made.error().text).with_context(what)};
  }
  accessible_provider_new(w, ElementKind::Window, state.page.heading);
  std::optional<WindowId> first_focus;
  if (!state.pin_boxes.empty()) {
    first_focus = state.pin_boxes.front();
  } else {
    for (size_t i = 0; i < state.page.buttons.size(); ++i)
      if (state.page.buttons[i].primary) {
        first_focus = state.buttons[i];
        break;
      }
  }
  auto [fw, fh] = ui.frame_size(dpi);
  const int32_t width = state.view.layout.width + fw;
  const int32_t height = state.view.layout.height + fh;
  s.state = std::move(state);
  sw_place_controls(*s.state);
  int32_t x = static_cast<int32_t>(work.left + (work.width() - width) / 2);
  x = std::max(std::min(x, work.right - width), work.left);
  int32_t y = static_cast<int32_t>(work.top + (work.height() - height) / 2);
  y = std::max(std::min(y, work.bottom - height), work.top);
  (void)ui.move(w, {x, y, x + width, y + height});
  (void)ui.show(w);
  if (s.question_timeout) {
    (void)ui.set_topmost(w, true);
    (void)ui.set_timer(w, kQuestionTimer, *s.question_timeout);
  }
  if (s.refresher) {
    (void)ui.set_timer(w, kRefreshTimer, sw_kRefreshPeriodMs);
    if (sw_has_paired_panel(s.state->page))
      arm_setup_window_auto_close(w);
  }
  (void)ui.set_foreground(w);
  if (first_focus)
    (void)ui.focus(*first_focus);
  sw_present_window(w);
  // The old page goes only now that the new one is in front, so no gap shows between them.
  if (auto old = std::exchange(s.kept, std::nullopt))
    sw_destroy_window(*old);
  s.current = w;
  sw_message_loop(w);
  s.current.reset();
  if (s.kept != w)
    s.state.reset();
  return std::exchange(s.answer, std::nullopt);
}

void sw_show_status(WindowId w, PageMessage message) {
  set_setup_window_status(w, std::move(message));
}

void sw_refuse_entry(WindowId w, std::string_view text) {
  sw_show_status(w, {PageMessage::Kind::Error, std::string(text)});
  clear_pin_entry();
}

// Zeroes the whole buffer, also what lies past the end from earlier contents.
void sw_wipe(std::string& s) {
  s.resize(s.capacity());
  protocol::secure_wipe(s.data(), s.size());
  s.clear();
}

std::string sw_read_box(WindowId box) {
  auto text = platform::ui().text(box);
  if (!text)
    return {};
  std::string out = *text;
  sw_wipe(*text);
  return out;
}

void sw_handle_pin_result(WindowId w) {
  std::optional<std::optional<std::string>> outcome;
  {
    auto& slot = sw_pin_result_slot();
    std::lock_guard lock(slot.mutex);
    outcome = std::exchange(slot.outcome, std::nullopt);
  }
  if (!outcome)
    return;
  auto& s = sw_slots();
  s.busy = false;
  if (*outcome) {
    enable_setup_controls(true);
    sw_refuse_entry(w, **outcome);
    return;
  }
  sw_show_status(w, {PageMessage::Kind::Info,
                     std::string(pin_entry_text(PinEntryText::Set, core::ui_lang()))});
  // The PIN is stored: it does not stay in the boxes of the window kept on screen.
  if (s.state)
    for (WindowId box : s.state->pin_boxes)
      (void)platform::ui().set_text(box, "");
  sw_answer_yes_keep_window(w);
}

SetupAnswer sw_as_answer(const Result<std::optional<bool>, Error>& r) {
  return r.value().value_or(false) ? SetupAnswer::Yes : SetupAnswer::No;
}

}  // namespace

void arm_setup_window_auto_close(WindowId window) {
  auto& s = sw_slots();
  if (s.auto_close_armed)
    return;
  s.auto_close_armed = true;
  KLOG_INFO(kSetupWindowTarget, "the window has nothing more to do: it closes by itself",
            {"seconds", kAutoCloseSeconds});
  (void)platform::ui().set_timer(window, kAutoCloseTimer, kAutoCloseSeconds * 1000);
}

void start_browser_watch(WindowId window) {
  auto& s = sw_slots();
  s.browser_watch = {};
  s.browser_watch.start = platform::clock().steady_now();
  (void)platform::ui().set_timer(window, kBrowserWatchTimer, kBrowserWatchPeriodMs);
}

void setup_window_place_beside_browser(WindowId window) {
  auto& ui = platform::ui();
  auto& watch = sw_slots().browser_watch;
  if (!watch.start) {
    ui.kill_timer(window, kBrowserWatchTimer);
    return;
  }
  const auto now = platform::clock().steady_now();
  auto& desktop = platform::desktop();
  const WindowId front = desktop.foreground();
  const Rect self = ui.rect_of(window).value_or(Rect{});
  BrowserTickFacts facts;
  std::optional<platform::WindowFacts> front_facts;
  if (front != 0 && front != window)
    front_facts = desktop.facts(front);
  if (front_facts && front_facts->pid != platform::processes().self()) {
    const Rect rect = desktop.window_rect(front).value_or(front_facts->outer);
    auto& c = watch.candidate;
    if (c.window == front && c.rect == rect && c.since) {
      facts.stable_for = now - *c.since;
    } else {
      c = {front, rect, now};
    }
    facts.candidate = true;
    facts.covered = rects_overlap(rect, self) && ui.below(window, front);
  } else {
    watch.candidate.since.reset();
  }
  switch (browser_watch_decide(watch, now, facts)) {
    case BrowserStep::Wait:
      return;
    case BrowserStep::Move: {
      ++watch.moves;
      if (!watch.first_move)
        watch.first_move = now;
      watch.last_move = now;
      const Rect work = ui.work_area_of(self).value_or(sw_kFallbackWorkArea);
      const auto corner = beside_browser_corner(self, watch.candidate.rect, work);
      const auto w = static_cast<int32_t>(self.width());
      const auto h = static_cast<int32_t>(self.height());
      (void)ui.move(window, {corner.x, corner.y, corner.x + w, corner.y + h});
      // Above the browser without staying above everything, and without taking the focus.
      (void)ui.set_topmost(window, true);
      (void)ui.set_topmost(window, false);
      KLOG_INFO(kSetupWindowTarget, "the code window is beside the browser, in front of it",
                {"x", corner.x}, {"y", corner.y}, {"raise", watch.moves});
      return;
    }
    case BrowserStep::Stop:
      if (!watch.first_move)
        KLOG_INFO(kSetupWindowTarget, "no other window came in front after the browser was opened");
      watch.start.reset();
      ui.kill_timer(window, kBrowserWatchTimer);
      return;
  }
}

uint32_t question_timeout_ms(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms <= 0)
    return 1;
  return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

SetupAnswer setup_window_ask(SetupPage page) {
  auto r = setup_window_thread(std::move(page));
  if (!r) {
    KLOG_WARN(kSetupWindowTarget, fmt::format("no setup window to ask in: {}", r.error().joined()));
    return SetupAnswer::NoWindow;
  }
  return sw_as_answer(r);
}

SetupAnswer setup_window_ask_with_timeout(SetupPage page, std::chrono::nanoseconds timeout) {
  sw_slots().question_timeout = question_timeout_ms(timeout);
  const SetupAnswer answer = setup_window_ask(std::move(page));
  sw_slots().question_timeout.reset();
  close_setup_window();
  return answer;
}

bool setup_window_show(SetupPage page) {
  auto r = setup_window_thread(std::move(page));
  if (!r) {
    KLOG_WARN(kSetupWindowTarget, fmt::format("no setup window: {}", r.error().joined()));
    return false;
  }
  return true;
}

bool setup_window_run(SetupPage page, PageRefresher refresher) {
  auto& s = sw_slots();
  s.refresher = std::move(refresher);
  s.copied_at.reset();
  s.auto_close_armed = false;
  s.browser_watch = {};
  const bool shown = setup_window_show(std::move(page));
  sw_slots().refresher = nullptr;
  return shown;
}

SetupAnswer ask_pin_in_setup_window(SetupPage page, PinSetter setter) {
  sw_slots().pin_setter = std::make_shared<const PinSetter>(std::move(setter));
  auto r = setup_window_thread(std::move(page));
  sw_slots().pin_setter.reset();
  sw_slots().busy = false;
  if (sw_slots().pin_thread.joinable())
    sw_slots().pin_thread.join();
  if (!r) {
    KLOG_WARN(kSetupWindowTarget,
              fmt::format("no window to ask for the PIN in: {}", r.error().joined()));
    return SetupAnswer::NoWindow;
  }
  return sw_as_answer(r);
}

void close_setup_window() {
  auto& s = sw_slots();
  if (auto kept = std::exchange(s.kept, std::nullopt)) {
    sw_destroy_window(*kept);
    s.state.reset();
  }
}

std::optional<WindowId> kept_setup_window() {
  return sw_slots().kept;
}

bool pump_setup_messages() {
  if (!sw_slots().kept)
    return true;
  auto& ui = platform::ui();
  platform::UiMessage m;
  while (ui.peek_message(m)) {
    if (m.message == win::kWmQuit) {
      ui.quit(static_cast<int32_t>(m.wparam));
      return false;
    }
    ui.dispatch(m);
  }
  return true;
}

bool pump_messages_while_waiting(const std::function<bool()>& done, uint32_t ms) {
  const auto deadline = platform::clock().steady_now() + std::chrono::milliseconds(ms);
  if (!sw_slots().kept) {
    while (!done()) {
      if (platform::clock().steady_now() >= deadline)
        return done();
      platform::clock().sleep_until(
          std::min(deadline, platform::clock().steady_now() + std::chrono::milliseconds(10)));
    }
    return true;
  }
  return platform::ui().pump_until(done, deadline);
}

void clear_pin_entry() {
  auto& s = sw_slots();
  if (!s.state)
    return;
  auto& ui = platform::ui();
  for (WindowId box : s.state->pin_boxes)
    (void)ui.set_text(box, "");
  if (!s.state->pin_boxes.empty())
    (void)ui.focus(s.state->pin_boxes.front());
}

void enable_setup_controls(bool on) {
  if (sw_slots().state)
    sw_set_controls_enabled(*sw_slots().state, on);
}

void set_setup_window_status(WindowId w, PageMessage message) {
  auto& s = sw_slots();
  if (!s.state)
    return;
  SetupWindowState state = std::move(*s.state);
  s.state.reset();
  state.page.message = std::move(message);
  const auto measure = [&](std::string_view text, uint8_t font, bool wrap, int32_t width) {
    return measure_text(state.view.fonts, text, font, wrap, width);
  };
  state.view.layout = pc_ui_layout(state.page, state.scale, measure);
  sw_place_controls(state);
  if (auto index = state.view.layout.message_control;
      index && *index < state.text_controls.size()) {
    const auto& text = state.view.layout.text_controls[*index].text;
    (void)platform::ui().set_text(state.text_controls[*index], text);
    accessible_provider_new(state.text_controls[*index], ElementKind::Text, text);
  }
  s.state = std::move(state);
  sw_present_window(w);
}

void check_pin_entry(WindowId w) {
  auto& s = sw_slots();
  if (!s.state || !s.pin_setter)
    return;
  const UiLang lang = core::ui_lang();
  std::vector<std::string> entries;
  for (WindowId box : s.state->pin_boxes)
    entries.push_back(sw_read_box(box));
  const auto wipe_all = [&] {
    for (auto& e : entries)
      sw_wipe(e);
  };
  if (entries.empty() || entries.front().empty()) {
    wipe_all();
    sw_refuse_entry(w, pin_entry_text(PinEntryText::Empty, lang));
    return;
  }
  const auto& first = entries.front();
  auto rules =
      pin::check_pin_rules(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  if (!rules) {
    const auto rule = rules.error();
    wipe_all();
    sw_refuse_entry(w, pin_rule_message(rule, lang));
    return;
  }
  if (entries.size() < 2 || entries[1] != first) {
    wipe_all();
    sw_refuse_entry(w, pin_entry_text(PinEntryText::Differ, lang));
    return;
  }
  std::string pin = entries.front();
  wipe_all();
  s.busy = true;
  enable_setup_controls(false);
  sw_show_status(
      w, {PageMessage::Kind::Info, std::string(pin_entry_text(PinEntryText::Setting, lang))});
  auto setter = s.pin_setter;
  if (s.pin_thread.joinable())
    s.pin_thread.join();
  try {
    s.pin_thread = std::thread([w, pin = std::string(pin), setter]() mutable {
      pthread_setname_np(pthread_self(), "pin-set");
      pin_set_thread_main(w, pin, std::move(setter));
      sw_wipe(pin);
    });
  } catch (const std::system_error&) {
    // No thread: the same work here; the outcome still arrives as a message.
    pin_set_thread_main(w, pin, std::move(setter));
  }
  sw_wipe(pin);
}

void pin_set_thread_main(WindowId window,
                         std::string pin,
                         std::shared_ptr<const PinSetter> setter) {
  std::optional<std::string> outcome = (*setter)(pin);
  sw_wipe(pin);
  {
    auto& slot = sw_pin_result_slot();
    std::lock_guard lock(slot.mutex);
    slot.outcome = std::move(outcome);
  }
  setter.reset();
  (void)platform::ui().post(window, kPinResultMessage, 0, 0);
}

std::string_view pin_entry_text(PinEntryText which, UiLang lang) {
  const bool ko = lang == UiLang::Korean;
  switch (which) {
    case PinEntryText::Empty:
      return ko ? "PIN을 넣으세요." : "Enter a PIN.";
    case PinEntryText::Differ:
      return ko ? "두 PIN이 같지 않습니다. 다시 넣으세요."
                : "The two PINs are not the same. Type them again.";
    case PinEntryText::Setting:
      return ko ? "PIN 설정 중…" : "Setting the PIN…";
    case PinEntryText::Set:
      return ko ? "PIN을 정했습니다." : "The PIN is set.";
  }
  return {};
}

}  // namespace kestrovan::ui
