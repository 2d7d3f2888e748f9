// The tray's workers for the pairing code window and for sending diagnostics: each on a thread
// of its own, at most one of a kind at a time, so that the tray window's procedure returns at
// once.
#include <pthread.h>

#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "diagnostics/upload.h"
#include "hub/status_board.h"
#include "runtime/blocking.h"
#include "ui/setup_window.h"
#include "ui/tray_state.h"

namespace kestrovan::ui {

namespace {

// The pairing page from the board's pairing state as it is now.
SetupPage trm_pairing_page(bool copied) {
  const hub::PairingPageInput input = hub::pairing_page_from_status(tray_context().server_base_url);
  return pairing_page(tray_pairing_view(input.view), input.console_address.value_or(""), copied,
                      core::ui_lang());
}

// Clears a busy flag when its worker ends, however it ends.
struct TrmClearOnEnd {
  std::atomic<bool>& flag;
  ~TrmClearOnEnd() { flag = false; }
};

}  // namespace

PairingView tray_pairing_view(const hub::PairingView& view) {
  if (const auto* code = std::get_if<hub::PairingViewCode>(&view))
    return state::SetupCode{code->code, code->seconds_left};
  if (const auto* paired = std::get_if<hub::PairingPaired>(&view))
    return state::SetupPaired{paired->owner};
  if (std::holds_alternative<hub::PairingViewExpired>(view))
    return state::SetupNoCode{};
  return state::SetupWaiting{};
}

bool tray_pairing_code_current() {
  return std::holds_alternative<hub::PairingCode>(hub::status_pairing_state().pairing);
}

void tray_show_pairing_window() {
  auto& busy = tray_shared().pairing_window_busy;
  if (busy.exchange(true))
    return;
  try {
    runtime::start_process_thread([] {
      pthread_setname_np(pthread_self(), "pairing-code");
      TrmClearOnEnd clear{tray_shared().pairing_window_busy};
      KLOG_INFO(kTrayLogTarget, "showing the pairing code in a window");
      // The page follows the board: a new code, its seconds left and a pairing show at once.
      if (!setup_window_run(trm_pairing_page(false),
                            [](bool copied) { return trm_pairing_page(copied); }))
        KLOG_WARN(kTrayLogTarget, "no window to show the pairing code in");
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTrayLogTarget, fmt::format("could not open the pairing code window: {}", e.what()));
    busy = false;
  }
}

void tray_send_diagnostics() {
  const auto& given = tray_context().diagnostics;
  auto& busy = diagnostics::diagnostics_busy();
  if (!given || busy.exchange(true))
    return;
  diagnostics::DiagnosticsContext context{
      given->pairing_file,
      given->settings_file.value_or(given->pairing_file.parent_path() / "streamer.toml"),
      given->log_file};
  const bool korean = core::ui_lang() == UiLang::Korean;
  try {
    runtime::start_process_thread([context = std::move(context), korean] {
      pthread_setname_np(pthread_self(), "diagnostics");
      TrmClearOnEnd clear{diagnostics::diagnostics_busy()};
      diagnostics::send_diagnostics(context, korean);
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTrayLogTarget, fmt::format("could not start sending diagnostics: {}", e.what()));
    busy = false;
  }
}

}  // namespace kestrovan::ui
