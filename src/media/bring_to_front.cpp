#include "media/bring_to_front.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "core/process_snapshot.h"
#include "platform/input.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/window_queries.h"

namespace kestrovan::media {
namespace {

using platform::WindowId;

constexpr char kTarget[] = "kestrovan_streamer::platform::windows";
// A virtual key no keyboard has (VK 0xE8 is unassigned).
constexpr uint16_t kUnassignedKey = 0xE8;

// The (window, reason) pairs already logged at info, process-wide.
struct FrontFailures {
  std::mutex mutex;
  std::vector<std::pair<WindowId, std::string_view>> reported;  // guarded by mutex
};

FrontFailures& front_failures() {
  static FrontFailures* failures = new FrontFailures;  // for the life of the process
  return *failures;
}

std::string handle_text(WindowId w) {
  return fmt::format("0x{:x}", w);
}

uint32_t send_one(const platform::InputRecord& record) {
  return platform::input().send(std::span(&record, 1));
}

std::optional<bool> known_elevation(core::ProcessElevation e) {
  if (e == core::ProcessElevation::Unknown)
    return std::nullopt;
  return e == core::ProcessElevation::Elevated;
}

std::string optional_text(const std::optional<bool>& v) {
  return v ? (*v ? "true" : "false") : "none";
}

struct Attempt {
  uint32_t input_moved = 0;
  uint32_t input_key = 0;
  bool attached = false;
};

std::string_view failure_reason(WindowId target, const Attempt& attempt) {
  auto& desktop = platform::desktop();
  const auto facts = desktop.facts(target);
  if (!facts)
    return front_reason::kGone;
  if (!facts->visible)
    return front_reason::kNotShowing;
  if (!facts->enabled)
    return front_reason::kDisabled;
  const WindowId front = desktop.foreground();
  if (front == 0)
    return front_reason::kNoFront;
  if (platform::window_class_name(front) == "Shell_SystemDialog")
    return front_reason::kSystemDialog;
  const uint32_t front_pid = platform::window_process_id(front);
  if (core::process_elevation(front_pid) == core::ProcessElevation::Elevated &&
      core::process_elevation(platform::processes().self()) == core::ProcessElevation::NotElevated)
    return front_reason::kElevatedFront;
  if (attempt.input_moved == 0 && attempt.input_key == 0)
    return front_reason::kInputRefused;
  return front_reason::kForegroundLock;
}

// Logs the failure at info the first time for the pair, at debug afterwards.
void report_failure(WindowId w, WindowId target, std::string_view why, const Attempt& attempt) {
  {
    auto& failures = front_failures();
    std::lock_guard lock(failures.mutex);
    const auto pair = std::pair(w, why);
    if (std::find(failures.reported.begin(), failures.reported.end(), pair) !=
        failures.reported.end()) {
      KLOG_DEBUG(kTarget, "could not bring the window to the front", {"why", why});
      return;
    }
    if (failures.reported.size() >= kFrontFailuresKept)
      failures.reported.clear();
    failures.reported.push_back(pair);
  }
  if (!log::enabled(log::Level::Info, kTarget))
    return;
  auto& desktop = platform::desktop();
  const WindowId front = desktop.foreground();
  const auto target_facts = desktop.facts(target);
  const auto front_facts = front ? desktop.facts(front) : std::nullopt;
  const uint32_t front_pid = front_facts ? front_facts->pid : 0;
  const auto last_input = desktop.last_input_age();
  const auto lock_timeout = desktop.foreground_lock_timeout();
  KLOG_INFO(
      kTarget, "could not bring the window to the front", {"why", why}, {"window", handle_text(w)},
      {"dialog", target != w ? handle_text(target) : std::string("none")},
      {"exe", core::process_exe_name(target_facts ? target_facts->pid : 0).value_or("")},
      {"minimized", target_facts && target_facts->placement == platform::Placement::Minimized},
      {"front", handle_text(front)},
      {"front_exe", front_pid ? core::process_exe_name(front_pid).value_or("") : std::string()},
      {"front_class", front ? platform::window_class_name(front) : std::string()},
      {"front_visible", front_facts && front_facts->visible},
      {"front_cloaked", front_facts ? front_facts->cloaked : 0u},
      {"front_elevated", optional_text(known_elevation(core::process_elevation(front_pid)))},
      {"we_are_elevated",
       optional_text(known_elevation(core::process_elevation(platform::processes().self())))},
      {"input_moved", attempt.input_moved}, {"input_key", attempt.input_key},
      {"attached", attempt.attached},
      {"last_input_ms_ago", last_input
                                ? fmt::format("{}", static_cast<uint32_t>(last_input->count()))
                                : std::string("none")},
      {"lock_timeout_ms", lock_timeout ? static_cast<uint32_t>(lock_timeout->count()) : 0u});
}

}  // namespace

void forget_front_failures_for_testing() {
  auto& failures = front_failures();
  std::lock_guard lock(failures.mutex);
  failures.reported.clear();
}

bool bring_window_to_front(WindowId w) {
  auto& desktop = platform::desktop();
  // The target: a disabled window's visible last active popup (its modal dialog), else itself.
  WindowId target = w;
  if (const auto facts = desktop.facts(w); facts && !facts->enabled) {
    const WindowId popup = desktop.last_active_popup(w);
    const auto popup_facts = popup && popup != w ? desktop.facts(popup) : std::nullopt;
    if (popup_facts && popup_facts->visible)
      target = popup;
  }
  auto in_front = [&] {
    const WindowId front = desktop.foreground();
    return front != 0 && (front == target || front == w);
  };
  if (in_front())
    return true;

  // 1. A relative mouse move of nothing counts as this program's input.
  Attempt attempt;
  attempt.input_moved = send_one(platform::MouseInput{.flags = platform::win::kMouseEventMove});
  desktop.set_foreground(target);
  if (in_front())
    return true;

  // 2. Sharing the foreground thread's input queue for the call.
  const WindowId front = desktop.foreground();
  const auto front_facts = front ? desktop.facts(front) : std::nullopt;
  const uint32_t front_thread = front_facts ? front_facts->thread : 0;
  const uint32_t self_thread = desktop.current_thread();
  if (front_thread != 0 && front_thread != self_thread)
    attempt.attached = desktop.attach_input(front_thread, true);
  desktop.set_foreground(target);
  (void)desktop.bring_to_top(target);
  if (attempt.attached)
    (void)desktop.attach_input(front_thread, false);
  if (in_front()) {
    KLOG_DEBUG(kTarget, "brought to the front by sharing the foreground thread's input");
    return true;
  }

  // 3. The release of a key no keyboard has.
  attempt.input_key = send_one(
      platform::KeyInput{.vk = kUnassignedKey, .scan = 0, .flags = platform::win::kKeyEventKeyUp});
  desktop.set_foreground(target);
  if (in_front()) {
    KLOG_INFO(kTarget,
              "brought to the front after the release of a key no keyboard has: a mouse move of "
              "nothing was not enough here");
    return true;
  }

  report_failure(w, target, failure_reason(target, attempt), attempt);
  return false;
}

}  // namespace kestrovan::media
