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
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/replacement_window.h"
#include "apps/window_control.h"
#include "apps/window_follow.h"
#include "protocol/uuid.h"
#include "session/app_end.h"
#include "session/session_command.h"
#include "session/session_record.h"
#include "session/session_task.h"

namespace kestrovan::session {

// A launch younger than this counts as the session's own for the snapshot and the hand-over.
inline constexpr std::chrono::seconds kRecentLaunch{120};
// Input more recent than this says the viewer was using the app, not that it handed over.
inline constexpr std::chrono::seconds kHandoverInputAge{5};

// The record the session follows the app's window from (blocking): the window's facts, and as
// the app's processes the window's, then `launched` (the process the session started, when it
// started it recently), then the record's. A machine that cannot be read gives the window alone.
apps::WindowFollow app_windows_snapshot(const apps::FollowMachine& machine,
                                        const protocol::Uuid& session_id,
                                        const SessionAppRecord& record,
                                        WindowId window,
                                        std::optional<apps::ProcKey> launched,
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
  std::function<Result<apps::WindowControl, apps::WindowControlError>(WindowId)> spawn_control;
  // Whether the window still exists (blocking).
  std::function<bool(WindowId)> window_exists;
  // The record of the app's window to follow from (blocking).
  std::function<apps::WindowFollow(WindowId)> snapshot;
  // The hand-over flag for the app whose window went.
  std::function<bool(const apps::WindowFollow&)> handover_possible;
  // Starts the replacement watch for the window that went, with the hand-over flag.
  std::function<apps::ReplacementWatch(const apps::WindowFollow& gone, bool handover)>
      watch_replacement;
  // The app's window is `replacement` from now on: the shared window cell, the record's process
  // and the apps manager's entry of the session.
  std::function<void(WindowId old, const apps::ReplacementCandidate& replacement)> replaced;
};

struct WindowTaken {
  apps::WindowControl control;
  apps::WindowFollow follow;
};
using WindowTakeOutcome = std::variant<WindowTaken, NegotiationOutcome>;

// Takes control of `follow.window`, waiting for replacements of windows that go before they
// are taken; an end of the session (the app closed, the PC locked, the app on another virtual
// desktop, the hub's End) or an error of the control's start comes back as the outcome.
boost::asio::awaitable<WindowTakeOutcome> take_app_window(const protocol::Uuid& session_id,
                                                          apps::WindowFollow follow,
                                                          const WindowTakeOps& ops,
                                                          SessionCommandReceiver& commands);

}  // namespace kestrovan::session
