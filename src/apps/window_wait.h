// The wait for a started app's window: rounds of 250 ms over the open windows until one can be
// taken as the app's (after its kind's settle time), the launch timeout passes, or the session
// ends. Window events, where the desktop gives them, and the end of a candidate's settle time
// bring the next round forward. Part of the launch's blocking call; its state is its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "apps/app_launch.h"

namespace kestrovan::apps {

struct WindowWaitInputs {
  const state::AppSpec& app;
  std::vector<state::AppSpec> apps;  // the configured apps
  ConsoleKind kind = 0;
  bool own_processes = false;
  std::vector<platform::ProcessRef> running;  // processes of the app's exe before the start
  std::unordered_set<WindowId> open_before;
  bool activation = false;
  bool activation_found_running = false;
  platform::ProcessRef root;
  platform::Job* job = nullptr;
  const std::optional<ProcessMatcher>& matcher;
  uint64_t timeout_secs = 0;
  const std::atomic<bool>& ended;
  AppsManager& manager;
  const LaunchTimings& timings;
};

struct TakenWindow {
  WindowId window = 0;
  bool not_new = false;  // it was open before the start
};
struct WaitTimedOut {};
struct WaitStopped {};
using WindowWaitResult = std::variant<TakenWindow, WaitTimedOut, WaitStopped>;

WindowWaitResult wait_for_app_window(const WindowWaitInputs& in);

// The claiming rule: the windows the app's matcher takes (leaving to a titled app what it also
// takes when this app has no match_title), those whose best configured app is this one first,
// each group in the list's order.
std::vector<protocol::AppInfo> claim_windows(std::span<const state::AppSpec> apps,
                                             const state::AppSpec& app,
                                             std::span<const protocol::AppInfo> windows);

}  // namespace kestrovan::apps
