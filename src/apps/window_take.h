// The session's hold on the app's window before streaming starts: the snapshot of the app's
// windows and processes that the session follows from, whether the app may have handed over to
// another program, and the take itself, in which window control starts on the app's window. A
// window that goes before it is taken (a splash screen, an updater) is waited for to be
// replaced; seven in a row and the app counts as closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/replacement_window.h"
#include "apps/window_control.h"
#include "apps/window_follow.h"
#include "base/error.h"
#include "protocol/uuid.h"

namespace kestrovan::apps {

// A launch younger than this counts as the session's own for the snapshot and the hand-over.
inline constexpr std::chrono::seconds kRecentLaunch{120};
// Input more recent than this says the viewer was using the app, not that it handed over.
inline constexpr std::chrono::seconds kHandoverInputAge{5};
// Windows of the app that went before the session could take them; at the 7th in a row the app
// counts as closed.
inline constexpr unsigned kVanishedWindowLimit = 7;

// The record the session follows the app's window from (blocking): the window's facts, and as
// the app's processes the window's, then `launched` (the process the session started, when it
// started it recently), then the processes of the session's app record (`record_launch` is the
// record's main launch). A machine that cannot be read gives the window alone.
WindowFollow app_windows_snapshot(const FollowMachine& machine,
                                  const protocol::Uuid& session_id,
                                  std::optional<ProcessMatcher> record_launch,
                                  std::span<const ProcKey> record_processes,
                                  WindowId window,
                                  std::optional<ProcKey> launched,
                                  uint64_t session_start);

// What the hand-over judgement looks at.
struct HandoverFacts {
  std::optional<uint32_t> launched;    // the process the session started
  std::optional<uint32_t> window_pid;  // the followed window's process
  std::chrono::nanoseconds session_age{0};
  std::optional<std::chrono::nanoseconds> since_input;  // none: no input time given
};
// True when the session started the window's process less than 120 s ago and the viewer's last
// input (when given) is more than 5 s old: the app's end may then be a hand-over to another
// program. Logs its verdict at info.
bool app_handover_possible(const protocol::Uuid& session_id, const HandoverFacts& facts);

// What the take asks of the machine and the session; replaceable in tests.
struct WindowTakeOps {
  // Starts window control on the window (blocking).
  std::function<Result<WindowControl, WindowControlError>(WindowId)> spawn_control;
  // Whether the window still exists (blocking).
  std::function<bool(WindowId)> window_exists;
  // The record of the app's window to follow from (blocking).
  std::function<WindowFollow(WindowId)> snapshot;
  // The hand-over flag for the app whose window went.
  std::function<bool(const WindowFollow&)> handover_possible;
  // Starts the replacement watch for the window that went, with the hand-over flag.
  std::function<ReplacementWatch(const WindowFollow& gone, bool handover)> watch_replacement;
  // The app's window is `replacement` from now on: the shared window cell, the record's process
  // and the apps manager's entry of the session.
  std::function<void(WindowId old, const ReplacementCandidate& replacement)> replaced;
  // The hub's End for the session, awaited beside a replacement watch (its other commands are the
  // session's to drop): whether the viewer may return.
  std::function<boost::asio::awaitable<bool>()> wait_for_end;
};

struct WindowTaken {
  WindowControl control;
  WindowFollow follow;
};
// How a take ended without a window: the hub's End during a wait (with whether the viewer may
// return), a reason of the session's own for the hub ("app closed", "pc locked", "app on another
// virtual desktop"), or an error of the control's start.
struct TakeEndedByHub {
  bool may_return = true;
};
struct TakeEndReason {
  std::string text;
};
struct TakeEndError {
  Error error;
};
using TakeEnd = std::variant<TakeEndedByHub, TakeEndReason, TakeEndError>;
using WindowTakeOutcome = std::variant<WindowTaken, TakeEnd>;

// Takes control of `follow.window`, waiting for replacements of windows that go before they
// are taken; an end of the session (the app closed, the PC locked, the app on another virtual
// desktop, the hub's End) or an error of the control's start comes back as the outcome.
boost::asio::awaitable<WindowTakeOutcome> take_app_window(const protocol::Uuid& session_id,
                                                          WindowFollow follow,
                                                          const WindowTakeOps& ops);

}  // namespace kestrovan::apps
