// The read-only view of the desktop that the rest of the system shares: the top-level windows,
// which of them a user could pick, which process (and app) each belongs to, a process's image
// path and AppUserModelID, and the description of an open window for the app lists, window
// choice and the phone; and, for the launch, the hidden windows of given processes and showing
// one of them. Stateless: every call asks the desktop afresh; callers run it on blocking worker
// threads, any number at once. A window that goes meanwhile answers none or false.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/process_snapshot.h"
#include "platform/desktop.h"
#include "protocol/hub_messages.h"

namespace kestrovan::apps {

using platform::WindowId;

// A top-level window as listed for bookkeeping.
struct TopLevelWindow {
  WindowId window = 0;
  uint32_t app_process_id = 0;  // see window_app_process_id; the owner for a hidden window
  bool visible = false;
  bool operator==(const TopLevelWindow&) const = default;
};

// A hidden window of a watched process.
struct HiddenWindow {
  WindowId window = 0;
  int32_t width = 0;  // of the outer rectangle; 0 x 0 when it cannot be read
  int32_t height = 0;
  bool framed = false;         // WS_CAPTION (both bits), else WS_THICKFRAME
  bool owned_or_tool = false;  // it has an owner or WS_EX_TOOLWINDOW
  bool operator==(const HiddenWindow&) const = default;
};

struct ProcessIdentity {
  std::optional<std::string> image_path;
  std::optional<std::string> aumid;
  bool operator==(const ProcessIdentity&) const = default;
};

// The class of the frame that hosts a Store app, its hosted app's own window, the frame host's
// program, and the placeholder Windows shows for a hung window.
inline constexpr std::string_view kFrameWindowClass = "ApplicationFrameWindow";
inline constexpr std::string_view kCoreWindowClass = "Windows.UI.Core.CoreWindow";
inline constexpr std::string_view kFrameHostExe = "ApplicationFrameHost.exe";
inline constexpr std::string_view kGhostClass = "Ghost";

// Every top-level window, top of the z-order first. A failed enumeration is logged ("EnumWindows
// failed: {}", once per listing) and the windows listed before it are answered.
std::vector<TopLevelWindow> list_top_level_windows();

// Whether the window may be offered to a user: visible, unowned, not a tool window, not a hung
// window's ghost, and not cloaked unless it is cloaked for being on another virtual desktop.
bool is_user_window(WindowId w);

// The process of the window's app: its owner, except for a Store app's frame, whose hosted app's
// process it is once the frame holds one; none when the window has no process.
std::optional<uint32_t> window_app_process_id(WindowId w);
// The process of the first "Windows.UI.Core.CoreWindow" child of the frame that belongs to
// another process than the frame's.
std::optional<uint32_t> hosted_app_process_id(WindowId frame);

// The full path of the process's program file, and its file name; none when the process cannot
// be opened.
using core::process_exe_name;
using core::process_image_path;
// The process's image path and AppUserModelID (at most 255 characters; none for a process
// without package identity).
ProcessIdentity process_app_user_model_id(uint32_t pid);

// The window as an app list entry: its handle, its title and its app's program file name (the
// hosted program's for a Store app's frame; empty when unknown). None for an untitled window and
// for "Program Manager".
std::optional<protocol::AppInfo> describe_window(WindowId w);

// The windows a user could pick, this program's own left out, sorted by their lower-cased titles
// (full Unicode; equal titles in z-order).
std::vector<protocol::AppInfo> list_open_windows();

// The hidden top-level windows of the given processes, top of the z-order first.
std::vector<HiddenWindow> list_hidden_windows_of_processes(std::span<const uint32_t> pids);

// Shows a hidden window (restored when it is minimised) and brings it to the front; whether it is
// visible afterwards.
bool show_hidden_window(WindowId w);

}  // namespace kestrovan::apps
