#include "session/session_task.h"

#include <cstdlib>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "apps/session_end.h"
#include "base/log.h"
#include "hub/status_board.h"
#include "protocol/session_stats.h"
#include "runtime/clock_wait.h"
#include "session/app_end.h"
#include "session/session_log.h"

namespace kestrovan::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kPreviousTaskLimit = 5s;
constexpr auto kCleanupExtra = 3s;
constexpr auto kCleanupStep = 100ms;
constexpr auto kWatchHandOver = 10s;
constexpr auto kGameForget = 120s;

uint64_t unix_secs(platform::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        clock.system_now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Marks the task's join handle finished however the task leaves.
struct FinishMark {
  SessionJoin join;
  ~FinishMark() { join.mark_finished(); }
};

bool system_code_is(const apps::LaunchError& e, std::initializer_list<int32_t> codes) {
  if (!e.system_code)
    return false;
  for (const auto c : codes) {
    if (*e.system_code == c)
      return true;
  }
  return false;
}

asio::awaitable<void> session_task(SessionSetup setup,
                                   std::shared_ptr<const SessionContext> context,
                                   SessionCommandReceiver commands,
                                   std::optional<SessionJoin> previous,
                                   SessionJoin join);

}  // namespace

SessionSetup session_setup_from_request(protocol::to_streamer::SessionRequest request,
                                        std::shared_ptr<hub::SessionStatsStore> stats,
                                        hub::OutboxSender outbox) {
  SessionSetup s;
  s.session_id = request.session_id;
  s.viewer = std::move(request.viewer);
  s.viewer_email = std::move(request.viewer_email);
  s.app = request.app;
  s.viewport = request.viewport;
  s.ice = std::move(request.ice);
  s.stats = std::move(stats);
  s.outbox = std::move(outbox);
  return s;
}

std::string launch_failure_text(const LaunchFailed& failed) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, apps::NoWindow> || std::is_same_v<T, apps::Stopped>)
          return e.text();
        else if constexpr (std::is_same_v<T, apps::LaunchError>)
          return e.text;
        else
          return "the start gave a window";
      },
      failed.error);
}

std::string app_start_reason(const LaunchFailed& failed) {
  if (const auto* e = std::get_if<apps::LaunchError>(&failed.error)) {
    if (system_code_is(*e, {2, 3}))
      return "app not found";
    if (system_code_is(*e, {740}))
      return "app needs administrator";
  }
  if (std::holds_alternative<apps::NoWindow>(failed.error))
    return "app showed no window";
  return "cannot open the app: " + launch_failure_text(failed);
}

std::optional<apps::Launch> launch_of_failure(const LaunchFailed& failed) {
  if (const auto* e = std::get_if<apps::NoWindow>(&failed.error))
    return e->launch;
  if (const auto* e = std::get_if<apps::Stopped>(&failed.error))
    return e->launch;
  return std::nullopt;
}

std::optional<uint64_t> give_up_late_secs(const char* value) {
  if (!value)
    return std::nullopt;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10)
      return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

SessionContext system_session_context(asio::any_io_executor executor,
                                      platform::Clock& clock,
                                      std::shared_ptr<apps::AppsManager> manager) {
  SessionContext c;
  c.executor = std::move(executor);
  c.clock = &clock;
  c.manager = manager;
  c.machine = std::make_shared<const SessionMachine>(system_session_machine());
  c.window_gone_fallback = [manager](uint64_t app) {
    return apps::app_window_gone_fallback(*manager, app);
  };
  c.launch = [manager](uint64_t app, const std::atomic<bool>& cancel) {
    return apps::launch_app_for_session(*manager, app, cancel);
  };
  c.run_close_job = [manager](apps::CloseJob job, std::string session) {
    apps::run_close_job(*manager, std::move(job), session);
  };
  c.status_session_ended = [](const protocol::Uuid& id) { hub::status_session_ended(id); };
  c.status_clear_session = [](const protocol::Uuid& id) { hub::status_clear_session(id); };
  c.status_set_session = [](const protocol::Uuid& id, std::string viewer) {
    hub::status_set_session(id, std::move(viewer));
  };
  c.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  return c;
}

SessionHandle session_spawn(SessionSetup setup,
                            std::shared_ptr<const SessionContext> context,
                            std::optional<SessionJoin> previous) {
  auto channel = session_command_channel();
  SessionHandle handle{channel.sender, setup.session_id, SessionJoin()};
  // One strand per session: its task, its start watch and its command wake-ups never run at once.
  auto strand = asio::make_strand(context->executor);
  asio::co_spawn(strand,
                 session_task(std::move(setup), std::move(context), std::move(channel.receiver),
                              std::move(previous), handle.join),
                 asio::detached);
  return handle;
}

asio::awaitable<void> previous_session_wait(apps::AppsManager& manager,
                                            const protocol::Uuid& session_id,
                                            platform::Clock& clock) {
  if (manager.cleanups_in_flight() == 0)
    co_return;
  const auto began = clock.steady_now();
  const auto deadline = began + std::chrono::seconds(manager.wait_duration_secs()) + kCleanupExtra;
  while (manager.cleanups_in_flight() > 0 && clock.steady_now() < deadline)
    co_await runtime::sleep_for(clock, kCleanupStep);
  const bool over = manager.cleanups_in_flight() == 0;
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - began).count();
  KLOG_INFO(kSessionLogTarget, "waited for the last session's app to be closed",
            {"session", session_id.to_string()}, {"waited_ms", waited}, {"over", over});
}

namespace {

// The steps of the end: game check, statistics, the report to the hub and the board, the app.
asio::awaitable<void> session_end_steps(SessionRun& run, const NegotiationOutcome& outcome) {
  const auto& ctx = *run.context;
  auto& clock = *ctx.clock;
  const std::string id = run.setup.session_id.to_string();

  // 10. A remembered game that never went full screen is forgotten after two minutes.
  if (run.game_check && ctx.forget_game_exe) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - run.game_check->second);
    if (secs >= kGameForget) {
      const std::string exe = run.game_check->first;
      bool removed = false;
      try {
        auto forget = ctx.forget_game_exe;
        auto job = [forget, exe] { return forget(exe); };
        removed = co_await runtime::run_blocking(std::move(job));
      } catch (const std::exception&) {
      }
      if (removed) {
        KLOG_INFO(kSessionLogTarget,
                  fmt::format("{} did not go full screen in {}s: no longer taken for a game", exe,
                              secs.count()),
                  {"id", id});
      }
    }
  }

  // 11. Statistics.
  const uint64_t now_unix = unix_secs(clock);
  const uint64_t duration = now_unix > run.start_unix ? now_unix - run.start_unix : 0;
  if (auto stats = hub::build_session_stats(run.tally, run.setup.session_id, duration,
                                            clock.steady_now())) {
    KLOG_INFO(kSessionLogTarget, "session statistics", {"id", id},
              {"path", protocol::network_path_name(stats->path)},
              {"kind", stats->kind ? protocol::connection_kind_name(*stats->kind) : ""},
              {"kind_changed", stats->kind_changed}, {"codec", protocol::codec_name(stats->codec)},
              {"resolution", protocol::resolution_name(stats->resolution)},
              {"sent", stats->bytes_sent}, {"received", stats->bytes_received});
    if (run.setup.stats)
      hub::queue_session_stats(*run.setup.stats, std::move(*stats));
  } else {
    KLOG_DEBUG(kSessionLogTarget, "no statistics: the session never connected", {"id", id});
  }

  // 12. The end report.
  std::optional<std::string> reason;
  bool may_return = true;
  if (const auto* e = std::get_if<NegotiationError>(&outcome))
    reason = "streamer error: " + e->error.joined();
  else if (const auto* r = std::get_if<NegotiationReason>(&outcome))
    reason = r->text;
  else
    may_return = std::get<NegotiationEnded>(outcome).may_return;
  KLOG_INFO(kSessionLogTarget, "session ended", {"id", id},
            {"reason", reason.value_or("ended by server")}, {"ending", may_return});
  ctx.status_session_ended(run.setup.session_id);
  ctx.manager->drop_registration(run.setup.session_id);
  std::string text = "the connection was lost";
  co_await app_close_on_end(run.context, std::move(run.record), run.setup.session_id,
                            run.app_value, std::move(text), may_return);
  if (reason)
    (void)run.setup.outbox.send(protocol::to_server::EndSession{run.setup.session_id, *reason});
}

asio::awaitable<void> session_steps(SessionRun& run, std::optional<SessionJoin> previous) {
  const auto context = run.context;
  const auto& ctx = *context;
  auto& clock = *ctx.clock;
  auto& manager = *ctx.manager;
  const protocol::Uuid session_id = run.setup.session_id;
  const std::string id = session_id.to_string();

  const auto ended_before_start = [&](bool flag) {
    KLOG_INFO(kSessionLogTarget, "session ended before it began", {"id", id}, {"ending", flag});
    ctx.status_session_ended(session_id);
  };

  // 1. The previous session's task, at most 5 s.
  if (previous) {
    auto first = co_await (previous->wait(clock, kPreviousTaskLimit) ||
                           wait_for_end(run.commands, session_id));
    if (first.index() == 1) {
      ended_before_start(std::get<1>(first));
      co_return;
    }
    if (!std::get<0>(first))
      KLOG_WARN(kSessionLogTarget, "previous session is slow to clean up; starting anyway", {"id", id});
  }

  // 2. The clean-up of earlier sessions' apps (nothing to wait for, nothing logged, when no
  // clean-up is in flight).
  if (manager.cleanups_in_flight() > 0) {
    auto first = co_await (previous_session_wait(manager, session_id, clock) ||
                           wait_for_end(run.commands, session_id));
    if (first.index() == 1) {
      ended_before_start(std::get<1>(first));
      co_return;
    }
  }

  // 3. A window that went stands for its app.
  run.app_value = run.setup.app;
  try {
    auto fallback = ctx.window_gone_fallback;
    const uint64_t asked = run.app_value;
    auto job = [fallback, asked] { return fallback(asked); };
    run.app_value = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    run.app_value = run.setup.app;
  }

  // 4.
  KLOG_INFO(kSessionLogTarget, "session starting", {"id", id}, {"viewer", run.setup.viewer},
            {"app", run.app_value});
  run.start_unix = unix_secs(clock);
  run.start_filetime = clock.filetime_now();

  // 5. The start snapshot and the launch's preparation.
  try {
    auto machine = ctx.machine;
    auto games = ctx.remembered_games;
    auto job = [machine, games] {
      const std::vector<std::string> remembered = games ? games() : std::vector<std::string>{};
      return take_start_snapshot(*machine, remembered);
    };
    auto snapshot = co_await runtime::run_blocking(std::move(job));
    run.record = std::move(snapshot.record);
    run.games = std::move(snapshot.games);
  } catch (const std::exception&) {
    run.record = SessionAppRecord{};
  }
  run.session_number = ++*ctx.session_counter;
  (void)manager.next_session_number();
  std::optional<SessionAppRecord> leftover;
  const bool app_id = is_app_id(run.app_value);
  if (app_id)
    leftover = apps::apps_launch_retry(manager, run.app_value);
  auto watch_list = std::make_shared<StartWatchList>();
  // The signal lives as long as the watch does: its completion handler holds it.
  auto stop_watch = std::make_shared<asio::cancellation_signal>();
  bool watching = false;
  if (app_id) {
    watching = true;
    const auto executor = co_await asio::this_coro::executor;
    auto done = [stop_watch](std::exception_ptr) {};
    asio::co_spawn(executor, session_deadline_task(run.record, watch_list, ctx.machine, clock),
                   asio::bind_cancellation_slot(stop_watch->slot(), std::move(done)));
  }
  run.start_instant = clock.steady_now();
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  // 6. The launch, cut short by an End.
  std::optional<bool> end_flag;
  LaunchOutcome outcome = LaunchAttached{};
  if (app_id) {
    auto launch = ctx.launch;
    const uint64_t app = run.app_value;
    auto job = runtime::start_blocking_job([launch, app, cancel] { return launch(app, *cancel); });
    // (A struct around the outcome: a select would flatten the variant into its own.)
    struct LaunchDone {
      LaunchOutcome outcome;
    };
    const auto result_of = [](std::shared_ptr<runtime::BlockingJob<apps::LaunchResult>> job)
        -> asio::awaitable<LaunchDone> {
      try {
        auto result = co_await runtime::blocking_job_result(std::move(job));
        if (auto* w = std::get_if<apps::LaunchWindow>(&result))
          co_return LaunchDone{std::move(*w)};
        if (auto* s = std::get_if<apps::ShownHidden>(&result))
          co_return LaunchDone{std::move(*s)};
        co_return LaunchDone{LaunchFailed{std::move(result)}};
      } catch (const std::exception& e) {
        co_return LaunchDone{LaunchFailed{apps::LaunchError{
            std::string("the start ended abnormally: ") + e.what(), std::nullopt}}};
      }
    };
    auto first = co_await (result_of(job) || wait_for_end(run.commands, session_id));
    if (first.index() == 0) {
      outcome = std::move(std::get<0>(first).outcome);
    } else {
      end_flag = std::get<1>(first);
      if (const auto late = give_up_late_secs(ctx.getenv ? ctx.getenv("KESTROVAN_TEST_GIVE_UP_LATE_SECS")
                                                         : nullptr)) {
        KLOG_WARN(kSessionLogTarget,
                  "KESTROVAN_TEST_GIVE_UP_LATE_SECS: the start is given up this much later",
                  {"id", id}, {"secs", *late});
        co_await runtime::sleep_for(clock, std::chrono::seconds(*late));
      }
      cancel->store(true);
      KLOG_INFO(kSessionLogTarget, "the session ended while its app was starting", {"id", id},
                {"ending", *end_flag});
      outcome = (co_await result_of(job)).outcome;
    }
  }

  // 7. The start watch ends with the outcome; its list stays.
  if (watching)
    stop_watch->emit(asio::cancellation_type::terminal);

  // 8. A start that did not open.
  if (auto* failed = std::get_if<LaunchFailed>(&outcome)) {
    std::optional<std::string> reason;
    if (!end_flag) {
      reason = app_start_reason(*failed);
      KLOG_WARN(kSessionLogTarget, "cannot open the app: " + launch_failure_text(*failed), {"id", id});
    }
    if (ctx.session_counter->load() != run.session_number) {
      KLOG_INFO(kSessionLogTarget,
                "another session began meanwhile: nothing this start showed is hidden; what it "
                "started is put back as for a start that did not open",
                {"id", id});
    } else {
      ctx.status_session_ended(session_id);
      std::optional<std::vector<WindowId>> watched;
      if (clock.steady_now() - run.start_instant > kWatchHandOver)
        watched = watch_list->windows();
      try {
        auto machine = ctx.machine;
        auto record = std::make_shared<const SessionAppRecord>(run.record);
        auto job = [machine, record, watched, session_id] {
          did_not_open_cleanup(*record, watched, session_id, *machine);
        };
        co_await runtime::run_blocking(std::move(job));
      } catch (const std::exception&) {
      }
    }
    SessionAppRecord close_record = leftover ? std::move(*leftover) : run.record;
    if (auto launch = launch_of_failure(*failed))
      set_main_launch(close_record, std::move(*launch));
    if (close_record.main_launch || !close_record.processes.empty()) {
      std::string text = "the app did not open";
      co_await app_close_on_end(context, std::move(close_record), session_id, run.app_value,
                                std::move(text), end_flag.value_or(true));
    }
    if (reason)
      (void)run.setup.outbox.send(protocol::to_server::EndSession{session_id, *reason});
    co_return;
  }

  // 9. The app is open.
  std::optional<apps::Launch> main_launch;
  std::optional<WindowId> shown;
  if (auto* w = std::get_if<apps::LaunchWindow>(&outcome)) {
    run.app_value = w->window;
    main_launch = std::move(w->launch);
  } else if (auto* s = std::get_if<apps::ShownHidden>(&outcome)) {
    run.app_value = s->window;
    shown = s->shown;
  }
  manager.register_session(session_id, run.app_value);
  std::vector<SessionAppRecord> found;
  try {
    auto machine = ctx.machine;
    auto manager_ref = ctx.manager;
    const WindowId window = run.app_value;
    auto job = [manager_ref, machine, window] {
      return records_of_window_process(*manager_ref, window, *machine);
    };
    found = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  adopt_parked_records(manager, run.record, run.app_value, std::move(found), std::move(leftover));
  if (main_launch)
    set_main_launch(run.record, std::move(*main_launch));
  if (shown && std::find(run.record.shown_windows.begin(), run.record.shown_windows.end(), *shown) ==
                   run.record.shown_windows.end())
    run.record.shown_windows.push_back(*shown);
  try {
    auto machine = ctx.machine;
    auto record = std::make_shared<SessionAppRecord>(run.record);
    const WindowId window = run.app_value;
    const uint64_t since = run.start_filetime;
    auto job = [machine, record, window, since, session_id] {
      note_streamed_window(session_id, *record, window, since, *machine);
    };
    co_await runtime::run_blocking(std::move(job));
    run.record = std::move(*record);
  } catch (const std::exception&) {
  }

  NegotiationOutcome ending = NegotiationEnded{true};
  if (end_flag) {
    ending = NegotiationEnded{*end_flag};
  } else if (ctx.negotiate) {
    try {
      ending = co_await ctx.negotiate(run);
    } catch (const Error& e) {
      ending = NegotiationError{e};
    } catch (const std::exception& e) {
      ending = NegotiationError{Error(e.what())};
    }
  } else {
    ending = NegotiationError{Error("the session's negotiation is not part of this program")};
  }
  co_await session_end_steps(run, ending);
}

asio::awaitable<void> session_task(SessionSetup setup,
                                   std::shared_ptr<const SessionContext> context,
                                   SessionCommandReceiver commands,
                                   std::optional<SessionJoin> previous,
                                   SessionJoin join) {
  FinishMark finished{join};
  SessionRun run{std::move(setup), context, std::move(commands)};
  try {
    co_await session_steps(run, std::move(previous));
  } catch (const std::exception& e) {
    KLOG_WARN(kSessionLogTarget, std::string("the session ended abnormally: ") + e.what(),
              {"id", run.setup.session_id.to_string()});
  }
  // 13.
  context->status_clear_session(run.setup.session_id);
  run.commands.close();
}

}  // namespace

}  // namespace kestrovan::session
