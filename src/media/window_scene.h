// The window scene: the app's picture made of the app's own windows (the main window and the
// app's windows above it, each captured by itself) on one canvas over the app's area, with the
// hatch where none of them is. This file holds the checks every scene step starts with: that
// the streamer still captures in the user's own, unlocked, ordinary desktop of the console
// session, and that the main window is still the one chosen.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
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

}  // namespace kestrovan::media
