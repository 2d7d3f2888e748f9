#include "apps/desktop_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "apps/virtual_desktop.h"
#include "base/ascii.h"
#include "base/log.h"
#include "media/bring_to_front.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sessions.h"

namespace kestrovan::apps {
namespace {

using platform::Guid;
using platform::WindowId;
using namespace std::chrono_literals;

constexpr char kTarget[] = "kestrovan_streamer::apps";
constexpr char kSkipVariable[] = "KESTROVAN_TEST_DESKTOP_SKIP";
// How often a fetched window is looked for on this desktop.
constexpr auto kArrivalPoll = 50ms;
// Explorer ignores a Ctrl+Win+arrow that comes before its switch animation has finished.
constexpr auto kBetweenPresses = 400ms;
// Desktops further apart than this are taken as an order that is not Explorer's.
constexpr int32_t kMaxDesktopSteps = 20;
// RegGetValueW's buffer: 64 desktop ids.
constexpr size_t kDesktopOrderBuffer = 1024;
constexpr uint16_t kVkLeft = 0x25;
constexpr uint16_t kVkRight = 0x27;
constexpr uint16_t kVkLWin = 0x5B;
constexpr uint16_t kVkLControl = 0xA2;
// Win32 errors of RegGetValueW.
constexpr int32_t kErrorMoreData = 234;
constexpr int32_t kErrorUnsupportedType = 1630;

std::chrono::milliseconds longest_wait(DesktopWay way) {
  switch (way) {
    case DesktopWay::Move:
      return 200ms;
    case DesktopWay::Restore:
      return 800ms;
    case DesktopWay::Activate:
    case DesktopWay::Switch:
      return 1500ms;
  }
  return 0ms;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

bool left_out_by_test(DesktopWay way) {
  const char* skip = std::getenv(kSkipVariable);
  if (!skip)
    return false;
  const std::string name(desktop_way_name(way));
  std::string_view rest(skip);
  while (true) {
    const size_t comma = rest.find(',');
    if (ascii_lower(trim(rest.substr(0, comma))) == name)
      return true;
    if (comma == std::string_view::npos)
      return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string error_text(const VirtualDesktopError& e) {
  if (std::holds_alternative<NoVirtualDesktopManager>(e))
    return "no virtual desktop manager";
  return std::get<platform::SysError>(e).text;
}

bool no_manager(const VirtualDesktopError& e) {
  return std::holds_alternative<NoVirtualDesktopManager>(e);
}

uint32_t own_session_id() {
  const uint32_t pid = platform::processes().self();
  auto session = platform::sessions().session_of(pid);
  return session ? *session : 0;
}

}  // namespace

std::string_view desktop_way_text(DesktopWay way) {
  switch (way) {
    case DesktopWay::Move:
      return "moving it with the virtual desktop manager";
    case DesktopWay::Restore:
      return "minimizing and restoring it";
    case DesktopWay::Activate:
      return "bringing it to the front (Windows switches to its desktop)";
    case DesktopWay::Switch:
      return "switching desktops with Ctrl+Win+arrow";
  }
  return "";
}

std::string_view desktop_way_name(DesktopWay way) {
  switch (way) {
    case DesktopWay::Move:
      return "move";
    case DesktopWay::Restore:
      return "restore";
    case DesktopWay::Activate:
      return "activate";
    case DesktopWay::Switch:
      return "switch";
  }
  return "";
}

Result<std::vector<Guid>, std::string> read_desktop_order(std::string_view key,
                                                          std::string_view value) {
  int32_t status = 0;
  std::vector<Guid> ids;
  auto opened = platform::registry().open(platform::RegHive::CurrentUser, key,
                                          platform::RegAccess::Read);
  if (!opened) {
    status = opened.error().code;
  } else if (auto read = (*opened)->value(value); !read) {
    status = read.error().code;
  } else if (read->type != platform::RegType::Binary) {
    status = kErrorUnsupportedType;
  } else if (read->bytes.size() > kDesktopOrderBuffer) {
    status = kErrorMoreData;
  } else {
    const auto* data = reinterpret_cast<const uint8_t*>(read->bytes.data());
    for (size_t at = 0; at + 16 <= read->bytes.size(); at += 16)
      ids.push_back(*Guid::from_bytes(std::span(data + at, 16)));
  }
  if (status != 0)
    return Err{fmt::format("no {} in the registry ({})", value, status)};
  return ids;
}

Result<Guid, std::string> current_desktop_id() {
  auto front = foreground_desktop_id();
  if (!front && no_manager(front.error()))
    return Err{std::string("no virtual desktop manager")};
  if (front && *front != Guid{})
    return *front;
  auto order = read_desktop_order(kVirtualDesktopsKey, "CurrentVirtualDesktop");
  if (!order) {
    const std::string session_key = fmt::format(
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SessionInfo\\{}\\VirtualDesktops",
        own_session_id());
    order = read_desktop_order(session_key, "CurrentVirtualDesktop");
    if (!order)
      return Err{fmt::format("the desktop on screen is not known: {}", order.error())};
  }
  if (order->empty())
    return Err{std::string("an empty CurrentVirtualDesktop")};
  return order->front();
}

std::optional<int32_t> desktop_steps_between(std::span<const Guid> order,
                                             const Guid& from,
                                             const Guid& to) {
  const auto f = std::find(order.begin(), order.end(), from);
  const auto t = std::find(order.begin(), order.end(), to);
  if (f == order.end() || t == order.end())
    return std::nullopt;
  const auto steps = static_cast<int64_t>(t - order.begin()) - (f - order.begin());
  if (steps > kMaxDesktopSteps || steps < -kMaxDesktopSteps)
    return std::nullopt;
  return static_cast<int32_t>(steps);
}

void press_ctrl_win_arrow(int32_t steps) {
  if (steps == 0)
    return;
  using platform::KeyInput;
  using platform::win::kKeyEventExtendedKey;
  using platform::win::kKeyEventKeyUp;
  const uint16_t arrow = steps > 0 ? kVkRight : kVkLeft;
  const platform::InputRecord press[] = {
      KeyInput{kVkLControl, 0, 0},
      KeyInput{kVkLWin, 0, kKeyEventExtendedKey},
      KeyInput{arrow, 0, kKeyEventExtendedKey},
      KeyInput{arrow, 0, kKeyEventExtendedKey | kKeyEventKeyUp},
      KeyInput{kVkLWin, 0, kKeyEventExtendedKey | kKeyEventKeyUp},
      KeyInput{kVkLControl, 0, kKeyEventKeyUp},
  };
  const int32_t count = steps > 0 ? steps : -steps;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0)
      platform::clock().sleep_for(kBetweenPresses);
    const uint32_t inserted = platform::input().send(press);
    if (inserted < std::size(press)) {
      KLOG_INFO(kTarget,
                fmt::format("virtual desktop: only {} of the Ctrl+Win+arrow keys were taken", inserted));
    }
  }
}

std::optional<std::string> try_desktop_way(WindowId w, DesktopWay way) {
  if (left_out_by_test(way))
    return fmt::format("left out by {}", kSkipVariable);
  auto& desktop = platform::desktop();
  switch (way) {
    case DesktopWay::Move: {
      auto target = foreground_desktop_id();
      if (!target) {
        if (no_manager(target.error()))
          return std::string("no virtual desktop manager");
        return fmt::format("no desktop in front to move it to: {}", error_text(target.error()));
      }
      if (auto moved = move_window_to_desktop(w, *target); !moved)
        return error_text(moved.error());
      return std::nullopt;
    }
    case DesktopWay::Restore: {
      const auto facts = desktop.facts(w);
      const bool minimized = facts && (facts->style & platform::win::kWsMinimize) != 0;
      if (!minimized)
        desktop.show(w, platform::win::kSwMinimize);
      desktop.show(w, platform::win::kSwRestore);
      return std::nullopt;
    }
    case DesktopWay::Activate:
      (void)media::bring_window_to_front(w);
      return std::nullopt;
    case DesktopWay::Switch: {
      auto theirs = window_desktop_id(w);
      if (!theirs) {
        if (no_manager(theirs.error()))
          return std::string("no virtual desktop manager");
        return fmt::format("the window's desktop is not known: {}", error_text(theirs.error()));
      }
      auto mine = current_desktop_id();
      if (!mine)
        return mine.error();
      auto order = read_desktop_order(kVirtualDesktopsKey, "VirtualDesktopIDs");
      if (!order)
        return order.error();
      const auto steps = desktop_steps_between(*order, *mine, *theirs);
      if (!steps)
        return fmt::format("the desktops ({} of them) are not in Explorer's order as expected",
                           order->size());
      if (*steps == 0)
        return std::string("Explorer's order has it on this desktop already");
      KLOG_INFO(kTarget, fmt::format("virtual desktop: pressing Ctrl+Win+{} {} time(s)",
                                     *steps > 0 ? "Right" : "Left", *steps > 0 ? *steps : -*steps));
      press_ctrl_win_arrow(*steps);
      return std::nullopt;
    }
  }
  return std::string("no such way");
}

uint8_t bring_app_from_other_desktop(WindowId w, std::span<const DesktopWay> ways) {
  if (window_on_this_desktop(w) != OnThisDesktop::No)
    return kDesktopNothingToDo;
  KLOG_INFO(kTarget, "the app is on another virtual desktop; fetching it");
  for (const DesktopWay way : ways) {
    if (auto refused = try_desktop_way(w, way)) {
      KLOG_INFO(kTarget, fmt::format("virtual desktop: {} was refused: {}", desktop_way_text(way),
                                     *refused));
      continue;
    }
    std::chrono::milliseconds waited{0};
    while (true) {
      // No manager or an error counts as here: the fetch stops rather than spinning.
      if (window_on_this_desktop(w) != OnThisDesktop::No) {
        KLOG_INFO(kTarget, fmt::format("the app is on this virtual desktop now, after {} ({} ms)",
                                       desktop_way_text(way), waited.count()));
        return static_cast<uint8_t>(way);
      }
      if (waited >= longest_wait(way)) {
        KLOG_INFO(kTarget, fmt::format("virtual desktop: the app was still away {} ms after {}",
                                       waited.count(), desktop_way_text(way)));
        break;
      }
      platform::clock().sleep_for(kArrivalPoll);
      waited += kArrivalPoll;
    }
  }
  KLOG_WARN(kTarget, fmt::format("could not bring the app from its virtual desktop to this one ({} "
                                 "ways tried); it cannot be captured",
                                 ways.size()));
  return kDesktopFetchFailed;
}

DesktopFetch ensure_app_on_this_desktop(WindowId w, std::span<const DesktopWay> ways) {
  auto before = current_desktop_id();
  DesktopFetch fetch;
  fetch.outcome = bring_app_from_other_desktop(w, ways);
  if (fetch.outcome == static_cast<uint8_t>(DesktopWay::Activate) ||
      fetch.outcome == static_cast<uint8_t>(DesktopWay::Switch)) {
    auto theirs = window_desktop_id(w);
    if (before && theirs && *theirs != *before) {
      fetch.switched = true;
      fetch.desktop_switch = DesktopSwitch{*before, *theirs};
    }
  }
  return fetch;
}

void switch_desktop_back(const DesktopSwitch& s) {
  auto now = current_desktop_id();
  if (!now || *now != s.app_desktop) {
    KLOG_INFO(kTarget, "not switching the desktop back: the PC is no longer on the app's desktop");
    return;
  }
  auto order = read_desktop_order(kVirtualDesktopsKey, "VirtualDesktopIDs");
  if (!order) {
    KLOG_INFO(kTarget, fmt::format("cannot switch the desktop back: {}", order.error()));
    return;
  }
  const auto steps = desktop_steps_between(*order, s.app_desktop, s.user_desktop);
  if (!steps || *steps == 0) {
    KLOG_INFO(kTarget, "not switching back: the desktops are not in the order expected");
    return;
  }
  KLOG_INFO(kTarget, "the session is over: switching the PC back to the desktop its user had",
            {"steps", *steps});
  press_ctrl_win_arrow(*steps);
}

}  // namespace kestrovan::apps
