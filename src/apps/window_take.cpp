#include "apps/window_take.h"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "apps/session_window_log.h"
#include "base/log.h"
#include "runtime/blocking.h"

namespace kestrovan::apps {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

WindowFollow app_windows_snapshot(const FollowMachine& machine,
                                  const protocol::Uuid& session_id,
                                  std::optional<ProcessMatcher> record_launch,
                                  std::span<const ProcKey> record_processes,
                                  WindowId window,
                                  std::optional<ProcKey> launched,
                                  uint64_t session_start) {
  WindowFollow follow;
  try {
    follow = make_window_follow(machine, session_id, window, session_start, record_launch);
  } catch (const std::exception&) {
    follow = WindowFollow{};
    follow.window = window;
    follow.session_start = session_start;
    follow.launch = std::move(record_launch);
    return follow;
  }
  const auto add = [&follow](const ProcKey& p) {
    const FollowProcess process{p.created, p.pid};
    if (p.pid != 0 && std::find(follow.processes.begin(), follow.processes.end(), process) ==
                          follow.processes.end())
      follow.processes.push_back(process);
  };
  if (launched)
    add(*launched);
  for (const auto& p : record_processes)
    add(p);
  return follow;
}

bool app_handover_possible(const protocol::Uuid& session_id, const HandoverFacts& facts) {
  const bool own_window = facts.launched && facts.window_pid && *facts.launched == *facts.window_pid;
  const bool young = facts.session_age < kRecentLaunch;
  const bool idle = !facts.since_input || *facts.since_input > kHandoverInputAge;
  const bool handoff = own_window && young && idle;
  const auto secs = [](std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::duration<double>>(d).count();
  };
  KLOG_INFO(kSessionWindowLogTarget, "may the app have handed over, if it ends now",
            {"session", session_id.to_string()}, {"handoff", handoff ? "true" : "false"},
            {"launched", facts.launched ? std::to_string(*facts.launched) : "none"},
            {"window_pid", facts.window_pid ? std::to_string(*facts.window_pid) : "none"},
            {"session_age_s", fmt::format("{:.1f}", secs(facts.session_age))},
            {"last_input_s_ago",
             facts.since_input ? fmt::format("{:.1f}", secs(*facts.since_input)) : "none"});
  return handoff;
}

asio::awaitable<WindowTakeOutcome> take_app_window(const protocol::Uuid& session_id,
                                                   WindowFollow follow,
                                                   const WindowTakeOps& ops) {
  const std::string sid = session_id.to_string();
  unsigned vanished = 0;
  for (;;) {
    const WindowId window = follow.window;
    auto spawn = ops.spawn_control;
    // The job's value must be default-constructible: the control or its refusal.
    // Awaited jobs are held in named values: g++ destroys a temporary with a destructor of its
    // own twice when it sits in a co_await expression.
    auto starting =
        runtime::run_blocking([spawn, window]() -> std::variant<WindowControl, WindowControlError> {
          auto result = spawn(window);
          if (result.ok())
            return std::move(result).value();
          return std::move(result).take_error();
        });
    auto started = co_await std::move(starting);
    if (auto* control = std::get_if<WindowControl>(&started)) {
      WindowTakeOutcome taken{WindowTaken{std::move(*control), std::move(follow)}};
      co_return std::move(taken);
    }

    WindowControlError failure = std::move(std::get<WindowControlError>(started));
    auto exists = ops.window_exists;
    auto checking = runtime::run_blocking([exists, window] { return exists(window); });
    const bool still_there = co_await std::move(checking);
    if (still_there) {
      Error error = std::move(failure.error);
      error.with_context("taking control of the window");
      switch (failure.kind) {
        case WindowControlError::Kind::PcLocked:
          KLOG_WARN(kSessionWindowLogTarget, error.joined(), {"session", sid});
          co_return TakeEnd{TakeEndReason{"pc locked"}};
        case WindowControlError::Kind::AppOnOtherDesktop:
          KLOG_WARN(kSessionWindowLogTarget, error.joined(), {"session", sid});
          co_return TakeEnd{TakeEndReason{"app on another virtual desktop"}};
        case WindowControlError::Kind::Failed:
          break;
      }
      co_return TakeEnd{TakeEndError{std::move(error)}};
    }

    ++vanished;
    KLOG_INFO(kSessionWindowLogTarget,
              fmt::format("the app's window went before the session could take it ({}): a splash "
                          "or an updater; looking for the window that replaces it",
                          failure.error.joined()),
              {"session", sid}, {"window", platform::window_hex(window)});
    if (vanished >= kVanishedWindowLimit) {
      KLOG_INFO(kSessionWindowLogTarget,
                fmt::format("{} windows in a row went before they could be taken: the app is "
                            "taken for closed",
                            vanished),
                {"session", sid});
      co_return TakeEnd{TakeEndReason{"app closed"}};
    }

    const bool handover = ops.handover_possible ? ops.handover_possible(follow) : false;
    ReplacementWatch watch = ops.watch_replacement(follow, handover);
    auto racing = runtime::blocking_job_result(watch.join) || ops.wait_for_end();
    auto raced = co_await std::move(racing);
    if (auto* ended = std::get_if<1>(&raced)) {
      watch.stop->store(true);
      KLOG_INFO(kSessionWindowLogTarget, "the session ended while it waited for the app's window",
                {"session", sid}, {"ending", *ended ? "true" : "false"});
      co_return TakeEnd{TakeEndedByHub{*ended}};
    }
    auto& found = std::get<0>(raced);
    if (!found) {
      KLOG_INFO(kSessionWindowLogTarget, "no window replaced it; the app closed", {"session", sid},
                {"window", platform::window_hex(window)});
      co_return TakeEnd{TakeEndReason{"app closed"}};
    }
    const WindowId next = found->info.id;
    KLOG_INFO(
        kSessionWindowLogTarget,
        fmt::format("the app's window was replaced before streaming began: {} \u2192 {}, "
                    "exe {}",
                    platform::window_hex(window), platform::window_hex(next), found->info.exe),
        {"session", sid});
    if (ops.replaced)
      ops.replaced(window, *found);
    auto snap = ops.snapshot;
    auto snapping = runtime::run_blocking([snap, next] { return snap(next); });
    follow = co_await std::move(snapping);
  }
}

}  // namespace kestrovan::apps
