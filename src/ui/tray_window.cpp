// The tray window's procedure: the icon's clicks, the menu and its commands, the light timer and
// the system's messages; and the PIN worker the menu starts.
#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "core/program_file.h"
#include "diagnostics/upload.h"
#include "hub/audit_append.h"
#include "hub/goodbye.h"
#include "hub/hub_shared.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "hub/update_replace.h"
#include "pin/pin_state.h"
#include "pin/remembered_phones.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "runtime/blocking.h"
#include "ui/brand.h"
#include "ui/notices.h"
#include "ui/setup_pages.h"
#include "ui/setup_window.h"
#include "ui/tray.h"
#include "ui/tray_state.h"
#include "ui/tray_workers.h"
#include "ui/web_console.h"

namespace kestrovan::ui {

namespace win = platform::win;
using platform::MenuItem;
using platform::NotifyAction;
using platform::WindowId;

namespace {

bool trw_is_installed_copy() {
  static const bool installed = [] {
    if (platform::machine().package_full_name())
      return false;
    if (core::is_machine_installed_agent())
      return true;
    return !hub::protected_state_active() && core::is_user_installed_agent();
  }();
  return installed;
}

// The light for the menu's first line: the light drawn at 3/4 of the icon size, centred in a
// transparent square, premultiplied, as blue, green, red, alpha.
std::optional<platform::RgbaImage> trw_menu_light(uint32_t size, LightMark mark) {
  const uint32_t side = 3 * size / 4;
  const std::vector<uint8_t> light = draw_status_light(side, mark);
  if (light.size() != uint64_t{side} * side * 4)
    return std::nullopt;
  platform::RgbaImage out{size, size, std::vector<uint8_t>(uint64_t{size} * size * 4, 0)};
  const uint32_t at = (size - side) / 2;
  for (uint32_t y = 0; y < side; ++y) {
    for (uint32_t x = 0; x < side; ++x) {
      const uint8_t* p = &light[(uint64_t{y} * side + x) * 4];
      uint8_t* q = &out.rgba[(uint64_t{y + at} * size + x + at) * 4];
      const uint32_t a = p[3];
      q[0] = static_cast<uint8_t>((p[2] * a + 127) / 255);
      q[1] = static_cast<uint8_t>((p[1] * a + 127) / 255);
      q[2] = static_cast<uint8_t>((p[0] * a + 127) / 255);
      q[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

void trw_open_menu(WindowId window) {
  auto& ui = platform::ui();
  auto items = tray_menu_items(window);
  (void)ui.set_foreground(window);
  ui.track_menu(window, std::move(items));
  (void)ui.post(window, win::kWmNull, 0, 0);
}

void trw_light_timer(WindowId window) {
  const uint32_t size = tray_icon_size(window);
  const LightMark mark = hub::light_mark(hub::status_snapshot());
  if (tray_last_drawn() == std::optional<std::pair<uint32_t, LightMark>>({size, mark}))
    return;
  update_tray_icon(window, NotifyAction::Modify);
}

void trw_balloon_click() {
  const NoticeKind taken = take_last_notice_kind();
  switch (taken.kind) {
    case NoticeKind::Kind::Plain:
      if (tray_pairing_code_current())
        tray_show_pairing_window();
      else if (const auto& server = tray_context().server_base_url)
        open_web_console(*server);
      return;
    case NoticeKind::Kind::HelpTopic:
      open_help_page(taken.topic);
      return;
    case NoticeKind::Kind::FirewallFix:
      start_firewall_fix();
      return;
    case NoticeKind::Kind::Update:
      tray_update_offer();
      return;
  }
}

void trw_end_session(uint64_t wparam, int64_t lparam) {
  const EndSessionAction action = end_session_action(wparam, lparam);
  switch (action.kind) {
    case EndSessionAction::Kind::Nothing:
      return;
    case EndSessionAction::Kind::RestartManager:
      KLOG_WARN(kTrayLogTarget,
                "another program asked Kestrovan to close (Restart Manager); the session goes on, "
                "and so does Kestrovan");
      return;
    case EndSessionAction::Kind::Goodbye:
      if (hub::goodbye_begin(action.reason))
        (void)hub::goodbye_wait(std::chrono::milliseconds(1500));
      return;
  }
}

void trw_power(uint64_t event) {
  if (event == win::kPbtApmSuspend) {
    if (hub::goodbye_begin("sleep"))
      (void)hub::goodbye_wait(std::chrono::seconds(1));
  } else if (event == win::kPbtApmResumeSuspend || event == win::kPbtApmResumeAutomatic) {
    hub::goodbye_resumed();
  }
}

void trw_command(uint32_t id) {
  const auto& context = tray_context();
  switch (id) {
    case kTrayQuit:
      KLOG_INFO(kTrayLogTarget, "quit from the tray icon");
      if (context.quit)
        context.quit();
      return;
    case kTrayOpenConsole:
      if (context.server_base_url)
        open_web_console(*context.server_base_url);
      return;
    case kTraySendDiagnostics:
      tray_send_diagnostics();
      return;
    case kTraySetPin:
      tray_pin_action(PinAction::Set);
      return;
    case kTrayChangePin:
      tray_pin_action(PinAction::Change);
      return;
    case kTrayPinOff:
      tray_pin_action(PinAction::Off);
      return;
    case kTrayEndSession:
      tray_end_session("the tray menu");
      return;
    case kTrayShowPairingCode:
      tray_show_pairing_window();
      return;
    case kTrayForgetPhones:
      tray_pin_action(PinAction::Forget);
      return;
    case kTrayStatusLine:
    case kTrayAboutWarning:
      open_help_page(tray_help_topic_for(hub::status_snapshot()));
      return;
    case kTrayInstallUpdate:
      tray_update_offer();
      return;
    case kTraySignOut:
      spawn_tray_sign_out(SignOutMode::SignOut);
      return;
    case kTrayPairAgain:
      spawn_tray_sign_out(SignOutMode::PairAgain);
      return;
    default:
      KLOG_INFO(kTrayLogTarget, "this menu item is not built into this program yet",
                {"item", std::to_string(id)});
      return;
  }
}

// The PIN worker ("pin"): the page of the action in the setup window, then the audit record, the
// sessions ended and the notice.
void trw_pin_thread(TrayPinContext context, PinAction action) {
  const UiLang lang = core::ui_lang();
  auto store = pin::pin_state_new(context.folder);
  const auto changed = [&](std::string_view audit_kind, std::string_view actor) {
    hub::append_audit_event(context.folder, audit_kind, std::nullopt, std::string(actor));
    KLOG_INFO(kTrayLogTarget, "this PC's PIN was changed at the tray",
              {"item", std::to_string(static_cast<int>(action))});
    if (auto shared = tray_shared_state(); shared && shared->owners)
      shared->owners->end_sessions_on_pin_change();
    auto notice = notice_pin_changed(action, lang);
    tray_post_message(std::move(notice.title), std::move(notice.text));
  };
  if (action == PinAction::Set || action == PinAction::Change) {
    const SetupAnswer answer = ask_pin_in_setup_window(
        pin_entry_page(action == PinAction::Set ? 1 : 2, lang),
        [store, lang](std::string_view pin) { return set_pin_from_ui(*store, pin, lang); });
    close_setup_window();
    if (answer == SetupAnswer::Yes)
      changed("pc_pin_set", action == PinAction::Set ? "tray" : "tray change");
  } else if (action == PinAction::Off) {
    const SetupAnswer answer = setup_window_ask(turn_off_pin_page(lang));
    close_setup_window();
    if (answer == SetupAnswer::Yes) {
      try {
        (void)pin::clear_pin(*store);
        changed("pc_pin_cleared", "tray");
      } catch (const Error& e) {
        KLOG_WARN(kTrayLogTarget, fmt::format("could not turn the PIN off: {}", e.joined()));
        auto notice = notice_pin_off_failed(lang);
        tray_post_message(std::move(notice.title), std::move(notice.text));
      }
    }
  } else if (action == PinAction::Forget) {
    const uint64_t count = pin::list_remembered_phones(store->phones, pin::pin_now()).size();
    const SetupAnswer answer =
        count == 0 ? SetupAnswer::No : setup_window_ask(forget_phones_page(count, lang));
    close_setup_window();
    if (answer == SetupAnswer::Yes) {
      try {
        (void)pin::forget_remembered_phones(*store, "tray");
        KLOG_INFO(kTrayLogTarget, "the remembered phones were forgotten at the tray",
                  {"count", std::to_string(count)});
        auto notice = notice_phones_forgotten(count, lang);
        tray_post_message(std::move(notice.title), std::move(notice.text));
      } catch (const Error& e) {
        KLOG_WARN(kTrayLogTarget,
                  fmt::format("could not forget the remembered phones: {}", e.joined()));
        auto notice = notice_forget_failed(lang);
        tray_post_message(std::move(notice.title), std::move(notice.text));
      }
    }
  }
  tray_shared().pin_busy = false;
}

}  // namespace

void tray_pin_action(PinAction action) {
  auto& t = tray_shared();
  const auto& pin = tray_context().pin;
  if (!pin || t.pin_busy.exchange(true))
    return;
  try {
    // Joined at the process's end, as the platform's services outlive it.
    runtime::start_process_thread([context = *pin, action] {
      pthread_setname_np(pthread_self(), "pin");
      trw_pin_thread(context, action);
    });
  } catch (const std::system_error& e) {
    KLOG_WARN(kTrayLogTarget, fmt::format("could not open the PIN window: {}", e.what()));
    t.pin_busy = false;
  }
}

std::vector<MenuItem> tray_menu_items(WindowId window) {
  const auto& context = tray_context();
  const UiLang lang = core::ui_lang();
  const bool korean = lang == UiLang::Korean;
  // 2. The status lines; 3. the light mark from a fresh snapshot.
  const TrayStatus status = tray_status_lines();
  const LightMark mark = hub::light_mark(hub::status_snapshot());
  const bool has_server = context.server_base_url.has_value();
  const bool about = has_server && mark != 0;
  // 4. The light for the first line.
  std::optional<platform::RgbaImage> light;
  if (!status.menu_lines.empty())
    light = trw_menu_light(tray_icon_size(window), mark);
  // Counted as paired while streamer.json is there, looked at each time the menu opens.
  std::error_code ec;
  const bool paired =
      context.diagnostics && std::filesystem::exists(context.diagnostics->pairing_file, ec);

  std::vector<MenuItem> items;
  // 5, 6. The status lines with "About this warning…" in its slot; the light on the first.
  bool first = true;
  for (const auto slot : status_line_order(status.menu_lines.size(), about)) {
    if (slot.is_extra()) {
      items.push_back({.id = kTrayAboutWarning,
                       .text = korean ? "이 경고 자세히 보기…" : "About this warning…"});
      continue;
    }
    MenuItem line{.text = status.menu_lines[slot.line], .grey = true};
    if (first) {
      line.id = has_server ? static_cast<uint32_t>(kTrayStatusLine) : 0u;
      line.grey = !(has_server || light);
      line.bitmap = light;
      first = false;
    }
    items.push_back(std::move(line));
  }
  // 7. The fixed UDP port for direct connections.
  if (context.fixed_port_line) {
    if (auto line = context.fixed_port_line(korean))
      items.push_back({.text = std::move(*line), .grey = true});
  }
  // 8. A separator.
  items.push_back({.separator = true});
  // 9. The version line.
  const bool installed = trw_is_installed_copy();
  items.push_back({.text = version_menu_line(hub::marked_program_version(),
                                             hub::update_notice_pending(installed), lang),
                   .grey = true});
  // 10. "Install version {}" (command 12) when an update is offered to an installed copy.
  if (const auto offer = hub::current_update_offer(); offer && installed)
    items.push_back(
        {.id = kTrayInstallUpdate, .text = *hub::update_menu_label(offer->version, true, korean)});
  // 11. "Pair again with a new code…" (command 14) when the server refused this PC.
  const bool refused = hub::status_refused() == hub::ServerProblem::Refused;
  const bool can_restart = context.restart_options.has_value();
  if (refused && can_restart)
    items.push_back({.id = kTrayPairAgain,
                     .text = korean ? "새 코드로 다시 연결…" : "Pair again with a new code…",
                     .grey = tray_sign_out_running()});
  // 12. "Show pairing code…" while a code is current.
  if (tray_pairing_code_current())
    items.push_back(
        {.id = kTrayShowPairingCode, .text = korean ? "연결 코드 보기…" : "Show pairing code…"});
  // 13. "End remote session" while a viewer uses this PC.
  if (status.in_session)
    items.push_back({.id = kTrayEndSession, .text = korean ? "연결 끊기" : "End remote session"});
  // 14. "Open web console".
  if (has_server)
    items.push_back(
        {.id = kTrayOpenConsole, .text = korean ? "웹 관리 페이지 열기" : "Open web console"});
  // 15. The PIN items, grey while a PIN action runs.
  if (context.pin) {
    auto store = pin::pin_state_new(context.pin->folder);
    const bool busy = tray_shared().pin_busy.load();
    for (auto& [id, text] :
         pin_menu_items(pin_menu_actions(pin::pin_status(*store, pin::pin_now())), lang))
      items.push_back({.id = static_cast<uint32_t>(id), .text = std::move(text), .grey = busy});
  }
  // 16. "Send diagnostics…", or grey "Sending diagnostics…" while they are sent.
  if (paired) {
    const bool sending = diagnostics::diagnostics_busy().load();
    const char* text = sending ? (korean ? "진단 보내는 중…" : "Sending diagnostics…")
                               : (korean ? "진단 보내기…" : "Send diagnostics…");
    items.push_back({.id = kTraySendDiagnostics, .text = text, .grey = sending});
  }
  // 17. "Sign out of this account…" (command 13) for a paired PC the server did not refuse.
  if (!refused && can_restart && paired)
    items.push_back({.id = kTraySignOut,
                     .text = korean ? "이 계정에서 로그아웃…" : "Sign out of this account…",
                     .grey = tray_sign_out_running()});
  // 18. "Quit Kestrovan", last.
  items.push_back({.id = kTrayQuit, .text = korean ? "Kestrovan 끝내기" : "Quit Kestrovan"});
  return items;
}

int64_t tray_window_proc(WindowId window, uint32_t message, uint64_t wparam, int64_t lparam) {
  auto& ui = platform::ui();
  if (const uint32_t created = tray_shared().taskbar_created.load();
      created != 0 && message == created) {
    update_tray_icon(window, NotifyAction::Add);
    return 0;
  }
  switch (message) {
    case win::kWmDestroy:
      ui.quit(0);
      return 0;
    case win::kWmClose:
      (void)ui.destroy(window);
      return 0;
    case win::kWmQueryEndSession:
      KLOG_INFO(kTrayLogTarget, "Windows asks whether the session may end",
                {"lparam", fmt::format("0x{:x}", static_cast<uint64_t>(lparam))});
      return 1;
    case win::kWmEndSession:
      KLOG_INFO(kTrayLogTarget, "Windows says whether the session ends",
                {"ending", wparam != 0 ? "true" : "false"},
                {"lparam", fmt::format("0x{:x}", static_cast<uint64_t>(lparam))});
      trw_end_session(wparam, lparam);
      return 0;
    case win::kWmCommand: {
      const uint32_t id = static_cast<uint32_t>(wparam & 0xFFFF);
      if (id < kTrayQuit || id > kTrayPairAgain)
        return 0;
      trw_command(id);
      return 0;
    }
    case win::kWmTimer:
      if (wparam == kTrayLightTimer)
        trw_light_timer(window);
      return 0;
    case win::kWmPowerBroadcast:
      trw_power(wparam);
      return 1;
    case win::kWmDpiChanged:
      update_tray_icon(window, NotifyAction::Modify);
      return 0;
    case kTrayCallbackMessage:
      switch (static_cast<uint32_t>(lparam & 0xFFFF)) {
        case win::kWmContextMenu:
        case win::kWmLButtonUp:
        case win::kWmRButtonUp:
          trw_open_menu(window);
          break;
        case win::kNinBalloonUserClick:
          trw_balloon_click();
          break;
        default:
          break;
      }
      return 0;
    case kTrayStatusMessage:
      update_tray_icon(window, NotifyAction::Modify);
      check_state_notices(window);
      return 0;
    case kTrayNoticeMessage:
      show_queued_notices(window);
      return 0;
    default:
      return 0;
  }
}

}  // namespace kestrovan::ui
