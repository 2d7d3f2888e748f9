#include "apps/app_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/testing/eventually_test_support.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::apps {
namespace {

using namespace std::chrono_literals;
using platform::ProcessEntry;
using platform::sim::TestMachine;

bool running(uint32_t pid, uint64_t start) {
  const auto now = platform::processes().process_start_time(pid);
  if (now == 0 || now != start)
    return false;
  const auto list = platform::processes().list_processes();
  return std::any_of(list.begin(), list.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
}

std::string quoted(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

nlohmann::json window_step(const std::string& cls, const std::string& on_close) {
  return {{"window",
           {{"class", cls},
            {"title", cls},
            {"frame", {100, 100, 700, 500}},
            {"behaviour", {{"on_close", on_close}}}}}};
}

std::vector<platform::WindowId> windows_of(uint32_t pid) {
  std::vector<platform::WindowId> out;
  for (const auto& w : list_watched_windows()) {
    if (w.pid == pid)
      out.push_back(w.window);
  }
  return out;
}

// An app of three processes in its job: the root and a helper close on WM_CLOSE, a second
// helper ignores it; after the grace period none of them runs. An unrelated process whose pid is
// listed with another start time is left running, and so is one listed without a start time
// that is not in the job.
TEST(AppJobs, CloseEndsTheJobAndLeavesReusedPidsAlone) {
  TestMachine m;
  const auto stubborn = m.sim_app("Program Files/Acme/Stubborn.exe",
                                  {{"steps", {window_step("Stubborn", "ignore")}}});
  const auto helper =
      m.sim_app("Program Files/Acme/Helper.exe", {{"steps", {window_step("Helper", "exit")}}});
  const auto app =
      m.sim_app("Program Files/Acme/App.exe", {{"steps",
                                                {window_step("Main", "exit"),
                                                 {{"spawn", quoted(helper.path)}},
                                                 {{"spawn", quoted(stubborn.path)}}}}});
  auto root = platform::processes().spawn({.application = app.path, .new_process_group = true});
  ASSERT_TRUE(root);
  const uint32_t pid = (*root)->pid();
  auto job = put_app_in_job(pid);
  ASSERT_TRUE(job);
  ASSERT_TRUE(eventually([&] { return job_process_ids(job.get()).size() == 3; }));
  const auto members = job_process_ids(job.get());
  std::vector<platform::WindowId> windows;
  std::vector<ProcessMark> marks;
  for (const auto member : members) {
    ASSERT_TRUE(eventually([&] { return !windows_of(member).empty(); }));
    for (const auto w : windows_of(member))
      windows.push_back(w);
    marks.push_back({member, platform::processes().process_start_time(member)});
  }
  // Processes that are not the app's: one under a pid listed with another start time, one
  // listed without a start time.
  auto other = m.spawn({"/bin/sleep", "30"});
  auto unknown = m.spawn({"/bin/sleep", "30"});
  marks.push_back({other.pid(), other.ref().start_time + 1});
  marks.push_back({unknown.pid(), 0});

  RecordedLog log;
  const auto started = std::chrono::steady_clock::now();
  close_app_job({.windows_to_close = windows, .processes = marks, .end_job = true}, job.get(),
                500ms);
  // Not held by the processes it leaves (they would run 30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  for (const auto& mark : std::span(marks).first(3))
    EXPECT_FALSE(running(mark.pid, mark.start_time)) << mark.pid;
  EXPECT_TRUE(running(other.pid(), other.ref().start_time));
  EXPECT_TRUE(running(unknown.pid(), unknown.ref().start_time));
  // The two that obey WM_CLOSE are seen to end, or have ended before they could be opened.
  EXPECT_EQ(log.with_message("app closed").size() +
                log.with_message("cannot open it; it may have ended").size(),
            2u);
  const auto ending = log.with_message("ending what is left of the app's job");
  ASSERT_EQ(ending.size(), 1u);
  EXPECT_EQ(ending[0].field("members"), "1");
  EXPECT_EQ(ending[0].target, "kestrovan_streamer::platform::windows::job");
  EXPECT_EQ(log.with_message("another process has that pid now; left alone").size(), 1u);
}

// With a grace of 0 and the job not to be ended, a process still running is killed at once;
// a window that is gone is skipped without a record.
TEST(AppJobs, ZeroGraceKillsWithoutEndingTheJob) {
  TestMachine m;
  const auto app =
      m.sim_app("Program Files/Acme/App.exe", {{"steps", {window_step("Main", "ignore")}}});
  auto root = platform::processes().spawn({.application = app.path, .new_process_group = true});
  ASSERT_TRUE(root);
  const uint32_t pid = (*root)->pid();
  auto job = put_app_in_job(pid);
  ASSERT_TRUE(job);
  ASSERT_TRUE(eventually([&] { return !windows_of(pid).empty(); }));
  const uint64_t start = platform::processes().process_start_time(pid);
  RecordedLog log;
  close_app_job({.windows_to_hide = {0x7fff0},
                 .windows_to_close = windows_of(pid),
                 .processes = {{pid, start}},
                 .end_job = false},
                job.get(), 0ms);
  EXPECT_TRUE(eventually([&] { return !running(pid, start); }));
  EXPECT_EQ(log.with_message("app did not close within the grace period; killing it").size(), 1u);
  EXPECT_TRUE(log.with_message("ending what is left of the app's job").empty());
  EXPECT_TRUE(log.with_message("hid window 0x7fff0").empty());
}

// A job whose listing fails, as one with more members than a listing holds does.
class UnlistableJob final : public platform::Job {
 public:
  platform::Outcome<> assign(uint32_t) override { return Ok{}; }
  platform::Outcome<std::vector<uint32_t>> members() override {
    return platform::sys_error(234, "More data is available.");
  }
  platform::Outcome<> terminate(int32_t) override {
    ++terminated;
    return Ok{};
  }
  int terminated = 0;
};

// The job is ended whenever the request says so, even when it cannot be listed; a grace period
// at the clock's end does not overflow.
TEST(AppJobs, JobEndedWhateverItsListingSays) {
  TestMachine m;
  RecordedLog log;
  UnlistableJob job;
  close_app_job({.end_job = true}, &job, std::chrono::milliseconds::max());
  EXPECT_EQ(job.terminated, 1);
  EXPECT_TRUE(log.with_message("ending what is left of the app's job").empty());
  close_app_job({.end_job = false}, &job, 0ms);
  EXPECT_EQ(job.terminated, 1);
}

TEST(AppJobs, NewlyShownWindowsOfTheAppOnly) {
  const WatchContext context{
      .processes = {{10, 0}, {11, 0}},
      .snapshot = {{0x100, 10, false}, {0x102, 10, true}, {0x104, 12, false}}};
  const std::vector<WatchedWindow> now = {
      {0x100, 10, true},   // hidden before, shown now
      {0x102, 10, true},   // visible before
      {0x104, 12, true},   // not the app's
      {0x106, 11, true},   // new
      {0x108, 11, false},  // new but hidden
  };
  EXPECT_EQ(collect_newly_shown_windows(context, now),
            (std::vector<platform::WindowId>{0x100, 0x106}));
}

// The watch hides what the app shows after it was hidden: at 3 s, and again 7 s later.
TEST(AppJobs, WatchHidesWindowsShownLate) {
  TestMachine m({.manual_clock = true});
  const uint32_t self = platform::processes().self();
  const auto hidden = m.open_window({.title = "was hidden", .visible = false});
  const auto shown = m.open_window({.title = "visible all along"});
  WatchContext context{.processes = {{self, 0}}, .snapshot = list_watched_windows()};
  m.window(hidden).show();
  const auto early = m.open_window({.title = "new"});
  std::thread watch([&] { job_watch_thread(context); });
  auto visible = [](platform::WindowId w) {
    const auto facts = platform::desktop().facts(w);
    return facts && facts->visible;
  };
  ASSERT_TRUE(eventually([&] { return m.clock().sleepers() == 1; }));
  m.clock().advance(3s);
  EXPECT_TRUE(eventually([&] { return !visible(hidden) && !visible(early); }));
  EXPECT_TRUE(visible(shown));
  ASSERT_TRUE(eventually([&] { return m.clock().sleepers() == 1; }));
  const auto late = m.open_window({.title = "late"});
  m.clock().advance(7s);
  watch.join();
  EXPECT_FALSE(visible(late));
  EXPECT_TRUE(visible(shown));
}

TEST(AppProcessMembership, TreeByStartTimesThenTheJob) {
  // Root 100 (start 50) with child 101 and grandchild 102; 103 names 100 as parent but started
  // before it (a reused id); 104 names itself as parent.
  const std::vector<ProcessEntry> snapshot = {
      {"app.exe", 50, 100, 1},   {"helper.exe", 60, 101, 100}, {"grand.exe", 70, 102, 101},
      {"old.exe", 40, 103, 100}, {"self.exe", 80, 104, 104},   {"other.exe", 90, 105, 7},
  };
  const AppProcessRecord app{.root_pid = 100, .root_start_time = 50};
  EXPECT_EQ(process_descendants(100, 50, snapshot), (std::vector<uint32_t>{100, 101, 102}));
  EXPECT_TRUE(app_owns_process(snapshot, 100, app));
  EXPECT_TRUE(app_owns_process(snapshot, 102, app));
  EXPECT_FALSE(app_owns_process(snapshot, 103, app));
  // Another incarnation of the root's id: not the app, nor are its children.
  const AppProcessRecord stale{.root_pid = 100, .root_start_time = 49};
  EXPECT_FALSE(app_owns_process(snapshot, 100, stale));
  EXPECT_FALSE(app_owns_process(snapshot, 101, stale));
  // An unknown root time takes any entry with the id.
  EXPECT_TRUE(app_owns_process(snapshot, 101, {.root_pid = 100}));
  EXPECT_TRUE(process_descendants(999, 0, snapshot).empty());
}

// A grandchild whose launcher has ended is no longer in the tree, but the job still holds it.
TEST(AppProcessMembership, OrphanFoundThroughTheJob) {
  TestMachine m;
  const auto child = m.sim_app("Program Files/Acme/Real.exe", {{"steps", nlohmann::json::array()}});
  const auto launcher = m.sim_app("Program Files/Acme/Launcher.exe",
                                  {{"steps", {{{"spawn", quoted(child.path)}}, {{"exit", 0}}}}});
  auto root =
      platform::processes().spawn({.application = launcher.path, .new_process_group = true});
  ASSERT_TRUE(root);
  const uint32_t pid = (*root)->pid();
  const uint64_t start = platform::processes().process_start_time(pid);
  auto job = put_app_in_job(pid);
  ASSERT_TRUE(job);
  ASSERT_TRUE(eventually([&] {
    const auto code = (*root)->wait(0ms);
    return code && code->has_value();
  }));
  std::vector<uint32_t> members;
  ASSERT_TRUE(eventually([&] {
    members = job_process_ids(job.get());
    return members.size() == 1;
  }));
  const auto snapshot = platform::processes().list_processes();
  EXPECT_FALSE(app_owns_process(snapshot, members[0], {.root_pid = pid, .root_start_time = start}));
  EXPECT_TRUE(app_owns_process(snapshot, members[0],
                               {.root_pid = pid, .root_start_time = start, .job = job.get()}));
  (void)job->terminate(1);
}

}  // namespace
}  // namespace kestrovan::apps
