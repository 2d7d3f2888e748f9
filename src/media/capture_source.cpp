#include "media/capture_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "media/geometry.h"
#include "media/occlusion.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using platform::SteadyTime;
using platform::WindowId;

constexpr auto kDuplicationRetrySleep = 500ms;
constexpr auto kOwnCaptureWait = 10ms;
constexpr auto kDesktopPause = 150ms;
constexpr auto kOwnFrameWaitAfterPause = 50ms;
constexpr auto kRecheckEvery = 500ms;
constexpr auto kFirstItemWait = 1s;
constexpr auto kSceneStale = 3s;
constexpr uint32_t kMaxRepaintRequests = 5;

int64_t ms_between(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool switch_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void sleep_for(std::chrono::nanoseconds d) {
  platform::clock().sleep_for(d);
}

// What each switch of source drops.
void drop_desktop_sources(AppCapture& c) {
  c.window_capture.reset();
  c.item_request.reset();
  c.duplication.reset();
}

void clear_area_state(AppCapture& c) {
  c.area.reset();
  c.area_hold = {};
  c.over_list_at.reset();
}

void reset_for_arrived_scene(AppCapture& c) {
  drop_desktop_sources(c);
  clear_area_state(c);
  c.logged_app_area.reset();
}

void reset_everything(AppCapture& c) {
  c.scene.reset();
  c.scene_for_span = false;
  reset_for_arrived_scene(c);
  c.region.clear();
}

void let_pending_scene_go(AppCapture& c) {
  if (c.pending_scene && c.pending_scene->stop)
    c.pending_scene->stop->store(true);
  c.pending_scene.reset();
}

std::string scene_state(const AppCapture& c, SteadyTime now) {
  if (c.scene)
    return "ready";
  if (c.pending_scene)
    return fmt::format("being made for {} ms", ms_between(c.pending_scene->asked_at, now));
  if (c.scene_retry_at && now < *c.scene_retry_at) {
    return fmt::format(
        "failed, next try in {} s",
        std::chrono::duration_cast<std::chrono::seconds>(*c.scene_retry_at - now).count());
  }
  return "none";
}

// A scene failure: the next try waits, and the monitor's picture goes on.
std::chrono::seconds count_scene_failure(AppCapture& c, SteadyTime now) {
  const auto delay = scene_retry_delay(c.scene_failures);
  ++c.scene_failures;
  c.scene_retry_at = now + delay;
  return delay;
}

CaptureResult<CaptureOutcome> take_from_duplication(AppCapture& c,
                                                    const Rect& window,
                                                    platform::MonitorId monitor,
                                                    const Rect& monitor_rect,
                                                    std::chrono::nanoseconds wait);

CaptureResult<CaptureOutcome> take_from_scene(AppCapture& c, std::chrono::nanoseconds wait) {
  watch_step(*c.watch, "asking the app's own windows for a picture");
  auto step = window_scene_step(*c.scene, wait);
  const auto mismatch = mismatch_duration(*c.scene);
  const bool stale = mismatch && *mismatch >= kSceneStale;
  if (step && *step)
    return CaptureOutcome::of(std::move(**step));
  if (!step) {
    if (!c.scene_for_span)
      return Err{std::move(step).error()};
    report_window_picture(c, fmt::format("failed ({})", step.error().joined()));
    return CaptureOutcome::none();
  }
  if (c.scene_for_span && stale) {
    report_window_picture(
        c, fmt::format("has had no picture of the window at its size for {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(*mismatch).count()));
  } else {
    c.reason = "the app's own windows have no new picture";
  }
  return CaptureOutcome::none();
}

// The scene is wanted: look at the one being made, or start one. Nullopt: go on to take a
// picture from whatever source there is.
std::optional<CaptureOutcome> want_scene(AppCapture& c, const Rect& window, const Rect& monitor) {
  const SteadyTime now = platform::clock().steady_now();
  if (c.pending_scene) {
    auto look = c.pending_scene->receiver.try_take();
    if (std::holds_alternative<NothingYet>(look))
      return std::nullopt;
    const SteadyTime asked_at = c.pending_scene->asked_at;
    std::string failure;
    if (std::holds_alternative<SenderGone>(look)) {
      failure = "the thread ended";
    } else if (auto& message = std::get<SceneMessage>(look); !message) {
      failure = message.error().joined();
    } else {
      SceneReady ready = std::move(*message);
      set_shared_area(ready.scene, c.region);
      KLOG_INFO(kCaptureTarget,
                fmt::format("the picture from the app's own windows is ready after {} ms: "
                            "switching to it ({}x{})",
                            ms_between(asked_at, now), ready.first.width, ready.first.height));
      let_pending_scene_go(c);
      c.scene.emplace(std::move(ready.scene));
      c.scene_for_span = true;
      c.scene_retry_at.reset();
      c.scene_failures = 0;
      reset_for_arrived_scene(c);
      return CaptureOutcome::of(std::move(ready.first));
    }
    let_pending_scene_go(c);
    const auto delay = count_scene_failure(c, now);
    KLOG_WARN(kCaptureTarget,
              fmt::format("no picture from the app's own windows after {} ms ({}): the monitor's "
                          "picture, cut where the window lies on another, and no new try for {} s",
                          ms_between(asked_at, now), failure, delay.count()));
    return std::nullopt;
  }
  if (!window_capture_setting())
    return std::nullopt;
  if (c.scene_retry_at && now < *c.scene_retry_at)
    return std::nullopt;
  KLOG_INFO(kCaptureTarget,
            fmt::format("the window lies across monitors ({}x{} at {},{}; its monitor {}x{} at "
                        "{},{}): making its picture from the app's own windows, on the side; the "
                        "monitor's, cut, meanwhile",
                        window.width(), window.height(), window.left, window.top, monitor.width(),
                        monitor.height(), monitor.left, monitor.top));
  auto [sender, receiver] = make_one_shot<SceneMessage>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto started = start_window_scene_thread(c.window, stop, std::move(sender)); !started) {
    // The next look finds the reason as a failure.
    auto [fallback_sender, fallback] = make_one_shot<SceneMessage>();
    std::move(fallback_sender)
        .send(Err{Error(fmt::format("no thread for the scene: {}", started.error().joined()))});
    receiver = std::move(fallback);
  }
  let_pending_scene_go(c);
  c.pending_scene.emplace(PendingScene{std::move(receiver), now, std::move(stop)});
  return std::nullopt;
}

void window_inside_one_monitor(AppCapture& c) {
  if (c.pending_scene) {
    let_pending_scene_go(c);
    KLOG_INFO(kCaptureTarget, "the window is inside one monitor: the scene being made is let go");
  }
  if (c.scene && c.scene_for_span) {
    KLOG_INFO(kCaptureTarget, "the window is inside one monitor again: capturing that monitor");
    reset_everything(c);
  }
}

// Asks for the window's capture item on its own thread, beside a fresh duplication.
void ask_for_capture_item(AppCapture& c) {
  const SteadyTime now = platform::clock().steady_now();
  auto started = start_capture_item_thread(c.window);
  if (started) {
    c.item_request.emplace(PendingItem{std::move(*started), now});
    return;
  }
  KLOG_WARN(kCaptureTarget, fmt::format("no thread to ask for the window's capture in: {}",
                                        started.error().joined()));
  // A request whose sender is gone: its first look ends it.
  auto [sender, receiver] = make_one_shot<CaptureItemResult>();
  c.item_request.emplace(PendingItem{std::move(receiver), now});
}

CaptureResult<CaptureOutcome> desktop_access_lost(AppCapture& c) {
  KLOG_INFO(kCaptureTarget, "desktop duplication lost; recreating");
  drop_desktop_sources(c);
  if (!c.cover || !window_capture_setting())
    return CaptureOutcome::none();
  c.region.clear();
  watch_step(*c.watch, "making the picture from the app's own windows after the desktop was lost");
  auto scene = new_window_scene(c.window, c.region);
  if (!scene) {
    if (is_capture_pause(scene.error()))
      return CaptureOutcome::none();
    return Err{std::move(scene).error()};
  }
  c.scene.emplace(std::move(*scene));
  c.scene_for_span = false;
  KLOG_INFO(kCaptureTarget, "desktop access lost; using independent app-window capture");
  return CaptureOutcome::none();
}

void ask_for_repaint(AppCapture& c, SteadyTime now) {
  DesktopDuplication& d = *c.duplication;
  if (d.got_first_picture) {
    if (d.repaint_requests > 0 && !d.first_after_repaints_logged) {
      d.first_after_repaints_logged = true;
      KLOG_INFO(kCaptureTarget, fmt::format("the desktop's first picture came after {} repaint "
                                            "request(s)",
                                            d.repaint_requests));
    }
    return;
  }
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - d.made_at);
  if (d.repaint_requests >= kMaxRepaintRequests || whole_seconds.count() < d.repaint_requests + 1)
    return;
  ++d.repaint_requests;
  KLOG_INFO(kCaptureTarget,
            fmt::format("no picture from the desktop yet, {} ms after duplicating it: asking the "
                        "window to paint again ({}/{})",
                        ms_between(d.made_at, now), d.repaint_requests, kMaxRepaintRequests));
  platform::desktop().redraw(c.window);
}

CaptureResult<CaptureOutcome> picture_from_duplication(AppCapture& c,
                                                       const Rect& window,
                                                       const Rect& monitor_rect,
                                                       const Rect& area,
                                                       SteadyTime now) {
  DesktopDuplication& d = *c.duplication;
  auto copied = [](CaptureResult<CapturedFrame> frame) -> CaptureResult<CaptureOutcome> {
    if (!frame)
      return Err{std::move(frame).error()};
    return CaptureOutcome::of(std::move(*frame));
  };
  if (!c.cover) {
    c.area = area;
    return copied(copy_captured_texture(d, area, std::nullopt, {}));
  }
  const std::vector<WindowAbove> above = windows_above_main(*c.cover, window, monitor_rect);
  c.app_windows_over = own_window_frames(above);
  c.over_list_at = {now, window};
  const auto fresh_area = capture_area(c.area_hold, window, c.app_windows_over, monitor_rect, now);
  if (!fresh_area)
    return CaptureOutcome::none();
  c.region.set(*fresh_area);
  c.area = *fresh_area;
  if (rect_intersect(window, monitor_rect) == fresh_area) {
    if (c.logged_app_area) {
      c.logged_app_area.reset();
      KLOG_INFO(kCaptureTarget, fmt::format("capturing the main window alone again ({}x{})",
                                            fresh_area->width(), fresh_area->height()));
    }
  } else if (c.logged_app_area != fresh_area) {
    c.logged_app_area = fresh_area;
    KLOG_INFO(kCaptureTarget,
              fmt::format("capturing the app's area {}x{} at ({}, {}): its main window ({}x{}) "
                          "and its windows over it",
                          fresh_area->width(), fresh_area->height(), fresh_area->left,
                          fresh_area->top, window.width(), window.height()));
  }
  const std::vector<WindowOverArea> over = windows_over_area(*c.cover, above, *fresh_area);
  const platform::Texture* own = nullptr;
  if (c.window_capture && c.window_capture->copy_texture) {
    const SizedTexture& t = *c.window_capture->copy_texture;
    own = usable_window_frame(window, c.frame_mismatch, t.texture.get(), t.width, t.height);
  }
  const OcclusionPlan plan = occlusion_plan(over, own != nullptr);
  std::optional<OwnFrame> pasted;
  if (own)
    pasted = OwnFrame{own, window};
  auto picture = copy_captured_texture(d, *fresh_area, pasted, plan.keep_desktop);
  if (!picture)
    return Err{std::move(picture).error()};
  const std::vector<Rect> uncovered = uncovered_parts(*fresh_area, window, over);
  const std::vector<Rect> hatched = rects_relative_to_area(*fresh_area, plan.paint_over, uncovered);
  paint_hatch(picture->pixels, picture->width, picture->height, hatched);
  return CaptureOutcome::of(std::move(*picture));
}

CaptureResult<CaptureOutcome> take_from_duplication(AppCapture& c,
                                                    const Rect& window,
                                                    platform::MonitorId monitor,
                                                    const Rect& monitor_rect,
                                                    std::chrono::nanoseconds wait) {
  auto& clock = platform::clock();
  const bool same_monitor = c.duplication && c.duplication->monitor == monitor;
  if (!same_monitor || c.duplication->output_rect != monitor_rect) {
    if (same_monitor) {
      const Rect& old = c.duplication->output_rect;
      KLOG_INFO(
          kCaptureTarget,
          fmt::format("the display mode changed ({}x{} \u2192 {}x{}): duplicating it again",
                      old.width(), old.height(), monitor_rect.width(), monitor_rect.height()));
    }
    drop_desktop_sources(c);
    clear_area_state(c);
    watch_step(*c.watch, "making the monitor's duplication");
    auto made = make_desktop_duplication(monitor);
    if (!made) {
      KLOG_WARN(kCaptureTarget,
                fmt::format("desktop duplication unavailable: {}", made.error().joined()));
      sleep_for(kDuplicationRetrySleep);
      return CaptureOutcome::none();
    }
    c.duplication.emplace(std::move(*made));
    if (c.cover && window_capture_setting()) {
      ask_for_capture_item(c);
      start_window_own_capture(c, /*first=*/true);
    }
  }
  start_window_own_capture(c, /*first=*/false);

  SteadyTime now = clock.steady_now();
  const Rect output = c.duplication->output_rect;
  if (over_list_stale(window, now, c.over_list_at)) {
    c.app_windows_over = c.cover ? app_windows_over(*c.cover, window, output) : std::vector<Rect>{};
    c.over_list_at = {now, window};
  }
  const auto area = capture_area(c.area_hold, window, c.app_windows_over, output, now);
  if (!area) {
    c.reason = "the window is not on the monitor it is taken from";
    sleep_for(wait);
    return CaptureOutcome::none();
  }
  c.region.set(*area);
  if (c.window_capture && wait > kOwnCaptureWait)
    wait = kOwnCaptureWait;
  watch_step(*c.watch, "waiting for the desktop's next picture");
  auto acquired = acquire_duplication_frame(*c.duplication, wait, *area);
  if (!acquired) {
    if (acquired.error().code == platform::win::kDxgiAccessLost)
      return desktop_access_lost(c);
    return Err{capture_error("AcquireNextFrame", acquired.error())};
  }
  const bool changed = *acquired;
  now = clock.steady_now();
  std::chrono::nanoseconds own_wait{0};
  if (changed) {
    if (!c.last_desktop_change_at || now - *c.last_desktop_change_at >= kDesktopPause)
      own_wait = kOwnFrameWaitAfterPause;
    c.last_desktop_change_at = now;
    c.rechecked = false;
  }
  bool fresh = true;
  if (c.window_capture) {
    auto frame = next_window_frame(*c.window_capture, *c.duplication->device, own_wait);
    if (!frame) {
      KLOG_WARN(kCaptureTarget, fmt::format("the window's own capture failed ({}); the desktop "
                                            "alone from now",
                                            frame.error().joined()));
      c.window_capture.reset();
    } else if (*frame && !changed) {
      fresh = false;
    }
  }
  now = clock.steady_now();
  bool recheck = false;
  if (!fresh) {
    recheck = (!c.rechecked && c.last_desktop_change_at &&
               now - *c.last_desktop_change_at >= kDesktopPause) ||
              now - c.recheck_at >= kRecheckEvery;
    if (recheck) {
      c.recheck_at = now;
      c.rechecked = true;
    }
  }
  ask_for_repaint(c, now);
  if (!c.duplication->got_first_picture) {
    c.reason = "the desktop has given no picture yet";
    return CaptureOutcome::none();
  }
  if (c.area != area || recheck || changed)
    return picture_from_duplication(c, window, output, *area, now);
  return CaptureOutcome::none();
}

}  // namespace

std::string_view source_report_text(CaptureSource source) {
  switch (source) {
    case CaptureSource::MonitorDuplication:
      return "the monitor's duplication";
    case CaptureSource::AppWindows:
      return "the app's own windows";
    case CaptureSource::WindowOwnCapture:
      break;
  }
  return "";
}

std::chrono::seconds scene_retry_delay(uint32_t failures_before) {
  if (failures_before < 4)
    return std::chrono::seconds(60 << failures_before);
  return std::chrono::seconds(600);
}

int64_t window_overhang(const Rect& window, const Rect& monitor) {
  if (window.empty() || monitor.empty())
    return 0;
  return std::max({int64_t{monitor.left} - window.left, int64_t{monitor.top} - window.top,
                   int64_t{window.right} - monitor.right, int64_t{window.bottom} - monitor.bottom});
}

AppCapture::~AppCapture() {
  watch_stop.request_stop();
  let_pending_scene_go(*this);
  // The window's own capture goes before the duplication whose device it runs on.
  window_capture.reset();
  item_request.reset();
  scene.reset();
  duplication.reset();
}

CaptureResult<AppCapture> open_app_capture(WindowId window, CaptureRegion region) {
  if (!platform::desktop().is_window(window))
    return Err{Error(fmt::format("window 0x{:x} does not exist", window))};
  AppCapture c;
  c.window = window;
  c.forced = switch_is_one("KESTROVAN_FORCE_WINDOW_SCENE");
  if (c.forced) {
    KLOG_INFO(kCaptureTarget,
              "KESTROVAN_FORCE_WINDOW_SCENE=1: the picture is made from the app's own windows");
  }
  const bool show_other_windows = switch_is_one("KESTROVAN_SHOW_OTHER_WINDOWS");
  c.began_at = platform::clock().steady_now();
  c.watch = std::make_shared<CaptureWatch>();
  c.watch->facts.forced = c.forced;
  if (auto watching = start_capture_watch(window, c.watch, c.watch_stop.get_token(), c.began_at);
      !watching) {
    KLOG_WARN(kCaptureTarget,
              fmt::format("no thread to watch the capture for a missing picture: {}",
                          watching.error().joined()));
  }
  if (!show_other_windows)
    c.cover = OtherWindowsCover{{}, make_app_window_test(window)};
  c.region = std::move(region);
  c.recheck_at = platform::clock().steady_now();
  return c;
}

CaptureResult<CaptureOutcome> choose_capture_source(AppCapture& c, std::chrono::nanoseconds wait) {
  auto& desktop = platform::desktop();
  if (!desktop.is_window(c.window))
    return CaptureOutcome::gone();
  if (const auto facts = desktop.facts(c.window);
      facts && facts->placement == platform::Placement::Minimized) {
    c.reason = "the window is minimized";
    sleep_for(wait);
    return CaptureOutcome::none();
  }
  const auto window = platform::window_frame_rect(c.window);
  const auto monitor = desktop.monitor_of(c.window);
  const auto info = monitor ? desktop.monitor_info(*monitor) : std::nullopt;
  if (!window || !info)
    return CaptureOutcome::gone();
  const int64_t overhang = window_overhang(*window, info->rect);

  const bool scene_wanted = c.forced ? !c.scene : (!c.scene && overhang > 4);
  const bool inside = !c.forced && (c.scene ? overhang <= 0 : overhang <= 4);
  if (scene_wanted) {
    if (auto arrived = want_scene(c, *window, info->rect))
      return std::move(*arrived);
  } else if (inside) {
    window_inside_one_monitor(c);
  }
  if (c.scene)
    return take_from_scene(c, wait);
  return take_from_duplication(c, *window, *monitor, info->rect, wait);
}

CaptureResult<CaptureOutcome> next_capture_picture(AppCapture& c, std::chrono::nanoseconds wait) {
  c.reason = "";
  watch_step(*c.watch, "asking where the window is");
  auto outcome = choose_capture_source(c, wait);
  const SteadyTime now = platform::clock().steady_now();
  const bool picture = outcome && outcome->kind == CaptureOutcome::Kind::Picture;
  {
    std::lock_guard lock(c.watch->mutex);
    CaptureWatchFacts& f = c.watch->facts;
    f.step_since.reset();
    f.reason = c.reason;
    f.scene_state = scene_state(c, now);
    f.has_duplication = c.duplication.has_value();
    f.area = c.area;
    f.has_scene = c.scene.has_value();
    if (picture)
      ++f.pictures;
  }
  if (picture) {
    const size_t index = c.scene ? 1 : 0;
    if (!c.first_frame_logged[index]) {
      c.first_frame_logged[index] = true;
      const auto source = c.scene ? CaptureSource::AppWindows : CaptureSource::MonitorDuplication;
      KLOG_INFO(
          kCaptureTarget,
          fmt::format("first frame from {}, {} ms after the capture began: {}x{}{}",
                      source_report_text(source), ms_between(c.began_at, now),
                      outcome->picture.width, outcome->picture.height,
                      c.first_frame_logged[1 - index] ? " (the other source came first)" : ""));
    }
  }
  return outcome;
}

void reuse_picture_bytes(AppCapture& c, std::vector<uint8_t> bytes) {
  if (c.duplication)
    c.duplication->spare_pixels = std::move(bytes);
}

void start_window_own_capture(AppCapture& c, bool first) {
  if (!c.item_request)
    return;
  auto look = first ? c.item_request->receiver.take_within(kFirstItemWait)
                    : c.item_request->receiver.try_take();
  if (std::holds_alternative<NothingYet>(look)) {
    if (first) {
      KLOG_INFO(kCaptureTarget,
                "the window's own capture is slow to start: the desktop's picture meanwhile, other "
                "programs' windows over the app painted over where found");
    }
    return;
  }
  const SteadyTime asked_at = c.item_request->asked_at;
  c.item_request.reset();
  const int64_t ms = ms_between(asked_at, platform::clock().steady_now());
  std::optional<Error> failure;
  if (std::holds_alternative<SenderGone>(look)) {
    failure = Error("the thread asking for it ended");
  } else if (auto& item = std::get<CaptureItemResult>(look); !item) {
    failure = std::move(item).error();
  } else if (!c.duplication) {
    failure = Error("no desktop duplication");
  } else if (auto started = start_window_capture_session(**item, *c.duplication->device);
             !started) {
    failure = std::move(started).error();
  } else {
    if (ms > 1000) {
      KLOG_INFO(kCaptureTarget, "the window's own capture came late; it is used from now",
                {"ms", ms});
    }
    c.window_capture.emplace(std::move(*started));
    return;
  }
  KLOG_WARN(kCaptureTarget,
            fmt::format("no capture of the window on its own ({}); other programs' windows over it "
                        "are painted over where found",
                        failure->joined()),
            {"ms", ms});
}

void report_window_picture(AppCapture& c, std::string_view what) {
  const auto delay = count_scene_failure(c, platform::clock().steady_now());
  KLOG_WARN(kCaptureTarget,
            fmt::format("the picture from the app's own windows {}: the monitor's picture, cut "
                        "where the window lies on another, and no new try for {} s",
                        what, delay.count()));
  reset_everything(c);
}

}  // namespace kestrovan::media
