#include "media/input_verdict.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "core/process_snapshot.h"
#include "media/bring_to_front.h"
#include "media/input_desktop.h"
#include "platform/desktop_look.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::media {
namespace {

namespace w = platform::win;
using platform::WindowId;

// round(f x span) in single precision, halves away from zero, saturated into i32.
int32_t axis_offset(float f, int32_t first, int32_t end) {
  const float clamped = std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f;
  const int64_t span = std::max<int64_t>(static_cast<int64_t>(end) - first - 1, 0);
  const float scaled = std::round(clamped * static_cast<float>(span));
  if (std::isnan(scaled))
    return 0;
  if (scaled >= static_cast<float>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(scaled);
}

bool contains(const platform::Rect& r, int32_t x, int32_t y) {
  return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

// Whether a window other than the main window is looked at: shown, not see-through.
bool looked_at(const platform::WindowFacts& f) {
  if (!f.visible || f.placement == platform::Placement::Minimized ||
      (f.style & w::kWsMinimize) != 0 || (f.ex_style & w::kWsExTransparent) != 0 || f.cloaked != 0)
    return false;
  if ((f.ex_style & w::kWsExLayered) != 0 && f.layered && (f.layered->flags & w::kLwaAlpha) != 0 &&
      f.layered->alpha == 0)
    return false;
  return true;
}

PointLook one_walk(InjectorState& state, int32_t x, int32_t y) {
  // One walk is one look at the desktop: its queries may share the desktop's check for changes.
  const platform::DesktopLook look;
  auto& desktop = platform::desktop();
  const platform::Rect area = app_area(state);
  auto top = desktop.top_window();
  if (!top || *top == 0)
    return {};
  WindowId win = *top;
  for (int i = 0; i < kWalkLimit; ++i) {
    if (win == state.app.main_window)
      return {contains(area, x, y) ? PointOwner::AppAtPoint : PointOwner::OutsideApp, win};
    const auto facts = desktop.facts(win);
    if (facts && looked_at(*facts)) {
      const auto frame = platform::window_frame_rect(win);
      if (frame && contains(*frame, x, y)) {
        return {is_app_window(state.app, win, area) ? PointOwner::AppWindowAtPoint
                                                    : PointOwner::OtherWindow,
                win};
      }
    }
    if (i + 1 == kWalkLimit)
      break;
    auto next = desktop.window_below(win);
    if (!next || *next == 0)
      return {PointOwner::NotReached, win};
    win = *next;
  }
  return {PointOwner::NotReached, win};
}

std::optional<std::string> exe_of_window(WindowId win) {
  if (win == 0)
    return std::nullopt;
  const uint32_t pid = platform::window_process_id(win);
  return pid == 0 ? std::nullopt : core::process_exe_name(pid);
}

}  // namespace

std::string verdict_debug_text(const InputVerdict& v) {
  switch (v.kind) {
    case InputVerdict::Kind::Inject:
      return "Inject";
    case InputVerdict::Kind::Drop:
      return "Drop";
    case InputVerdict::Kind::Refuse:
      break;
  }
  switch (v.reason) {
    case InputRefusal::NotInFront:
      return "Refuse(NotInFront)";
    case InputRefusal::Covered:
      return "Refuse(Covered)";
    case InputRefusal::Locked:
      break;
  }
  return "Refuse(Locked)";
}

std::pair<int32_t, int32_t> map_viewer_point(const CaptureRegion& region, float x, float y) {
  const auto r = region.get();
  if (!r)
    throw Error("no capture region yet");
  return {r->left + axis_offset(x, r->left, r->right), r->top + axis_offset(y, r->top, r->bottom)};
}

platform::Rect app_area(InjectorState& state) {
  if (auto frame = platform::window_frame_rect(state.app.main_window))
    return *frame;
  return state.region.get().value_or(platform::Rect{0, 0, 0, 0});
}

bool app_in_front(InjectorState& state) {
  return foreground_is_app_window(state.app, app_area(state));
}

void bring_app_to_front_for_input(InjectorState& state) {
  if (app_in_front(state))
    return;
  (void)media::bring_window_to_front(state.app.main_window);
  auto& clock = platform::clock();
  const auto deadline = clock.steady_now() + kFrontWait;
  for (;;) {
    if (app_in_front(state))
      return;
    if (clock.steady_now() >= deadline) {
      KLOG_DEBUG(kInputTarget, "the app did not come to the front");
      return;
    }
    clock.sleep_for(kFrontPoll);
  }
}

PointLook what_is_at_point(InjectorState& state, int32_t x, int32_t y) {
  const PointLook first = one_walk(state, x, y);
  if (first.owner != PointOwner::NotReached)
    return first;
  KLOG_DEBUG(kInputTarget,
             "the walk did not reach the app's window (the window list changed under it); looking "
             "again",
             {"x", x}, {"y", y});
  return one_walk(state, x, y);
}

std::string describe_point_owner(const PointLook& look) {
  const auto name = [&] { return exe_of_window(look.window).value_or("?"); };
  switch (look.owner) {
    case PointOwner::AppAtPoint:
      return "nothing";
    case PointOwner::AppWindowAtPoint:
      return "the app's own window (" + name() + ")";
    case PointOwner::OtherWindow: {
      const auto facts = platform::desktop().facts(look.window);
      const bool topmost = facts && (facts->ex_style & w::kWsExTopmost) != 0;
      return name() + " topmost=" + (topmost ? "true" : "false");
    }
    case PointOwner::OutsideApp:
      return "none of the app's windows (beside its main window)";
    case PointOwner::NotReached:
      break;
  }
  return "unknown (the walk did not reach the app's window)";
}

VerdictOutcome decide_verdict(InjectorState& state,
                              InputKind kind,
                              bool held,
                              std::optional<std::pair<int32_t, int32_t>> point) {
  if ((kind == InputKind::KeyDown || kind == InputKind::Press || kind == InputKind::Wheel) &&
      check_input_desktop())
    return {InputVerdict::refuse(InputRefusal::Locked)};
  switch (kind) {
    case InputKind::KeyDown:
      bring_app_to_front_for_input(state);
      if (app_in_front(state))
        return {InputVerdict::inject()};
      return {InputVerdict::refuse(InputRefusal::NotInFront),
              exe_of_window(platform::desktop().foreground())};
    case InputKind::KeyUp:
      if (held || app_in_front(state))
        return {InputVerdict::inject()};
      return {InputVerdict::drop()};
    case InputKind::Release:
      return {held ? InputVerdict::inject() : InputVerdict::drop()};
    case InputKind::Press:
    case InputKind::Wheel:
      break;
  }
  const auto [x, y] = point.value_or(std::pair<int32_t, int32_t>{0, 0});
  const auto on_app = [](const PointLook& l) {
    return l.owner == PointOwner::AppAtPoint || l.owner == PointOwner::AppWindowAtPoint;
  };
  const PointLook over = what_is_at_point(state, x, y);
  const bool front_before = app_in_front(state);
  VerdictOutcome out;
  std::optional<PointLook> after;
  if (on_app(over) && (kind == InputKind::Wheel || front_before)) {
    out.verdict = InputVerdict::inject();
  } else {
    bring_app_to_front_for_input(state);
    after = what_is_at_point(state, x, y);
    if (on_app(*after)) {
      out.verdict = InputVerdict::inject();
    } else {
      out.verdict = InputVerdict::refuse(InputRefusal::Covered);
      if (after->owner == PointOwner::OtherWindow)
        out.by = exe_of_window(after->window);
    }
  }
  if (kind == InputKind::Press) {
    KLOG_DEBUG(kInputTarget, "press at a point", {"x", x}, {"y", y},
               {"over", describe_point_owner(over)},
               {"over_after_front", after ? describe_point_owner(*after) : "not looked again"},
               {"front_before", front_before}, {"verdict", verdict_debug_text(out.verdict)});
  }
  return out;
}

}  // namespace kestrovan::media
