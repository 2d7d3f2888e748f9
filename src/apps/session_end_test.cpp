// The end of a session's app: the decision table, parked records with their tickets, the
// hand-over of a parked record to the next session, the bounded wait for clean-ups in flight,
// and a real close job on the simulated machine (real kestrovan-sim-app processes, ps and the
// machine's windows.json).
#include "apps/session_end.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "apps/app_launch.h"
#include "apps/app_matcher.h"
#include "apps/window_list.h"
#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "core/process_snapshot.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using state::CloseOnDisconnect;

std::shared_ptr<AppsManager> manager_with(CloseOnDisconnect rule,
                                          uint64_t grace = 5,
                                          uint64_t wait = 120,
                                          std::vector<state::AppSpec> apps = {}) {
  state::AppsSettings settings;
  settings.close_on_disconnect = rule;
  settings.close_grace_secs = grace;
  settings.reconnect_wait_secs = wait;
  settings.list = std::move(apps);
  return std::make_shared<AppsManager>(settings, system_apps_manager_ops());
}

SessionAppRecord launched_record(uint32_t root_pid = 4242, uint64_t start = 77) {
  SessionAppRecord record;
  Launch launch;
  launch.name = "Acme";
  launch.exe = "Acme.exe";
  launch.root = {root_pid, start};
  record.main_launch = launch;
  record.processes = {{root_pid, start}};
  return record;
}

const uint64_t kApp = app_id("Acme");

enum class Expect { CloseNow, Wait, Nothing };

TEST(SessionEnd, TheDecisionTable) {
  const struct {
    CloseOnDisconnect rule;
    bool launched;
    Expect user_ended;
    Expect connection_lost;
  } rows[] = {
      {CloseOnDisconnect::Never, true, Expect::CloseNow, Expect::Wait},
      {CloseOnDisconnect::Never, false, Expect::Nothing, Expect::Nothing},
      {CloseOnDisconnect::Launched, true, Expect::CloseNow, Expect::Wait},
      {CloseOnDisconnect::Launched, false, Expect::Nothing, Expect::Nothing},
      {CloseOnDisconnect::Always, true, Expect::CloseNow, Expect::Wait},
      {CloseOnDisconnect::Always, false, Expect::CloseNow, Expect::Wait},
  };
  for (const auto& row : rows) {
    for (const bool lost : {false, true}) {
      const auto manager = manager_with(row.rule, 7, 60);
      const std::string where = std::string(state::close_on_disconnect_name(row.rule)) +
                                (row.launched ? " launched" : " already running") +
                                (lost ? " connection lost" : " user ended");
      // An entry that an earlier end parked: replaced by a wait, dropped otherwise.
      (void)apps_manager_session_ended(*manager, kApp, true, launched_record(1, 1));
      const auto before = manager->pending_tickets().at(kApp);
      const auto outcome = apps_manager_session_ended(
          *manager, kApp, lost, row.launched ? launched_record() : SessionAppRecord{}, 0x5000);
      const auto expected = lost ? row.connection_lost : row.user_ended;
      const auto pending = manager->pending_tickets();
      switch (expected) {
        case Expect::Wait: {
          const auto* wait = std::get_if<EndWait>(&outcome);
          ASSERT_NE(wait, nullptr) << where;
          EXPECT_EQ(wait->wait, 60s) << where;
          EXPECT_EQ(wait->ticket, before + 1) << where;
          EXPECT_EQ(pending.at(kApp), wait->ticket) << where;
          break;
        }
        case Expect::CloseNow: {
          const auto* close = std::get_if<EndCloseNow>(&outcome);
          ASSERT_NE(close, nullptr) << where;
          EXPECT_EQ(close->job.rule, row.rule) << where;
          EXPECT_EQ(close->job.grace, 7s) << where;
          EXPECT_EQ(close->job.prefix, "") << where;
          EXPECT_EQ(close->job.app_value, kApp) << where;
          EXPECT_EQ(close->job.streamed_window, 0x5000u) << where;
          EXPECT_EQ(close->job.record.main_launch.has_value(), row.launched) << where;
          EXPECT_TRUE(pending.empty()) << where;
          break;
        }
        case Expect::Nothing:
          EXPECT_TRUE(std::holds_alternative<EndNothing>(outcome)) << where;
          EXPECT_TRUE(pending.empty()) << where;
          break;
      }
    }
  }
}

TEST(SessionEnd, TwoLostConnectionsOneReturnAndOneRetry) {
  const auto manager = manager_with(CloseOnDisconnect::Launched, 5, 120);
  RecordedLog log;
  const auto first =
      std::get<EndWait>(apps_manager_session_ended(*manager, kApp, true, launched_record(10, 1)));
  const auto second =
      std::get<EndWait>(apps_manager_session_ended(*manager, kApp, true, launched_record(20, 2)));
  EXPECT_GT(second.ticket, first.ticket);
  // The first wait finds the second ticket and does nothing.
  EXPECT_FALSE(apps_close_after_wait(*manager, kApp, first.ticket));
  EXPECT_EQ(log.count("someone came back, or another wait replaced this one", log::Level::Debug),
            1u);
  // A setting changed during the wait applies to the close.
  protocol::ManagedConfig config;
  config.policy.close_on_disconnect = protocol::CloseRule::Always;
  config.policy.close_grace_secs = 9;
  config.policy.reconnect_wait_secs = 120;
  manager->apply_apps_settings(config);
  const auto job = apps_close_after_wait(*manager, kApp, second.ticket);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->prefix, "nobody came back; ");
  EXPECT_EQ(job->rule, CloseOnDisconnect::Always);
  EXPECT_EQ(job->grace, 9s);
  EXPECT_EQ(job->record.main_launch->root.pid, 20u);
  EXPECT_TRUE(manager->pending_tickets().empty());
  // Taken once only.
  EXPECT_FALSE(apps_close_after_wait(*manager, kApp, second.ticket));

  // A viewer back within the wait takes the record over; its wait then closes nothing.
  const auto third =
      std::get<EndWait>(apps_manager_session_ended(*manager, kApp, true, launched_record(30, 3)));
  const auto back = apps_viewer_returned(*manager, kApp);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->main_launch->root.pid, 30u);
  EXPECT_EQ(log.count("a viewer is back within the wait; the app stays open", log::Level::Info),
            1u);
  EXPECT_FALSE(apps_close_after_wait(*manager, kApp, third.ticket));
  EXPECT_FALSE(apps_viewer_returned(*manager, kApp));

  // Another try at an app that did not open carries on with what the last try started.
  (void)apps_manager_session_ended(*manager, kApp, true, launched_record(40, 4));
  const auto retry = apps_launch_retry(*manager, kApp);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->main_launch->root.pid, 40u);
  EXPECT_EQ(log.count("another try at an app that did not open: what the last try started "
                      "carries on",
                      log::Level::Info),
            1u);
}

TEST(SessionEnd, RecordsOfTheProcessThatAStreamedWindowBelongsTo) {
  const auto manager = manager_with(CloseOnDisconnect::Launched);
  RecordedLog log;
  const uint64_t other = app_id("Other");
  const uint64_t window_value = 0x10012;
  auto earlier = launched_record(600, 5);
  earlier.launches.push_back(earlier.main_launch.value());
  earlier.launches.back().root = {700, 9};
  earlier.main_launch.reset();
  (void)apps_manager_session_ended(*manager, kApp, true, launched_record(500, 7));
  (void)apps_manager_session_ended(*manager, other, true, earlier);
  (void)apps_manager_session_ended(*manager, window_value, true, launched_record(500, 7));
  const std::vector<platform::ProcessEntry> snapshot = {{"A.exe", 7, 500, 1},
                                                        {"B.exe", 8, 501, 500},
                                                        {"C.exe", 10, 701, 700},
                                                        {"D.exe", 3, 502, 500},
                                                        {"E.exe", 9, 700, 1}};

  // A descendant of the launch's root (the window-id entry is not a configured app's).
  auto taken = take_records_of_process(*manager, 501, snapshot);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].main_launch->root.pid, 500u);
  const auto lines = log.with_message(
      "the window streamed is one an earlier start that did not open began: what it started "
      "carries on");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("app"), std::to_string(kApp));
  // A child older than its parent is another process that reused an id; an earlier launch's
  // child is that record's.
  EXPECT_TRUE(apps_records_for_process(*manager, 502, snapshot).empty());
  taken = apps_records_for_process(*manager, 701, snapshot);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].launches.at(0).root.pid, 700u);
  EXPECT_EQ(manager->pending_tickets().size(), 1u);
  EXPECT_TRUE(manager->pending_tickets().contains(window_value));
}

TEST(SessionEnd, TheWaitForCleanUpsInFlightIsBounded) {
  const auto manager = manager_with(CloseOnDisconnect::Launched, 5);
  EXPECT_EQ(cleanup_wait_bound(*manager), 8s);
  // Nothing in flight: nothing is waited for.
  auto none = wait_for_cleanups(*manager, cleanup_wait_bound(*manager));
  EXPECT_FALSE(none.waited);
  EXPECT_TRUE(none.over);

  // A clean-up that ends is seen when it ends.
  manager->cleanup_begin();
  std::thread ends([&] {
    std::this_thread::sleep_for(1s);
    manager->cleanup_end();
  });
  auto done = wait_for_cleanups(*manager, cleanup_wait_bound(*manager));
  ends.join();
  EXPECT_TRUE(done.waited);
  EXPECT_TRUE(done.over);
  EXPECT_GT(done.waited_for, 100ms);
  EXPECT_LT(done.waited_for, 8s);

  // One that never ends: the new session goes on after close_grace_secs + 3 s.
  manager->cleanup_begin();
  const auto stuck = wait_for_cleanups(*manager, cleanup_wait_bound(*manager));
  EXPECT_TRUE(stuck.waited);
  EXPECT_FALSE(stuck.over);
  EXPECT_GE(stuck.waited_for, 8s);
  EXPECT_LT(stuck.waited_for, 15s);
  manager->cleanup_end();
  EXPECT_EQ(manager->cleanups_in_flight(), 0u);

  // A huge grace saturates.
  const auto patient = manager_with(CloseOnDisconnect::Launched, UINT64_MAX);
  EXPECT_GT(cleanup_wait_bound(*patient), 24h);
}

// A job that only answers its members.
struct ListedJob final : platform::Job {
  std::vector<uint32_t> pids;
  platform::Outcome<> assign(uint32_t) override { return Ok{}; }
  platform::Outcome<std::vector<uint32_t>> members() override { return pids; }
  platform::Outcome<> terminate(int32_t) override { return Ok{}; }
};

TEST(SessionEnd, TheClosePlanSparesWhatAnotherSessionStreams) {
  CloseJob job;
  job.record = launched_record(20, 100);
  job.record.main_launch->job = std::make_shared<ListedJob>();
  job.record.start_processes = {{4, 1}};
  FootprintSnapshot now;
  now.processes = {{4, 0, 1, "explorer.exe", "C:\\Windows\\explorer.exe"},
                   {20, 4, 100, "Acme.exe", "C:\\Program Files\\Acme\\Acme.exe"},
                   {21, 20, 101, "Viewer.exe", "C:\\Program Files\\Acme\\Viewer.exe"}};
  now.windows = {{0x200, 20, true}, {0x210, 21, true}, {0x211, 21, true}};
  now.job_pids = {20, 21};

  auto plan = close_job_plan(job, now, {});
  EXPECT_TRUE(plan.spared.empty());
  EXPECT_EQ(plan.footprint.processes_to_end.size(), 2u);
  EXPECT_TRUE(plan.footprint.end_job);

  // Another session streams a window of the helper: the helper, its windows and the job are
  // spared; the app's main program is still closed.
  const std::vector<WindowId> streamed = {0x211};
  plan = close_job_plan(job, now, streamed);
  EXPECT_EQ(plan.spared, std::vector<uint32_t>{21});
  EXPECT_EQ(plan.footprint.processes_to_end, (std::vector<ProcKey>{{20, 100}}));
  EXPECT_EQ(plan.footprint.windows_to_close, std::vector<WindowId>{0x200});
  EXPECT_FALSE(plan.footprint.end_job);

  // Under `never` nothing of the session's processes is planned.
  job.rule = CloseOnDisconnect::Never;
  EXPECT_TRUE(close_job_plan(job, now, {}).footprint.empty());
}

// ---- A real session's footprint on the simulated machine ----

using platform::sim::TestMachine;

std::string quoted(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

std::optional<WindowId> window_titled(const std::string& title) {
  for (const auto& w : list_top_level_windows()) {
    const auto facts = platform::desktop().facts(w.window);
    if (facts && facts->title == title)
      return w.window;
  }
  return std::nullopt;
}

// What ps (procps) says of a process: its state letter, or empty when it is gone.
std::string ps_state(uint32_t pid) {
  const std::string command = "ps -o stat= -p " + std::to_string(pid) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "?";
  char buffer[64] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}
bool ps_running(uint32_t pid) {
  const auto state = ps_state(pid);
  return !state.empty() && state[0] != 'Z';
}

json windows_json_entry(TestMachine& m, WindowId w) {
  const auto file = m.read_json("desktop/windows.json");
  for (const auto& entry : file["windows"]) {
    if (entry["id"] == fmt::format("0x{:x}", w))
      return entry;
  }
  return nullptr;
}

TEST(SessionEnd, ARealSessionFootprint) {
  TestMachine m;
  // A tray program that ran before the session with its window hidden.
  const auto tray = m.sim_app("Program Files/Tray/Tray.exe",
                              {{"steps", {{{"window", {{"title", "Tray"}, {"visible", false}}}}}}});
  auto tray_process = m.spawn({tray.path.string()});
  ASSERT_TRUE(eventually([] { return window_titled("Tray").has_value(); }));
  const WindowId tray_window = *window_titled("Tray");

  // The app: its main window, and a helper whose window ignores WM_CLOSE.
  const auto helper = m.sim_app(
      "Program Files/Acme/Helper.exe",
      {{"steps",
        {{{"window", {{"title", "Acme helper"}, {"behaviour", {{"on_close", "ignore"}}}}}}}}});
  const auto acme = m.sim_app("Program Files/Acme/Acme.exe",
                              {{"steps",
                                {{{"window", {{"class", "AcmeMain"}, {"title", "Acme"}}}},
                                 {{"spawn", quoted(helper.path)}}}}});
  const auto manager =
      manager_with(CloseOnDisconnect::Launched, 1, 120,
                   {{.name = "Acme", .command = acme.path.string(), .launch_timeout_secs = 20}});

  // The session begins: its start snapshot.
  SessionAppRecord record;
  for (const auto& p : core::list_processes())
    record.start_processes.insert({p.pid, p.start_time});
  for (const auto& w : list_top_level_windows())
    record.start_windows[w.window] = {w.app_process_id, w.visible};
  ASSERT_TRUE(record.start_windows.contains(tray_window));

  std::atomic<bool> ended{false};
  auto result = launch_app_for_session(*manager, kApp, ended);
  auto* launched = std::get_if<LaunchWindow>(&result);
  ASSERT_NE(launched, nullptr) << result.index();
  ASSERT_TRUE(launched->launch && launched->launch->job);
  const uint32_t acme_pid = launched->launch->root.pid;
  record.main_launch = launched->launch;
  record.exe_names = {"Acme.exe"};
  record.processes = {{acme_pid, launched->launch->root.start_time}};
  ASSERT_TRUE(eventually([] { return window_titled("Acme helper").has_value(); }));
  const auto helper_pid = window_app_process_id(*window_titled("Acme helper"));
  ASSERT_TRUE(helper_pid);

  // During the session the person at the PC opens a second Acme, and the tray window shows.
  const auto user_script = m.root() / "user-acme.json";
  std::ofstream(user_script) << json{{"steps", {{{"window", {{"title", "Acme (mine)"}}}}}}}.dump();
  auto user_copy = m.spawn({acme.path.string(), "--sim-script", user_script.string()});
  ASSERT_TRUE(eventually([] { return window_titled("Acme (mine)").has_value(); }));
  m.window(tray_window).show();

  // The session ends by the user: its end snapshot, then the close job at once.
  std::set<ProcKey> at_end;
  for (const auto& p : core::list_processes())
    at_end.insert({p.pid, p.start_time});
  record.end_processes = at_end;
  auto outcome =
      apps_manager_session_ended(*manager, kApp, false, std::move(record), launched->window);
  auto* close = std::get_if<EndCloseNow>(&outcome);
  ASSERT_NE(close, nullptr);
  RecordedLog log;
  run_close_job(*manager, std::move(close->job), "s-1");
  EXPECT_EQ(manager->cleanups_in_flight(), 0u);
  // The program the session started is ours: reaped by the close job, not left a zombie until
  // a later session's end.
  EXPECT_EQ(manager->started_process_count(), 0u);
  EXPECT_EQ(ps_state(acme_pid), "");

  EXPECT_EQ(log.count("closing the app, as close_on_disconnect asks: closing 2 window(s), ending 2 "
                      "process(es) the session started (and its job), hiding 1 window(s) that "
                      "were hidden before, leaving 1 process(es) that were running before",
                      log::Level::Info),
            1u);
  // The user's copy is left with its reason (processes of other tests' machines may be too).
  const auto left = log.with_message(
      "not the session's: a program of the app's name or folder that nothing the session started "
      "began (opened at the PC, perhaps); left running");
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [&](const RecordedLine& l) {
                            return l.field("pid") == std::to_string(user_copy.pid());
                          }),
            1);
  EXPECT_EQ(log.count("ending what is left of the app's job", log::Level::Info), 1u);
  // The started program and its helper have ended; the user's copy and the tray run on.
  EXPECT_TRUE(eventually([&] { return !ps_running(acme_pid) && !ps_running(*helper_pid); }, 30s,
                         50ms))
      << ps_state(acme_pid) << " " << ps_state(*helper_pid);
  EXPECT_TRUE(ps_running(user_copy.pid()));
  EXPECT_TRUE(ps_running(tray_process.pid()));
  EXPECT_TRUE(window_titled("Acme (mine)").has_value());
  EXPECT_FALSE(window_titled("Acme").has_value());
  EXPECT_FALSE(window_titled("Acme helper").has_value());
  const auto tray_entry = windows_json_entry(m, tray_window);
  ASSERT_TRUE(tray_entry.is_object());
  EXPECT_EQ(tray_entry["visible"], false);
  stop_close_watches();
}

// A session that took a running app over holds its launch (and job) but none of its processes:
// the close ends the job, which kills without waiting, and what it killed is still collected
// before the job is done, not left a zombie.
TEST(SessionEnd, WhatTheAppsJobKilledIsCollectedByTheCloseJob) {
  TestMachine m;
  const auto acme =
      m.sim_app("Program Files/Acme/Acme.exe", {{"steps",
                                                 {{{"window",
                                                    {{"class", "AcmeMain"},
                                                     {"title", "Acme"},
                                                     {"behaviour", {{"on_close", "ignore"}}}}}}}}});
  const auto manager =
      manager_with(CloseOnDisconnect::Launched, 1, 120,
                   {{.name = "Acme", .command = acme.path.string(), .launch_timeout_secs = 20}});
  std::atomic<bool> ended{false};
  auto result = launch_app_for_session(*manager, kApp, ended);
  auto* launched = std::get_if<LaunchWindow>(&result);
  ASSERT_NE(launched, nullptr) << result.index();
  ASSERT_TRUE(launched->launch && launched->launch->job);
  const uint32_t acme_pid = launched->launch->root.pid;
  ASSERT_EQ(manager->started_process_count(), 1u);

  SessionAppRecord record;
  record.main_launch = launched->launch;
  record.exe_names = {"Acme.exe"};
  auto outcome = apps_manager_session_ended(*manager, kApp, false, std::move(record));
  auto* close = std::get_if<EndCloseNow>(&outcome);
  ASSERT_NE(close, nullptr);
  RecordedLog log;
  run_close_job(*manager, std::move(close->job), "s-2");
  EXPECT_EQ(log.count("ending what is left of the app's job", log::Level::Info), 1u);
  EXPECT_EQ(manager->started_process_count(), 0u);
  EXPECT_EQ(ps_state(acme_pid), "");
  stop_close_watches();
}

}  // namespace
}  // namespace kestrovan::apps
