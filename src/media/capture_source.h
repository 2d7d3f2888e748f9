// The picture source of an app session: for the one streamed window it keeps an AppCapture and,
// at every picture request of the capture-encode thread, decides from where the window lies and
// what happened before which source gives the picture:
//   - the monitor's duplication, cut to the capture area (the usual one), with the window's own
//     capture pasted where the window lies so that what covers it is not shown;
//   - the app's own windows (a window scene), while the window lies across monitors (5 px or more
//     out, kept from 1 px), when KESTROVAN_FORCE_WINDOW_SCENE is "1", and after the desktop
//     access was lost.
// A scene that fails is tried again after 60, 120, 240, 480, then 600 s. The chooser also keeps
// the shared CaptureRegion and the capture watch.
//
// Everything runs on the capture-encode thread but the threads it starts ("window-scene",
// "window-capture-item", "capture-watch"), none of them joined. All log lines have the target
// kestrovan_streamer::platform::windows::capture.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/capture_area.h"
#include "media/capture_region.h"
#include "media/capture_watch.h"
#include "media/desktop_duplication.h"
#include "media/pipeline.h"
#include "media/window_capture.h"
#include "media/window_scene.h"

namespace kestrovan::media {

enum class CaptureSource : uint8_t { MonitorDuplication, AppWindows, WindowOwnCapture };
// "the monitor's duplication", "the app's own windows"; empty for the window's own capture.
std::string_view source_report_text(CaptureSource source);

// The result of one picture request (an error travels beside it).
struct CaptureOutcome {
  enum class Kind : uint8_t { Picture, NoPicture, WindowGone };
  Kind kind = Kind::NoPicture;
  CapturedFrame picture;  // with Picture

  static CaptureOutcome of(CapturedFrame frame) { return {Kind::Picture, std::move(frame)}; }
  static CaptureOutcome none() { return {Kind::NoPicture, {}}; }
  static CaptureOutcome gone() { return {Kind::WindowGone, {}}; }
};

// The retry waits after a failed or given-up scene: 60 x 2^n s for n < 4, then 600 s.
std::chrono::seconds scene_retry_delay(uint32_t failures_before);

// How far a window sticks out of its monitor, in pixels; 0 when either rectangle is empty.
int64_t window_overhang(const Rect& window, const Rect& monitor);

struct PendingScene {
  OneShotReceiver<SceneMessage> receiver;
  platform::SteadyTime asked_at;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct PendingItem {
  OneShotReceiver<CaptureItemResult> receiver;
  platform::SteadyTime asked_at;
};

struct AppCapture {
  AppCapture() = default;
  AppCapture(AppCapture&&) noexcept = default;
  AppCapture& operator=(AppCapture&&) = delete;
  // Stops the watch, lets a scene being made go, then releases every source.
  ~AppCapture();

  platform::WindowId window = 0;
  std::optional<PendingScene> pending_scene;
  std::optional<PendingItem> item_request;
  std::vector<Rect> app_windows_over;
  std::optional<DesktopDuplication> duplication;
  std::optional<OtherWindowsCover> cover;  // none with KESTROVAN_SHOW_OTHER_WINDOWS=1
  std::optional<WindowScene> scene;
  AreaHold area_hold;
  platform::SteadyTime began_at;
  platform::SteadyTime recheck_at;
  // Beside the duplication only; its newest frame is its copy texture.
  std::optional<WindowCapture> window_capture;
  std::optional<platform::SteadyTime> scene_retry_at;
  uint32_t scene_failures = 0;
  std::optional<platform::SteadyTime> last_desktop_change_at;
  std::optional<std::pair<platform::SteadyTime, Rect>> over_list_at;
  CaptureRegion region;
  std::shared_ptr<CaptureWatch> watch;
  std::stop_source watch_stop;
  std::string_view reason;  // why the last request made nothing (static text)
  std::optional<Rect> area;
  std::optional<FrameMismatch> frame_mismatch;
  std::optional<Rect> logged_app_area;
  std::array<bool, 2> first_frame_logged{};  // the monitor's duplication, the app's own windows
  bool scene_for_span = false;
  bool forced = false;
  bool rechecked = true;
};

// Opens the capture of a window: "window 0x… does not exist" when the handle is not a window.
// Reads the two switches, starts the capture watch and makes the cover of other programs'
// windows.
CaptureResult<AppCapture> open_app_capture(platform::WindowId window, CaptureRegion region);

// One picture request within `wait` (the capture-encode thread asks with 100 ms); keeps the
// watch up to date and logs each source's first picture.
CaptureResult<CaptureOutcome> next_capture_picture(AppCapture& capture,
                                                   std::chrono::nanoseconds wait);

// The work of one request: routing by overhang, the scene on the side, the duplication with the
// window's own capture pasted, the cover of other programs' windows.
CaptureResult<CaptureOutcome> choose_capture_source(AppCapture& capture,
                                                    std::chrono::nanoseconds wait);

// Takes the window's capture item when it came (waiting up to 1 s when `first`) and starts the
// window's own capture on the duplication's device.
void start_window_own_capture(AppCapture& capture, bool first);

// The bytes of a picture the caller is done with, for the next picture copied from the desktop.
void reuse_picture_bytes(AppCapture& capture, std::vector<uint8_t> bytes);

// Gives the scene up: the retry wait, a warning with `what`, and every source reset.
void report_window_picture(AppCapture& capture, std::string_view what);

}  // namespace kestrovan::media
