// The simulated notification area, popup menus and the system's broadcasts of SimUi.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/sim/sim_ui.h"

namespace kestrovan::platform::sim {
namespace {

// E_FAIL, what a FALSE of Shell_NotifyIconW is reported as.
constexpr int32_t tray_kFailed = static_cast<int32_t>(0x80004005);

template <size_t N>
std::string tray_field_text(const std::array<char16_t, N>& field) {
  const auto end = std::find(field.begin(), field.end(), u'\0');
  return utf16_to_utf8_lossy(std::u16string_view(field.data(), end - field.begin()));
}

}  // namespace

Outcome<IconHandle> SimUi::icon_from_png(std::span<const uint8_t> png, uint32_t size) {
  if (png.size() < 8 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G' || size == 0)
    return sys_error(0x7E7, "The image is not a valid icon.");
  std::lock_guard lock(mutex_);
  const IconHandle h = next_icon_++;
  icons_[h] = size;
  return h;
}

int32_t SimUi::icon_metric(bool large, uint32_t dpi) {
  const int32_t base = large ? 32 : 16;
  return dpi == 0 ? base : static_cast<int32_t>(base * dpi / 96);
}

Outcome<void> SimUi::notify_icon(NotifyAction action, const NotifyIconData& data) {
  std::lock_guard lock(mutex_);
  if (!shell_running_)
    return sys_error(tray_kFailed, "Unspecified error");
  auto it = std::find_if(tray_.begin(), tray_.end(), [&](const TrayIcon& t) {
    return t.window == data.window && t.id == data.id;
  });
  if (action == NotifyAction::Delete) {
    if (it == tray_.end())
      return sys_error(tray_kFailed, "Unspecified error");
    tray_.erase(it);
    return {};
  }
  if (action == NotifyAction::Add) {
    if (it != tray_.end())
      return sys_error(tray_kFailed, "Unspecified error");
    it = tray_.insert(tray_.end(), TrayIcon{.window = data.window, .id = data.id});
  } else if (it == tray_.end()) {
    return sys_error(tray_kFailed, "Unspecified error");
  }
  if (data.flags & win::kNifMessage)
    it->callback_message = data.callback_message;
  if (data.flags & win::kNifIcon) {
    auto icon = icons_.find(data.icon);
    it->icon_size = icon == icons_.end() ? 0 : icon->second;
  }
  if (data.flags & win::kNifTip)
    it->tip = tray_field_text(data.tip);
  if (data.flags & win::kNifInfo)
    balloons_.push_back(
        {data.window, tray_field_text(data.info_title), tray_field_text(data.info)});
  return {};
}

Outcome<void> SimUi::allow_message(WindowId w, uint32_t) {
  if (!is_window(w))
    return Err{SysError{win::kErrorInvalidWindowHandle, "Invalid window handle."}};
  return {};
}

void SimUi::track_menu(WindowId owner, std::vector<MenuItem> items) {
  std::optional<uint32_t> chosen;
  {
    std::lock_guard lock(mutex_);
    menu_ = TrackedMenu{owner, std::move(items), true};
    if (menu_answer_) {
      chosen = std::exchange(menu_answer_, std::nullopt);
      menu_->open = false;
    }
  }
  if (chosen)
    (void)post(owner, win::kWmCommand, *chosen, 0);
}

bool SimUi::answer_menu(uint32_t id) {
  WindowId owner = 0;
  {
    std::lock_guard lock(mutex_);
    if (!menu_ || !menu_->open) {
      menu_answer_ = id;
      return true;
    }
    const auto& items = menu_->items;
    const bool choosable = std::any_of(items.begin(), items.end(), [&](const MenuItem& m) {
      return !m.separator && !m.grey && m.id == id && id != 0;
    });
    if (!choosable)
      return false;
    menu_->open = false;
    owner = menu_->owner;
  }
  return post(owner, win::kWmCommand, id, 0).ok();
}

std::vector<SimUi::TrayIcon> SimUi::tray_icons() {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<SimUi::Balloon> SimUi::balloons() {
  std::lock_guard lock(mutex_);
  return balloons_;
}

std::optional<std::vector<MenuItem>> SimUi::last_menu() {
  std::lock_guard lock(mutex_);
  if (!menu_)
    return std::nullopt;
  return menu_->items;
}

void SimUi::set_shell_running(bool running) {
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    started = running && !shell_running_;
    shell_running_ = running;
    if (!running)
      tray_.clear();
  }
  if (started)
    broadcast(register_message("TaskbarCreated"), 0, 0);
}

bool SimUi::tray_click(std::string_view what) {
  const int64_t event = what == "left"      ? win::kWmLButtonUp
                        : what == "right"   ? win::kWmRButtonUp
                        : what == "balloon" ? win::kNinBalloonUserClick
                                            : 0;
  if (event == 0)
    return false;
  TrayIcon icon;
  {
    std::lock_guard lock(mutex_);
    if (tray_.empty())
      return false;
    icon = tray_.back();
  }
  return post(icon.window, icon.callback_message, icon.id, event).ok();
}

void SimUi::broadcast(uint32_t message, uint64_t wparam, int64_t lparam) {
  for (WindowId w : top_level_windows())
    (void)post(w, message, wparam, lparam);
}

nlohmann::json SimUi::tray_snapshot_locked() {
  nlohmann::json tray = nlohmann::json::array();
  for (const auto& t : tray_)
    tray.push_back(
        {{"window", t.window}, {"id", t.id}, {"icon_size", t.icon_size}, {"tooltip", t.tip}});
  nlohmann::json balloons = nlohmann::json::array();
  for (const auto& b : balloons_)
    balloons.push_back({{"window", b.window}, {"title", b.title}, {"text", b.text}});
  nlohmann::json out{{"icons", tray}, {"balloons", balloons}, {"shell", shell_running_}};
  if (menu_) {
    nlohmann::json lines = nlohmann::json::array();
    for (const auto& m : menu_->items)
      lines.push_back(m.separator ? nlohmann::json{{"separator", true}}
                                  : nlohmann::json{{"id", m.id},
                                                   {"text", m.text},
                                                   {"grey", m.grey},
                                                   {"bitmap", m.bitmap.has_value()}});
    out["menu"] = {{"owner", menu_->owner}, {"open", menu_->open}, {"lines", lines}};
  }
  return out;
}

}  // namespace kestrovan::platform::sim
