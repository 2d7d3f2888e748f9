// The notification-area icon of the run mode: the "tray" thread with its hidden window, the icon
// and its coloured light, the balloon notices, the menu and its commands, and the system's
// messages (end of the Windows session, sleep and resume, Explorer's restart).
//
// One thread ("tray") owns the window and runs its procedure; every other thread reaches it only
// by posting WM_APP+2 (the status board changed) or WM_APP+3 (notices are queued). The values
// the run mode hands over are kept once, at start, and only read afterwards.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ui_lang.h"
#include "hub/status_light.h"
#include "platform/outcome.h"
#include "platform/ui.h"

namespace kestrovan::hub {
struct HubShared;
}
namespace kestrovan::hub {
struct PinFailure;
}

namespace kestrovan::ui {

inline constexpr std::string_view kTrayClass = "KestrovanTray";
inline constexpr std::string_view kNoticeClass = "KestrovanNotice";
inline constexpr uint32_t kTrayCallbackMessage = 0x8001;  // WM_APP+1, from the shell
inline constexpr uint32_t kTrayStatusMessage = 0x8002;    // WM_APP+2, the status board changed
inline constexpr uint32_t kTrayNoticeMessage = 0x8003;    // WM_APP+3, notices are queued
inline constexpr uint32_t kNoticeCallbackMessage = 0x8009;
inline constexpr uint32_t kTrayLightTimer = 1;
inline constexpr uint32_t kTrayLightPeriodMs = 5000;

// The icon's light: 0 ready, 1 attention, 2 trouble, 3 suspended; 255 before the first drawing.
using LightMark = uint8_t;
inline constexpr LightMark kNoLightMark = 255;
// "Green", "Yellow" or "Red", the logged name of the mark's colour.
std::string_view tray_light_name(LightMark mark);

// The menu's commands.
enum TrayCommand : uint32_t {
  kTrayQuit = 1,
  kTrayOpenConsole = 2,
  kTraySendDiagnostics = 3,
  kTraySetPin = 4,
  kTrayChangePin = 5,
  kTrayPinOff = 6,
  kTrayEndSession = 7,
  kTrayShowPairingCode = 8,
  kTrayStatusLine = 9,
  kTrayAboutWarning = 10,
  kTrayForgetPhones = 11,
  kTrayInstallUpdate = 12,
  kTraySignOut = 13,
  kTrayPairAgain = 14,
};

// The PIN folder ("direct" beside streamer.json), the PIN store's flag and the pairing file.
struct TrayPinContext {
  std::filesystem::path folder;
  bool store_flag = false;
  std::filesystem::path pairing_file;
};

// What sending diagnostics needs: the pairing file first.
struct TrayDiagnosticsContext {
  std::filesystem::path pairing_file;
  std::optional<std::filesystem::path> settings_file;
  std::optional<std::filesystem::path> log_file;
};

// What the run mode hands the tray; a value not given leaves the features that need it out.
struct TrayContext {
  // Sends one message on the run mode's quit channel.
  std::function<void()> quit;
  // The arguments the program is started again with after a sign-out.
  std::optional<std::vector<std::string>> restart_options;
  // The web console address.
  std::optional<std::string> server_base_url;
  std::optional<TrayPinContext> pin;
  std::optional<TrayDiagnosticsContext> diagnostics;
  // The menu's line about the fixed UDP port for direct connections (Korean when asked), none
  // while no port is set.
  std::function<std::optional<std::string>(bool korean)> fixed_port_line;
};

// Stores the context (a value already stored keeps its first one), starts the "tray" thread and
// waits for its window; then has the status board's changes posted to it. The errors: the
// window's ("tray thread" when the thread died, "starting the tray thread: ..." when it could not
// start).
platform::Outcome<platform::WindowId> start_tray_thread(TrayContext context);
// The "tray" thread's body: the window's result goes to `result` once; `stop` closes the
// window, which ends the loop.
void tray_thread_main(std::function<void(platform::Outcome<platform::WindowId>)> result,
                      std::stop_token stop = {});

platform::Outcome<platform::WindowId> register_tray_window();
void allow_tray_messages_through_filter(platform::WindowId window);
void update_tray_icon(platform::WindowId window, platform::NotifyAction action);
// Queues a notice and tells the tray window (when there is one yet).
void tray_post_message(std::string title, std::string text);
// Keeps the run mode's shared state (sessions are ended at the PC through it) and has the PIN
// gate's wrong-PIN changes reach pin_wrong_notice_callback.
void tray_watch_shared_state(std::shared_ptr<hub::HubShared> shared);
// A change of the PIN gate's wrong-PIN record: the notice it calls for, queued for the tray. It
// only queues and posts, as the gate calls it under its lock.
void pin_wrong_notice_callback(const hub::PinFailure& failure);

// The text as UTF-16, at most N-1 units (cut there even inside a surrogate pair), zero after.
void copy_notify_text_64(std::array<char16_t, 64>& field, std::string_view text);
void copy_notify_text_128(std::array<char16_t, 128>& field, std::string_view text);
void copy_notify_text_256(std::array<char16_t, 256>& field, std::string_view text);

// The one balloon of the tray; whether the shell took it. The last notice becomes plain first.
bool show_tray_balloon(platform::WindowId window, std::string_view title, std::string_view text);
// One balloon from a window of its own, for when no tray runs: tried every 2 s until the limit;
// whether the user clicked it.
bool show_standalone_notice(std::string_view title,
                            std::string_view text,
                            std::chrono::seconds limit);

// The small-icon width clamped to 16..256.
uint32_t tray_icon_size_from_metric(int32_t metric);
// The small-icon size for the window's DPI.
uint32_t tray_icon_size(platform::WindowId window);

// The help page's anchor for the status.
std::string_view tray_help_topic_for(const hub::StatusSnapshot& snapshot);
// The base of help and web console addresses: one exact trailing "/dashboard" off a URL longer
// than 9 characters.
std::string tray_console_base(std::string_view server_base_url);
// Opens the help page of the topic (logged; nothing without a server address).
void open_help_page(std::string_view topic);

// What the end of the Windows session asks of the tray.
struct EndSessionAction {
  enum class Kind : uint8_t { Nothing, RestartManager, Goodbye } kind = Kind::Nothing;
  std::string_view reason;  // "sign_out" or "shutdown" for a goodbye
  bool operator==(const EndSessionAction&) const = default;
};
EndSessionAction end_session_action(uint64_t wparam, int64_t lparam);

// The tray window's procedure (runs on the tray thread).
int64_t tray_window_proc(platform::WindowId window,
                         uint32_t message,
                         uint64_t wparam,
                         int64_t lparam);

// The menu as it would open now.
std::vector<platform::MenuItem> tray_menu_items(platform::WindowId window);

// The kind of the last balloon, which decides what a click on it does.
struct NoticeKind {
  enum class Kind : uint8_t { Plain = 0, FirewallFix = 1, HelpTopic = 2, Update = 3 };
  Kind kind = Kind::Plain;
  std::string topic;  // for HelpTopic
  bool operator==(const NoticeKind&) const = default;
};
NoticeKind last_notice_kind();

// The notices: state-driven ones at each board change, queued ones at WM_APP+3, the PIN reminder
// at start and each board change.
void check_state_notices(platform::WindowId window);
void show_queued_notices(platform::WindowId window);
void tray_pin_reminder(platform::WindowId window);
// Whether the update notice for `offered` is still to be shown, given what update-noticed.txt
// holds (none without the file): not when its trimmed text is that version.
bool update_notice_due(const std::optional<std::string>& noticed, std::string_view offered);

// What the tray shows now, for tests and diagnostics.
platform::WindowId tray_window();
std::optional<std::pair<uint32_t, LightMark>> tray_last_drawn();

}  // namespace kestrovan::ui
