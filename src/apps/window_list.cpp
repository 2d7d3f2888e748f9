#include "apps/window_list.h"

#include <algorithm>

#include <fmt/format.h>

#include "apps/virtual_desktop.h"
#include "base/ascii.h"
#include "base/log.h"
#include "core/utf8.h"
#include "media/bring_to_front.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "protocol/text_checks.h"

namespace kestrovan::apps {
namespace {

using platform::WindowFacts;

constexpr char kTarget[] = "kestrovan_streamer::apps";
// GetApplicationUserModelId into 256 UTF-16 units with the terminating NUL.
constexpr size_t kAumidUnits = 256;
// GetClassNameW's buffer here, in UTF-16 units with the NUL.
constexpr size_t kClassUnits = 64;

// EnumWindows; its failure is logged once and the windows collected so far are kept.
std::vector<WindowId> enumerate_windows() {
  auto listing = platform::desktop().top_level_windows();
  if (listing.error)
    KLOG_WARN(kTarget, fmt::format("EnumWindows failed: {}", listing.error->text));
  return std::move(listing.windows);
}

std::string class_of(const WindowFacts& facts) {
  return cut_to_utf16_units(facts.cls, kClassUnits - 1);
}

// The app process of a window whose facts are known: the frame rule for a Store app's frame.
uint32_t app_process_of(WindowId w, const WindowFacts& facts) {
  if (class_of(facts) == kFrameWindowClass) {
    if (auto hosted = hosted_app_process_id(w))
      return *hosted;
  }
  return facts.pid;
}

}  // namespace

std::vector<TopLevelWindow> list_top_level_windows() {
  std::vector<TopLevelWindow> out;
  for (const WindowId w : enumerate_windows()) {
    const auto facts = platform::desktop().facts(w);
    TopLevelWindow entry{w, 0, false};
    if (facts) {
      entry.visible = facts->visible;
      // Only a visible frame is looked into; a hidden one keeps its owner.
      entry.app_process_id = entry.visible ? app_process_of(w, *facts) : facts->pid;
    }
    out.push_back(entry);
  }
  return out;
}

bool is_user_window(WindowId w) {
  const auto facts = platform::desktop().facts(w);
  if (!facts || !facts->visible || facts->owner != 0)
    return false;
  if (facts->ex_style & platform::win::kWsExToolWindow)
    return false;
  if (class_of(*facts) == kGhostClass)
    return false;
  if (facts->cloaked == 0)
    return true;
  // Cloaked: offered only when it sits on another virtual desktop (it can be fetched from
  // there); refused when that cannot be told.
  const auto on_current = window_is_on_current_desktop(w);
  return on_current && !*on_current;
}

std::optional<uint32_t> window_app_process_id(WindowId w) {
  const auto facts = platform::desktop().facts(w);
  if (!facts || facts->pid == 0)
    return std::nullopt;
  return app_process_of(w, *facts);
}

std::optional<uint32_t> hosted_app_process_id(WindowId frame) {
  auto& desktop = platform::desktop();
  const auto frame_facts = desktop.facts(frame);
  const uint32_t frame_pid = frame_facts ? frame_facts->pid : 0;
  for (const WindowId child : desktop.children(frame)) {
    const auto facts = desktop.facts(child);
    if (facts && class_of(*facts) == kCoreWindowClass && facts->pid != 0 && facts->pid != frame_pid)
      return facts->pid;
  }
  return std::nullopt;
}

ProcessIdentity process_app_user_model_id(uint32_t pid) {
  ProcessIdentity identity;
  identity.image_path = process_image_path(pid);
  auto aumid = platform::processes().app_user_model_id(pid);
  // The length the call reports counts the NUL: under 2 is no id; one that does not fit the
  // buffer fails the call.
  if (aumid && !aumid->empty() && utf16_length(*aumid) < kAumidUnits)
    identity.aumid = std::move(aumid).value();
  return identity;
}

std::optional<protocol::AppInfo> describe_window(WindowId w) {
  const auto facts = platform::desktop().facts(w);
  if (!facts || facts->title.empty() || facts->title == "Program Manager")
    return std::nullopt;
  std::string exe = process_exe_name(facts->pid).value_or("");
  // A Store app's frame: the hosted app's own program rather than the frame host.
  if (ascii_iequal(exe, kFrameHostExe)) {
    if (const auto hosted = hosted_app_process_id(w)) {
      if (auto hosted_exe = process_exe_name(*hosted))
        exe = std::move(*hosted_exe);
    }
  }
  protocol::AppInfo info;
  info.id = w;
  info.title = facts->title;
  info.exe = std::move(exe);
  return info;
}

std::vector<protocol::AppInfo> list_open_windows() {
  const uint32_t self = platform::processes().self();
  struct Keyed {
    std::string key;
    protocol::AppInfo info;
  };
  std::vector<Keyed> listed;
  for (const WindowId w : enumerate_windows()) {
    if (!is_user_window(w) || platform::window_process_id(w) == self)
      continue;
    if (auto info = describe_window(w))
      listed.push_back({protocol::to_lower(info->title), std::move(*info)});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<protocol::AppInfo> out;
  out.reserve(listed.size());
  for (auto& k : listed)
    out.push_back(std::move(k.info));
  return out;
}

std::vector<HiddenWindow> list_hidden_windows_of_processes(std::span<const uint32_t> pids) {
  auto& desktop = platform::desktop();
  std::vector<HiddenWindow> out;
  for (const WindowId w : enumerate_windows()) {
    const auto facts = desktop.facts(w);
    if (!facts || facts->visible || std::find(pids.begin(), pids.end(), facts->pid) == pids.end())
      continue;
    HiddenWindow hidden{w};
    if (const auto outer = desktop.window_rect(w)) {
      hidden.width =
          static_cast<int32_t>(std::clamp<int64_t>(outer->width(), INT32_MIN, INT32_MAX));
      hidden.height =
          static_cast<int32_t>(std::clamp<int64_t>(outer->height(), INT32_MIN, INT32_MAX));
    }
    hidden.framed = (facts->style & platform::win::kWsCaption) == platform::win::kWsCaption ||
                    (facts->style & platform::win::kWsThickFrame);
    hidden.owned_or_tool = facts->owner != 0 || (facts->ex_style & platform::win::kWsExToolWindow);
    out.push_back(hidden);
  }
  return out;
}

bool show_hidden_window(WindowId w) {
  auto& desktop = platform::desktop();
  if (!desktop.is_window(w))
    return false;
  desktop.show(w, platform::win::kSwShow);
  if (const auto facts = desktop.facts(w);
      facts && facts->placement == platform::Placement::Minimized)
    desktop.show(w, platform::win::kSwRestore);
  media::bring_window_to_front(w);
  const auto facts = desktop.facts(w);
  return facts && facts->visible;
}

}  // namespace kestrovan::apps
