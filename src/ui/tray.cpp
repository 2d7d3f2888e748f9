#include "ui/tray.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "hub/banner_watch.h"
#include "hub/goodbye.h"
#include "hub/hub_shared.h"
#include "hub/status_board.h"
#include "media/png.h"
#include "platform/services.h"
#include "protocol/protocol_helpers.h"
#include "runtime/blocking.h"
#include "ui/brand.h"
#include "ui/notices.h"
#include "ui/tray_lines.h"
#include "ui/tray_state.h"
#include "ui/web_console.h"

namespace kestrovan::ui {

namespace win = platform::win;
using platform::NotifyAction;
using platform::NotifyIconData;
using platform::WindowId;

TrayShared& tray_shared() {
  static TrayShared* t = new TrayShared;  // never torn down: the tray thread outlives main
  return *t;
}

const TrayContext& tray_context() {
  return tray_shared().context;
}

namespace {

template <size_t N>
void tray_copy_field(std::array<char16_t, N>& field, std::string_view text) {
  const std::u16string units = utf8_to_utf16(text);
  const size_t n = std::min(units.size(), N - 1);
  std::copy_n(units.begin(), n, field.begin());
  field[n] = u'\0';
}

// The program icon at a size, made once per size; the system's application icon when it cannot
// be made.
platform::IconHandle tray_program_icon(uint32_t size) {
  const auto icon = load_program_icon(size);
  auto made = platform::ui().icon_from_png(icon.png, icon.size);
  return made ? made.value() : platform::kApplicationIcon;
}

}  // namespace

platform::IconHandle tray_small_program_icon() {
  static const platform::IconHandle icon = tray_program_icon(
      static_cast<uint32_t>(std::max<int32_t>(platform::ui().icon_metric(false, 0), 16)));
  return icon;
}

platform::IconHandle tray_large_icon() {
  static const platform::IconHandle icon = tray_program_icon(
      static_cast<uint32_t>(std::max<int32_t>(platform::ui().icon_metric(true, 0), 16)));
  return icon;
}

std::string_view tray_light_name(LightMark mark) {
  switch (mark) {
    case 0:
      return "Green";
    case 1:
      return "Yellow";
    default:
      return "Red";
  }
}

void copy_notify_text_64(std::array<char16_t, 64>& field, std::string_view text) {
  tray_copy_field(field, text);
}
void copy_notify_text_128(std::array<char16_t, 128>& field, std::string_view text) {
  tray_copy_field(field, text);
}
void copy_notify_text_256(std::array<char16_t, 256>& field, std::string_view text) {
  tray_copy_field(field, text);
}

uint32_t tray_icon_size_from_metric(int32_t metric) {
  return static_cast<uint32_t>(std::clamp<int32_t>(metric, 16, 256));
}

uint32_t tray_icon_size(WindowId window) {
  auto& ui = platform::ui();
  return tray_icon_size_from_metric(ui.icon_metric(false, ui.dpi_of(window)));
}

WindowId tray_window() {
  return tray_shared().window.load();
}

std::optional<std::pair<uint32_t, LightMark>> tray_last_drawn() {
  auto& t = tray_shared();
  std::lock_guard lock(t.drawn_mutex);
  if (t.drawn_mark == kNoLightMark)
    return std::nullopt;
  return std::pair{t.drawn_size, t.drawn_mark};
}

platform::Outcome<WindowId> start_tray_thread(TrayContext context) {
  auto& t = tray_shared();
  {
    std::lock_guard lock(t.context_mutex);
    if (!t.context_set) {
      t.context = std::move(context);
      t.context_set = true;
    }
  }
  auto promise = std::make_shared<std::promise<platform::Outcome<WindowId>>>();
  auto future = promise->get_future();
  try {
    // One of the process's threads: its end closes the window, which ends the loop, and the
    // thread is joined before the platform's services go.
    runtime::start_process_thread([promise](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "tray");
      auto sent = std::make_shared<std::atomic<bool>>(false);
      tray_thread_main(
          [promise, sent](platform::Outcome<WindowId> result) {
            if (!sent->exchange(true))
              promise->set_value(std::move(result));
          },
          std::move(stop));
    });
  } catch (const std::system_error& e) {
    return platform::sys_error(e.code().value(),
                               fmt::format("starting the tray thread: {}", e.what()));
  }
  platform::Outcome<WindowId> result = platform::sys_error(0, "tray thread");
  try {
    result = future.get();
  } catch (const std::future_error&) {
    return platform::sys_error(0, "tray thread");
  }
  if (!result)
    return result;
  const WindowId window = result.value();
  hub::status_set_listener(
      [window] { (void)platform::ui().post(window, kTrayStatusMessage, 0, 0); });
  return window;
}

void tray_thread_main(std::function<void(platform::Outcome<WindowId>)> result,
                      std::stop_token stop) {
  auto window = register_tray_window();
  if (!window) {
    result(window);
    return;
  }
  // Published before the starter hears of it, so that what it posts next reaches the window.
  tray_shared().window = window.value();
  result(window.value());
  auto& ui = platform::ui();
  allow_tray_messages_through_filter(*window);
  update_tray_icon(*window, NotifyAction::Add);
  (void)ui.set_timer(*window, kTrayLightTimer, kTrayLightPeriodMs);
  tray_pin_reminder(*window);
  std::stop_callback on_stop(
      stop, [window = *window] { (void)platform::ui().post(window, win::kWmClose, 0, 0); });
  platform::UiMessage m;
  while (ui.get_message(m))
    ui.dispatch(m);
  update_tray_icon(*window, NotifyAction::Delete);
}

platform::Outcome<WindowId> register_tray_window() {
  auto& ui = platform::ui();
  if (auto registered = ui.register_class(kTrayClass, tray_window_proc);
      !registered && registered.error().code != win::kErrorClassAlreadyExists) {
    return platform::sys_error(registered.error().code, registered.error().text);
  }
  if (const uint32_t number = ui.register_message("TaskbarCreated"); number != 0)
    tray_shared().taskbar_created = number;
  return ui.create_window({.cls = std::string(kTrayClass), .title = "Kestrovan"});
}

void allow_tray_messages_through_filter(WindowId window) {
  auto& ui = platform::ui();
  std::vector<uint32_t> messages{kTrayCallbackMessage};
  if (const uint32_t created = tray_shared().taskbar_created.load(); created != 0)
    messages.push_back(created);
  for (const uint32_t message : messages) {
    if (auto allowed = ui.allow_message(window, message); !allowed)
      KLOG_DEBUG(kTrayLogTarget,
                 fmt::format("the icon's message filter stays: {}", allowed.error().text),
                 {"message", fmt::format("0x{:x}", message)});
  }
}

void update_tray_icon(WindowId window, NotifyAction action) {
  auto& t = tray_shared();
  auto& ui = platform::ui();
  const uint32_t size = tray_icon_size(window);
  const LightMark mark = hub::light_mark(hub::status_snapshot());
  platform::IconHandle icon = 0;
  {
    std::lock_guard lock(t.icons_mutex);
    for (const auto& cached : t.icons)
      if (cached.size == size && cached.mark == mark)
        icon = cached.icon;
    if (icon == 0) {
      auto picture = brand_icon_with_light(size, mark);
      std::optional<std::vector<uint8_t>> png;
      if (picture)
        png = media::rgba_to_png(*picture);
      auto made =
          png ? ui.icon_from_png(*png, size)
              : platform::Outcome<platform::IconHandle>(platform::sys_error(0, "no picture"));
      if (made) {
        icon = made.value();
        t.icons.push_back({size, mark, icon});
      } else {
        KLOG_WARN(kTrayLogTarget, "the tray icon's light could not be drawn",
                  {"size", std::to_string(size)}, {"light", std::to_string(mark)});
        icon = tray_small_program_icon();
      }
    }
  }
  NotifyIconData data{.window = window,
                      .id = 1,
                      .flags = win::kNifMessage | win::kNifIcon | win::kNifTip,
                      .callback_message = kTrayCallbackMessage,
                      .icon = icon};
  copy_notify_text_128(data.tip, tray_status_lines().tooltip);
  (void)ui.notify_icon(action, data);
  if (action == NotifyAction::Delete)
    return;
  LightMark before = kNoLightMark;
  {
    std::lock_guard lock(t.drawn_mutex);
    before = t.drawn_mark;
    t.drawn_size = size;
    t.drawn_mark = mark;
  }
  if (before != mark)
    KLOG_INFO(kTrayLogTarget, fmt::format("the tray's light is now {}", tray_light_name(mark)),
              {"mark", std::to_string(mark)}, {"size", std::to_string(size)});
}

void tray_post_message(std::string title, std::string text) {
  auto& t = tray_shared();
  {
    std::lock_guard lock(t.queue_mutex);
    t.queue.emplace_back(std::move(title), std::move(text));
  }
  if (const WindowId w = t.window.load(); w != 0)
    (void)platform::ui().post(w, kTrayNoticeMessage, 0, 0);
}

void tray_watch_shared_state(std::shared_ptr<hub::HubShared> shared) {
  auto& t = tray_shared();
  {
    std::lock_guard lock(t.context_mutex);
    if (t.shared)
      return;
    t.shared = shared;
  }
  if (shared && shared->owners)
    shared->owners->shared_state_set_callback(&pin_wrong_notice_callback);
}

std::shared_ptr<hub::HubShared> tray_shared_state() {
  auto& t = tray_shared();
  std::lock_guard lock(t.context_mutex);
  return t.shared;
}

void pin_wrong_notice_callback(const hub::PinFailure& failure) {
  const UiLang lang = core::ui_lang();
  const int64_t now = hub::now_unix_secs();
  const pin::WrongPinRecorded record{.locked = failure.locked_until.has_value(),
                                     .until = failure.locked_until.value_or(now),
                                     .failures = failure.count};
  if (auto shown = notice_pin_entered_wrong(record, now, lang))
    tray_post_message(std::move(shown->title), std::move(shown->text));
}

bool show_tray_balloon(WindowId window, std::string_view title, std::string_view text) {
  set_last_notice_kind({});
  NotifyIconData data{.window = window,
                      .id = 1,
                      .flags = win::kNifInfo,
                      .timeout = 0,
                      .info_flags = win::kNiifUser | win::kNiifLargeIcon,
                      .balloon_icon = tray_large_icon()};
  copy_notify_text_64(data.info_title, title);
  copy_notify_text_256(data.info, text);
  return platform::ui().notify_icon(NotifyAction::Modify, data).ok();
}

std::string tray_console_base(std::string_view url) {
  constexpr std::string_view kSuffix = "/dashboard";
  if (url.size() > 9 && url.ends_with(kSuffix))
    url.remove_suffix(kSuffix.size());
  return std::string(url);
}

void open_help_page(std::string_view topic) {
  const auto& server = tray_context().server_base_url;
  if (!server) {
    KLOG_INFO(kTrayLogTarget, fmt::format("no server known: no help page to open ({})", topic));
    return;
  }
  const std::string address = protocol::help_page_url(tray_console_base(*server),
                                                      core::ui_lang_code(core::ui_lang()), topic);
  KLOG_INFO(kTrayLogTarget, "opening the help page " + address);
  open_web_console(address);
}

std::string_view tray_help_topic_for(const hub::StatusSnapshot& s) {
  if (s.suspended)
    return "account-suspended";
  if (s.server_problem == hub::ServerProblem::Refused)
    return "pc-refused";
  if (s.showing_pairing_code)
    return "pairing-code";
  if (s.link != hub::LinkState::Up) {
    if (s.server_problem == hub::ServerProblem::Certificate)
      return "certificate";
    return !s.down_for || *s.down_for < hub::kLinkDownRedAfter ? "connecting"
                                                               : "server-unreachable";
  }
  if (s.has_udp_findings)
    return s.path ? "udp-blocked" : "pc-udp-blocked";
  return s.udp_blocked ? "udp-blocked" : "connected";
}

EndSessionAction end_session_action(uint64_t wparam, int64_t lparam) {
  using Kind = EndSessionAction::Kind;
  if (wparam == 0)
    return {};
  const bool logoff = (lparam & win::kEndSessionLogoff) != 0;
  if ((lparam & win::kEndSessionCloseApp) != 0 && !logoff)
    return {Kind::RestartManager, {}};
  return {Kind::Goodbye, logoff ? "sign_out" : "shutdown"};
}

TrayStatus tray_status_lines() {
  const UiLang lang = core::ui_lang();
  TrayStatus status =
      tray_account_lines(hub::status_label(), hub::status_account(), tray_context().server_base_url,
                         hub::status_viewer(), lang);
  connection_state_line(status, hub::status_link_flags(), hub::status_refused(),
                        hub::status_account(), lang);
  return status;
}

void tray_end_session(std::string_view reason) {
  if (auto shared = tray_shared_state()) {
    (void)hub::end_pin_wait_at_pc(*shared, reason);
    return;
  }
  KLOG_WARN(kTrayLogTarget, "ending the session at the PC: no hub yet",
            {"from", std::string(reason)});
}

}  // namespace kestrovan::ui
