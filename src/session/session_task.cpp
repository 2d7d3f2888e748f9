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
                                      std::shared_ptr<SessionServices> services) {
  SessionContext c;
  c.executor = std::move(executor);
  c.clock = &clock;
  c.services = std::move(services);
  c.machine = std::make_shared<const SessionMachine>(system_session_machine());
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

// A remembered game that never went full screen is forgotten after two minutes.
asio::awaitable<void> forget_game_not_full_screen(SessionRun& run) {
  auto& clock = *run.context->clock;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - run.game_check->second);
  if (secs < kGameForget)
    co_return;
  const std::string exe = run.game_check->first;
  bool removed = false;
  try {
    auto services = run.context->services;
    auto job = [services, exe] { return services->forget_game_exe(exe); };
    removed = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  if (removed) {
    KLOG_INFO(kSessionLogTarget,
              fmt::format("{} did not go full screen in {}s: no longer taken for a game", exe,
                          secs.count()),
              {"id", run.setup.session_id.to_string()});
  }
}

// The session's statistics: logged, and queued for the hub when it connected at all.
void record_session_statistics(SessionRun& run) {
  auto& clock = *run.context->clock;
  const std::string id = run.setup.session_id.to_string();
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
}

// The end report: the log, the board, the app's end, and the reason to the hub when the session
// ended by itself.
asio::awaitable<void> report_session_end(SessionRun& run, const NegotiationOutcome& outcome) {
  const auto& ctx = *run.context;
  std::optional<std::string> reason;
  bool may_return = true;
  if (const auto* e = std::get_if<NegotiationError>(&outcome))
    reason = "streamer error: " + e->error.joined();
  else if (const auto* r = std::get_if<NegotiationReason>(&outcome))
    reason = r->text;
  else
    may_return = std::get<NegotiationEnded>(outcome).may_return;
  KLOG_INFO(kSessionLogTarget, "session ended", {"id", run.setup.session_id.to_string()},
            {"reason", reason.value_or("ended by server")}, {"ending", may_return});
  ctx.services->status_session_ended(run.setup.session_id);
  ctx.services->apps_manager()->drop_registration(run.setup.session_id);
  std::string text = "the connection was lost";
  co_await app_close_on_end(run.context, std::move(run.record), run.setup.session_id,
                            run.app_value, std::move(text), may_return);
  if (reason)
    (void)run.setup.outbox.send(protocol::to_server::EndSession{run.setup.session_id, *reason});
}

// The steps of the end: game check, statistics, the report to the hub and the board, the app.
asio::awaitable<void> session_end_steps(SessionRun& run, const NegotiationOutcome& outcome) {
  if (run.game_check)
    co_await forget_game_not_full_screen(run);
  record_session_statistics(run);
  co_await report_session_end(run, outcome);
}

// What the steps of a session's start hand each other.
struct SessionStart {
  SessionRun& run;
  std::shared_ptr<const SessionContext> context;
  std::string id;
  // The record of the app this session takes over from a session before it, if any.
  std::optional<SessionAppRecord> leftover;
  bool app_id = false;  // the session starts an app of the manager's list
  // The start watch: the windows the start showed meanwhile, and the signal that ends it.
  std::shared_ptr<StartWatchList> watch_list = std::make_shared<StartWatchList>();
  // The signal lives as long as the watch does: its completion handler holds it.
  std::shared_ptr<asio::cancellation_signal> stop_watch =
      std::make_shared<asio::cancellation_signal>();
  bool watching = false;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The may-return flag of an End that came while the app was starting.
  std::optional<bool> end_flag;
  LaunchOutcome outcome = LaunchAttached{};
};

void log_ended_before_start(SessionStart& s, bool may_return) {
  KLOG_INFO(kSessionLogTarget, "session ended before it began", {"id", s.id},
            {"ending", may_return});
  s.context->services->status_session_ended(s.run.setup.session_id);
}

// The previous session's task (at most 5 s), then the clean-up of earlier sessions' apps
// (nothing to wait for, nothing logged, when no clean-up is in flight). False when an End came
// first.
asio::awaitable<bool> wait_for_earlier_sessions(SessionStart& s,
                                                std::optional<SessionJoin> previous) {
  auto& clock = *s.context->clock;
  auto& manager = *s.context->services->apps_manager();
  const protocol::Uuid session_id = s.run.setup.session_id;
  if (previous) {
    auto first = co_await (previous->wait(clock, kPreviousTaskLimit) ||
                           wait_for_end(s.run.commands, session_id));
    if (first.index() == 1) {
      log_ended_before_start(s, std::get<1>(first));
      co_return false;
    }
    if (!std::get<0>(first))
      KLOG_WARN(kSessionLogTarget, "previous session is slow to clean up; starting anyway",
                {"id", s.id});
  }
  if (manager.cleanups_in_flight() > 0) {
    auto first = co_await (previous_session_wait(manager, session_id, clock) ||
                           wait_for_end(s.run.commands, session_id));
    if (first.index() == 1) {
      log_ended_before_start(s, std::get<1>(first));
      co_return false;
    }
  }
  co_return true;
}

// A window that went stands for its app; then the session's start is noted.
asio::awaitable<void> note_session_start(SessionStart& s) {
  auto& run = s.run;
  auto& clock = *s.context->clock;
  run.app_value = run.setup.app;
  try {
    auto services = s.context->services;
    const uint64_t asked = run.app_value;
    auto job = [services, asked] { return services->window_gone_fallback(asked); };
    run.app_value = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    run.app_value = run.setup.app;
  }
  KLOG_INFO(kSessionLogTarget, "session starting", {"id", s.id}, {"viewer", run.setup.viewer},
            {"app", run.app_value});
  run.start_unix = unix_secs(clock);
  run.start_filetime = clock.filetime_now();
}

// The start snapshot and the launch's preparation: the session's number, the record a session
// before left, and the start watch of an app of the list.
asio::awaitable<void> take_start_snapshot_and_watch(SessionStart& s) {
  auto& run = s.run;
  const auto& ctx = *s.context;
  auto& manager = *ctx.services->apps_manager();
  try {
    auto machine = ctx.machine;
    auto services = ctx.services;
    auto job = [machine, services] {
      return take_start_snapshot(*machine, services->remembered_games());
    };
    auto snapshot = co_await runtime::run_blocking(std::move(job));
    run.record = std::move(snapshot.record);
    run.games = std::move(snapshot.games);
  } catch (const std::exception&) {
    run.record = SessionAppRecord{};
  }
  run.session_number = ++*ctx.session_counter;
  (void)manager.next_session_number();
  s.app_id = is_app_id(run.app_value);
  if (s.app_id)
    s.leftover = apps::apps_launch_retry(manager, run.app_value);
  if (s.app_id) {
    s.watching = true;
    const auto executor = co_await asio::this_coro::executor;
    auto done = [stop_watch = s.stop_watch](std::exception_ptr) {};
    asio::co_spawn(executor,
                   session_deadline_task(run.record, s.watch_list, ctx.machine, *ctx.clock),
                   asio::bind_cancellation_slot(s.stop_watch->slot(), std::move(done)));
  }
  run.start_instant = ctx.clock->steady_now();
}

// (A struct around the outcome: a select would flatten the variant into its own.)
struct LaunchDone {
  LaunchOutcome outcome;
};

asio::awaitable<LaunchDone> launch_done_of(
    std::shared_ptr<runtime::BlockingJob<apps::LaunchResult>> job) {
  try {
    auto result = co_await runtime::blocking_job_result(std::move(job));
    if (auto* w = std::get_if<apps::LaunchWindow>(&result))
      co_return LaunchDone{std::move(*w)};
    if (auto* s = std::get_if<apps::ShownHidden>(&result))
      co_return LaunchDone{std::move(*s)};
    co_return LaunchDone{LaunchFailed{std::move(result)}};
  } catch (const std::exception& e) {
    co_return LaunchDone{LaunchFailed{
        apps::LaunchError{std::string("the start ended abnormally: ") + e.what(), std::nullopt}}};
  }
}

// The launch of an app of the list, cut short by an End: the start is told to give up and its
// outcome awaited. The start watch ends with the outcome; its list stays.
asio::awaitable<void> launch_app_until_end(SessionStart& s) {
  if (s.app_id) {
    auto services = s.context->services;
    const uint64_t app = s.run.app_value;
    auto job = runtime::start_blocking_job(
        [services, app, cancel = s.cancel] { return services->launch(app, *cancel); });
    auto first =
        co_await (launch_done_of(job) || wait_for_end(s.run.commands, s.run.setup.session_id));
    if (first.index() == 0) {
      s.outcome = std::move(std::get<0>(first).outcome);
    } else {
      s.end_flag = std::get<1>(first);
      if (const auto late =
              give_up_late_secs(services->getenv("KESTROVAN_TEST_GIVE_UP_LATE_SECS"))) {
        KLOG_WARN(kSessionLogTarget,
                  "KESTROVAN_TEST_GIVE_UP_LATE_SECS: the start is given up this much later",
                  {"id", s.id}, {"secs", *late});
        co_await runtime::sleep_for(*s.context->clock, std::chrono::seconds(*late));
      }
      s.cancel->store(true);
      KLOG_INFO(kSessionLogTarget, "the session ended while its app was starting", {"id", s.id},
                {"ending", *s.end_flag});
      s.outcome = (co_await launch_done_of(job)).outcome;
    }
  }
  if (s.watching)
    s.stop_watch->emit(asio::cancellation_type::terminal);
}

// A start that did not open: what it showed is hidden again (unless another session began
// meanwhile), what it started is closed, and the reason goes to the hub unless an End came.
asio::awaitable<void> clean_up_start_that_did_not_open(SessionStart& s,
                                                       const LaunchFailed& failed) {
  auto& run = s.run;
  const auto& ctx = *s.context;
  const protocol::Uuid session_id = run.setup.session_id;
  std::optional<std::string> reason;
  if (!s.end_flag) {
    reason = app_start_reason(failed);
    KLOG_WARN(kSessionLogTarget, "cannot open the app: " + launch_failure_text(failed),
              {"id", s.id});
  }
  if (ctx.session_counter->load() != run.session_number) {
    KLOG_INFO(kSessionLogTarget,
              "another session began meanwhile: nothing this start showed is hidden; what it "
              "started is put back as for a start that did not open",
              {"id", s.id});
  } else {
    ctx.services->status_session_ended(session_id);
    std::optional<std::vector<WindowId>> watched;
    if (ctx.clock->steady_now() - run.start_instant > kWatchHandOver)
      watched = s.watch_list->windows();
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
  SessionAppRecord close_record = s.leftover ? std::move(*s.leftover) : run.record;
  if (auto launch = launch_of_failure(failed))
    set_main_launch(close_record, std::move(*launch));
  if (close_record.main_launch || !close_record.processes.empty()) {
    std::string text = "the app did not open";
    co_await app_close_on_end(s.context, std::move(close_record), session_id, run.app_value,
                              std::move(text), s.end_flag.value_or(true));
  }
  if (reason)
    (void)run.setup.outbox.send(protocol::to_server::EndSession{session_id, *reason});
}

// The app is open: the session streams its window, registered with the manager, and its record
// takes in the records parked for that window's process and what the start launched or showed.
asio::awaitable<void> adopt_opened_app(SessionStart& s) {
  auto& run = s.run;
  const auto& ctx = *s.context;
  const auto manager = ctx.services->apps_manager();
  const protocol::Uuid session_id = run.setup.session_id;
  std::optional<apps::Launch> main_launch;
  std::optional<WindowId> shown;
  if (auto* w = std::get_if<apps::LaunchWindow>(&s.outcome)) {
    run.app_value = w->window;
    main_launch = std::move(w->launch);
  } else if (auto* sh = std::get_if<apps::ShownHidden>(&s.outcome)) {
    run.app_value = sh->window;
    shown = sh->shown;
  }
  manager->register_session(session_id, run.app_value);
  // The window's process and one listing of the processes serve both the parked records and the
  // note of the window's process below.
  std::vector<SessionAppRecord> found;
  std::optional<WindowProcess> process;
  try {
    auto machine = ctx.machine;
    const WindowId window = run.app_value;
    auto job = [manager, machine, window] {
      auto p = window_process(window, *machine);
      std::vector<SessionAppRecord> records;
      try {
        records = records_of_window_process(*manager, p);
      } catch (const std::exception&) {
      }
      return std::pair{std::move(p), std::move(records)};
    };
    auto [p, records] = co_await runtime::run_blocking(std::move(job));
    process = std::move(p);
    found = std::move(records);
  } catch (const std::exception&) {
  }
  adopt_parked_records(*manager, run.record, run.app_value, std::move(found),
                       std::move(s.leftover));
  if (main_launch)
    set_main_launch(run.record, std::move(*main_launch));
  if (shown && std::find(run.record.shown_windows.begin(), run.record.shown_windows.end(), *shown) ==
                   run.record.shown_windows.end())
    run.record.shown_windows.push_back(*shown);
  if (process)
    note_streamed_window(session_id, run.record, run.app_value, run.start_filetime, *process);
}

// The negotiation and the session loop, unless an End came while the app was starting.
asio::awaitable<NegotiationOutcome> negotiate_opened_session(SessionStart& s) {
  if (s.end_flag)
    co_return NegotiationEnded{*s.end_flag};
  try {
    co_return co_await s.context->services->negotiate(s.run);
  } catch (const Error& e) {
    co_return NegotiationError{e};
  } catch (const std::exception& e) {
    co_return NegotiationError{Error(e.what())};
  }
}

asio::awaitable<void> session_steps(SessionRun& run, std::optional<SessionJoin> previous) {
  SessionStart s{run, run.context, run.setup.session_id.to_string()};
  if (!co_await wait_for_earlier_sessions(s, std::move(previous)))
    co_return;
  co_await note_session_start(s);
  co_await take_start_snapshot_and_watch(s);
  co_await launch_app_until_end(s);
  if (auto* failed = std::get_if<LaunchFailed>(&s.outcome)) {
    co_await clean_up_start_that_did_not_open(s, *failed);
    co_return;
  }
  co_await adopt_opened_app(s);
  const NegotiationOutcome ending = co_await negotiate_opened_session(s);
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
  context->services->status_clear_session(run.setup.session_id);
  run.commands.close();
}

}  // namespace

}  // namespace kestrovan::session
