// The window scene: the app's picture made of the app's own windows (the main window and the
// app's windows above it, each captured by itself) on one canvas over the app's area, with the
// hatch where none of them is. Every step first checks that the streamer still captures in the
// user's own, unlocked, ordinary desktop of the console session and that the main window is still
// the one chosen; a locked PC pauses the scene (no picture, every capture dropped) until it is
// unlocked. While its picture is current the scene keeps its area in the shared CaptureRegion.
//
// A scene is used by one thread at a time: the "window-scene" thread until it has its first
// picture, then the capture-encode thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "media/capture_area.h"
#include "media/capture_region.h"
#include "media/one_shot.h"
#include "media/pipeline.h"
#include "media/window_capture.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/desktop.h"

namespace kestrovan::media {

template <class T>
using SceneResult = Result<T, Error>;

// The error that means the PC is locked or its input desktop is not the ordinary one: a pause,
// not a failure.
inline constexpr std::string_view kPcLocked = "the PC is locked";
Error pc_locked();
// Whether the error's chain of causes holds the pause.
bool is_pc_locked(const Error& e);
// Whether the picture pauses for the error rather than fails: the PC is locked, or a UAC prompt
// is up (its consent.exe in the console session), which ends by itself like a lock does.
bool is_capture_pause(const Error& e);

// Who and where a scene captures: its main window, that window's process, and the streamer's
// own session when the scene was made.
struct SceneIdentity {
  platform::WindowId main_window = 0;
  uint32_t pid = 0;
  uint32_t session_id = 0;
};

// The checks, in order: the streamer is not LocalSystem ("ordinary capture requires user"); the
// console session is still the scene's and the streamer's own ("window capture session changed",
// "not an interactive session"); the session is not locked and the input desktop does not count
// as locked (pc_locked()); no UAC prompt is up; the input desktop's name ends within its 64-unit
// buffer ("invalid desktop name") and is Default ("ordinary capture desktop changed"); the main
// window still exists, belongs to the scene's process, and that process is in the console session
// ("selected window identity changed").
SceneResult<void> check_window_capture_context(const SceneIdentity& scene);

// A scene's limits: windows above the main window it composes, and the waits for a window's
// capture item and first image.
inline constexpr size_t kMaxSceneWindowsAbove = 15;
inline constexpr std::chrono::seconds kSceneItemTimeout{5};
// The "window-scene" thread gives up when it has no first picture after this long.
inline constexpr std::chrono::seconds kSceneFirstPictureLimit{10};

// One window of a scene: its frame rectangle, handle and process.
struct SceneWindow {
  platform::Rect rect;
  platform::WindowId window = 0;
  uint32_t pid = 0;
  bool operator==(const SceneWindow&) const = default;
};

// One window's capture inside a scene: first the request for its capture item, then its capture.
struct SceneCapture {
  std::optional<OneShotReceiver<CaptureItemResult>> item_request;
  platform::SteadyTime requested_at;
  std::optional<WindowCapture> capture;
  uint32_t pid = 0;
};

struct WindowScene {
  std::unique_ptr<platform::CaptureDevice> device;  // the scene's own, on the default adapter
  SceneIdentity identity;
  OtherWindowsCover cover;  // only its app-window test is used
  AreaHold area_hold;
  std::vector<SceneWindow> windows;  // of the last committed picture
  std::optional<platform::Rect> area;
  std::map<platform::WindowId, SceneCapture> captures;
  // Since when the main window has had no image of its current frame size.
  std::optional<platform::SteadyTime> mismatch_since;
  CaptureRegion region;
};

// The windows a picture is made of (the main window first, then the app's windows above it from
// the lowest to the topmost) and the area.
struct SceneLayout {
  std::vector<SceneWindow> windows;
  platform::Rect area;
};

// Makes a scene for the main window: the streamer's interactive session, a device ("no window
// device"), the main window's app-window test, and the capture context checked.
SceneResult<WindowScene> new_window_scene(platform::WindowId main_window, CaptureRegion region);
SceneResult<void> check_window_capture_context(const WindowScene& scene);
// The context checks, then the windows and the area: "selected window not visible", "selected
// monitor gone", "too many app windows for window-only capture", "not an interactive session",
// "app window session changed", "selected area not visible".
SceneResult<SceneLayout> check_selected_area(WindowScene& scene);
// The scene's next picture within `wait`; none when nothing is new. A locked PC is no error: the
// scene drops its captures, starts again from nothing and answers none.
SceneResult<std::optional<CapturedFrame>> window_scene_step(WindowScene& scene,
                                                            std::chrono::nanoseconds wait);
// The scene takes `region` instead of its own, after copying its own region's value into it.
void set_shared_area(WindowScene& scene, CaptureRegion region);
// How long the main window has had no image of its size; none while it has one.
std::optional<std::chrono::nanoseconds> mismatch_duration(const WindowScene& scene);

// What the "window-scene" thread sends: the scene with its first picture, or why there is none.
struct SceneReady {
  WindowScene scene;
  CapturedFrame first;
};
using SceneMessage = SceneResult<SceneReady>;

// The body of the "window-scene" thread: makes a scene (with a region of its own) and steps it
// every 10 ms until its first picture, which it sends with the scene; sends "no longer wanted"
// once `stop` is set and "no first picture in 10 s" after that long.
void window_scene_thread(platform::WindowId main_window,
                         std::shared_ptr<std::atomic<bool>> stop,
                         OneShotSender<SceneMessage> sender);
// Starts that thread (it ends after its one send, and the process's end joins it); the error when
// it cannot be started.
Result<void, Error> start_window_scene_thread(platform::WindowId main_window,
                                              std::shared_ptr<std::atomic<bool>> stop,
                                              OneShotSender<SceneMessage> sender);

}  // namespace kestrovan::media
