// The tray's process-wide state, shared by its files: the context the run mode gave, the window,
// the icon cache, the last drawn icon, the notice queue, the last notice and the busy flags.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/setup_pages.h"
#include "ui/tray.h"
#include "ui/tray_lines.h"

namespace kestrovan::ui {

inline constexpr char kTrayLogTarget[] = "kestrovan_streamer::platform::windows::tray";

struct TrayShared {
  std::mutex context_mutex;
  TrayContext context;  // set once, before the thread starts; read without the mutex after
  bool context_set = false;
  std::shared_ptr<hub::HubShared> shared;  // guarded by context_mutex

  std::atomic<platform::WindowId> window{0};
  std::atomic<uint32_t> taskbar_created{0};

  struct CachedIcon {
    uint32_t size = 0;
    LightMark mark = 0;
    platform::IconHandle icon = 0;
  };
  std::mutex icons_mutex;
  std::vector<CachedIcon> icons;  // guarded by icons_mutex

  std::mutex drawn_mutex;
  uint32_t drawn_size = 0;              // guarded by drawn_mutex
  LightMark drawn_mark = kNoLightMark;  // guarded by drawn_mutex

  std::mutex queue_mutex;
  std::vector<std::pair<std::string, std::string>> queue;  // guarded by queue_mutex

  std::mutex notice_mutex;
  NoticeKind last_notice;  // guarded by notice_mutex

  std::atomic<bool> suspended_shown{false};
  std::atomic<bool> udp_shown{false};
  std::mutex pairing_mutex;
  std::optional<std::string> last_pairing_text;  // guarded by pairing_mutex

  std::atomic<bool> pin_busy{false};
  std::atomic<bool> pairing_window_busy{false};
};

TrayShared& tray_shared();
const TrayContext& tray_context();
std::shared_ptr<hub::HubShared> tray_shared_state();
platform::IconHandle tray_large_icon();
platform::IconHandle tray_small_program_icon();
void set_last_notice_kind(NoticeKind kind);
NoticeKind take_last_notice_kind();
TrayStatus tray_status_lines();
void tray_end_session(std::string_view reason);
void tray_pin_action(PinAction action);
// The workers of the menu's "Show pairing code…" and "Send diagnostics…" (and of a click on a
// plain balloon while a code is current); each runs at most once at a time.
void tray_show_pairing_window();
void tray_send_diagnostics();
// The pairing page's view of the board's pairing state.
PairingView tray_pairing_view(const hub::PairingView& view);
// Whether the board shows a pairing code now.
bool tray_pairing_code_current();

}  // namespace kestrovan::ui
