// The tray's balloon notices: the state-driven ones at each board change, the queued ones, and
// the one-time reminder that the PC has no PIN.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/log.h"
#include "core/program_file.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "pin/pin_state.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/program_update.h"
#include "platform/services.h"
#include "ui/notices.h"
#include "ui/tray.h"
#include "ui/tray_lines.h"
#include "ui/tray_state.h"

namespace kestrovan::ui {

namespace {

constexpr std::string_view kPinReminded = "pin_reminded";

std::string_view trn_trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool trn_is_installed_copy() {
  if (platform::machine().package_full_name())
    return false;
  if (core::is_machine_installed_agent())
    return true;
  return !hub::protected_state_active() && core::is_user_installed_agent();
}

// The board's findings as the notice reads them. The board names rules by their text only; a
// rule listed there blocks what the program sends.
UdpBlockVerdict trn_verdict(const hub::SecurityFindings& findings) {
  UdpBlockVerdict v;
  for (const auto& rule : findings.firewall_rules)
    v.firewall_block_rules.push_back({rule, true});
  v.security_programs = findings.security_programs;
  v.local_cause = findings.local_cause;
  return v;
}

void trn_pairing(platform::WindowId window, UiLang lang) {
  auto& t = tray_shared();
  std::optional<std::string> text;
  {
    std::lock_guard lock(t.pairing_mutex);
    text = changed_text(t.last_pairing_text, hub::status_session_detail());
  }
  if (!text)
    return;
  const Notice notice = notice_pairing_code(*text, lang);
  if (!show_tray_balloon(window, notice.title, notice.text))
    KLOG_WARN(kTrayLogTarget, "the pairing code notification was not shown");
}

void trn_suspended(platform::WindowId window, UiLang lang) {
  auto& t = tray_shared();
  if (!hub::status_account().suspended) {
    t.suspended_shown = false;
    return;
  }
  if (t.suspended_shown.exchange(true))
    return;
  const Notice notice = notice_account_suspended(lang);
  if (show_tray_balloon(window, notice.title, notice.text))
    set_last_notice_kind({NoticeKind::Kind::HelpTopic, "account-suspended"});
  else
    KLOG_WARN(kTrayLogTarget, "the suspended-account notification was not shown");
}

void trn_udp(platform::WindowId window, UiLang lang) {
  auto& t = tray_shared();
  const auto findings = hub::status_udp_verdict();
  if (!findings) {
    if (hub::status_link_flags().udp_blocked)
      return;
    t.udp_shown = false;
    std::lock_guard lock(t.notice_mutex);
    if (t.last_notice.kind == NoticeKind::Kind::FirewallFix)
      t.last_notice = {};
    return;
  }
  if (t.udp_shown.exchange(true))
    return;
  const UdpBlockVerdict verdict = trn_verdict(*findings);
  auto own = platform::program_update().own_program();
  const std::string program = own ? own.value().string() : std::string("Kestrovan");
  const Notice notice = notice_udp_blocked(verdict, program, lang);
  if (!show_tray_balloon(window, notice.title, notice.text)) {
    KLOG_WARN(kTrayLogTarget, "the UDP-blocked notification was not shown");
    return;
  }
  if (!verdict.firewall_block_rules.empty())
    set_last_notice_kind({NoticeKind::Kind::FirewallFix, {}});
  else
    set_last_notice_kind({NoticeKind::Kind::HelpTopic,
                          verdict.local_cause ? "security-software" : "network-firewall"});
}

void trn_update(platform::WindowId window, UiLang lang) {
  const auto& pin = tray_context().pin;
  if (!pin)
    return;
  const auto offer = hub::current_update_offer();
  if (!offer || hub::status_viewer() || !trn_is_installed_copy())
    return;
  if (!update_notice_due(hub::update_notice_already_shown(pin->folder), offer->version))
    return;
  const auto notice = hub::update_notice_text(offer->version, lang == UiLang::Korean);
  if (!show_tray_balloon(window, notice.title, notice.text)) {
    KLOG_WARN(kTrayLogTarget, "the update notification was not shown");
    return;
  }
  set_last_notice_kind({NoticeKind::Kind::Update, {}});
  hub::remember_update_notice_shown(pin->folder, offer->version);
  KLOG_INFO(kTrayLogTarget, "told that a newer version is there", {"version", offer->version});
}

}  // namespace

bool update_notice_due(const std::optional<std::string>& noticed, std::string_view offered) {
  return !noticed || trn_trim(*noticed) != offered;
}

void set_last_notice_kind(NoticeKind kind) {
  auto& t = tray_shared();
  std::lock_guard lock(t.notice_mutex);
  t.last_notice = std::move(kind);
}

NoticeKind take_last_notice_kind() {
  auto& t = tray_shared();
  std::lock_guard lock(t.notice_mutex);
  return std::exchange(t.last_notice, NoticeKind{});
}

NoticeKind last_notice_kind() {
  auto& t = tray_shared();
  std::lock_guard lock(t.notice_mutex);
  return t.last_notice;
}

void check_state_notices(platform::WindowId window) {
  const UiLang lang = core::ui_lang();
  trn_pairing(window, lang);
  tray_pin_reminder(window);
  trn_suspended(window, lang);
  trn_udp(window, lang);
  trn_update(window, lang);
}

void show_queued_notices(platform::WindowId window) {
  std::vector<std::pair<std::string, std::string>> queued;
  {
    auto& t = tray_shared();
    std::lock_guard lock(t.queue_mutex);
    queued.swap(t.queue);
  }
  for (const auto& [title, text] : queued) {
    if (!show_tray_balloon(window, title, text))
      KLOG_WARN(kTrayLogTarget, fmt::format("the notification \"{}\" was not shown", title));
  }
}

void tray_pin_reminder(platform::WindowId window) {
  const auto& pin = tray_context().pin;
  if (!pin)
    return;
  std::error_code ec;
  if (!std::filesystem::exists(pin->pairing_file, ec) ||
      std::filesystem::exists(pin->folder / kPinReminded, ec))
    return;
  auto store = pin::pin_state_new(pin->folder);
  const pin::PinStatus status = pin::pin_status(*store, pin::pin_now());
  if (status.set || status.unreadable)
    return;
  const Notice notice = notice_no_pin(core::ui_lang());
  if (!show_tray_balloon(window, notice.title, notice.text))
    return;
  std::filesystem::create_directories(pin->folder, ec);
  std::ofstream marker(pin->folder / kPinReminded, std::ios::binary);
  if (!marker) {
    KLOG_WARN(kTrayLogTarget,
              fmt::format("could not remember that the PIN reminder was shown: {}",
                          std::error_code(errno, std::generic_category()).message()));
    return;
  }
  KLOG_INFO(kTrayLogTarget, "reminded that this PC has no PIN");
}

}  // namespace kestrovan::ui

namespace kestrovan::ui {

namespace {

std::atomic<bool> trn_notice_clicked{false};

int64_t standalone_notice_proc(platform::WindowId w, uint32_t message, uint64_t, int64_t lparam) {
  if (message == kNoticeCallbackMessage) {
    const auto event = static_cast<uint32_t>(lparam & 0xFFFF);
    if (event == platform::win::kWmLButtonUp || event == platform::win::kNinBalloonUserClick)
      trn_notice_clicked = true;
    return 0;
  }
  if (message == platform::win::kWmClose)
    (void)platform::ui().destroy(w);
  return 0;
}

}  // namespace

bool show_standalone_notice(std::string_view title,
                            std::string_view text,
                            std::chrono::seconds limit) {
  namespace win = platform::win;
  auto& ui = platform::ui();
  auto& clock = platform::clock();
  trn_notice_clicked = false;
  const auto no_area = [] {
    KLOG_WARN(kTrayLogTarget, "the notification could not be shown (no notification area)");
    return false;
  };
  if (auto registered = ui.register_class(kNoticeClass, standalone_notice_proc);
      !registered && registered.error().code != win::kErrorClassAlreadyExists) {
    return no_area();
  }
  auto window = ui.create_window({.cls = std::string(kNoticeClass), .title = "Kestrovan"});
  if (!window)
    return no_area();
  platform::NotifyIconData data{
      .window = *window,
      .id = 1,
      .flags = win::kNifMessage | win::kNifIcon | win::kNifTip | win::kNifInfo,
      .callback_message = kNoticeCallbackMessage,
      .icon = tray_small_program_icon(),
      .timeout = 0,
      .info_flags = win::kNiifUser | win::kNiifLargeIcon,
      .balloon_icon = tray_large_icon()};
  copy_notify_text_128(data.tip, title);
  copy_notify_text_64(data.info_title, title);
  copy_notify_text_256(data.info, text);
  const auto deadline = clock.steady_now() + limit;
  const auto clicked = [] { return trn_notice_clicked.load(); };
  bool added = false;
  while (clock.steady_now() < deadline && !clicked()) {
    if (ui.notify_icon(platform::NotifyAction::Add, data)) {
      added = true;
      break;
    }
    (void)ui.pump_until(clicked, std::min(deadline, clock.steady_now() + std::chrono::seconds(2)));
  }
  if (!added) {
    (void)ui.destroy(*window);
    return no_area();
  }
  (void)ui.pump_until(clicked, deadline);
  (void)ui.notify_icon(platform::NotifyAction::Delete, data);
  (void)ui.destroy(*window);
  return clicked();
}

}  // namespace kestrovan::ui
