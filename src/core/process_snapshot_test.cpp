#include "core/process_snapshot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"

namespace kestrovan::core {
namespace {

TEST(ProcessWalks, AncestorsStopAtLoopsZeroAndTheLimit) {
  // 40's parent is 30, 30's is 20, 20's is 40 again (a reused id), 10 has parent 0.
  const std::vector<ParentPair> pairs = {{40, 30}, {30, 20}, {20, 40}, {10, 0}, {30, 25}};
  // A later pair of the same pid replaces the earlier one: 30's parent is 25, which is unknown.
  EXPECT_EQ(process_ancestor_ids(40, pairs, 8), (std::vector<uint32_t>{30, 25}));
  EXPECT_EQ(process_ancestor_ids(20, {{20, 40}, {40, 30}, {30, 20}}, 8),
            (std::vector<uint32_t>{40, 30}));
  EXPECT_EQ(process_ancestor_ids(20, {{20, 40}, {40, 30}, {30, 20}}, 1),
            (std::vector<uint32_t>{40}));
  EXPECT_TRUE(process_ancestor_ids(10, pairs, 8).empty());
  EXPECT_TRUE(process_ancestor_ids(40, pairs, 0).empty());
  EXPECT_TRUE(process_ancestor_ids(40, {}, 8).empty());
}

TEST(ProcessWalks, TreesVisitEachPidOnceAndSkipSelfParents) {
  EXPECT_EQ(process_tree_ids(0, {{0, 0}, {4, 0}, {8, 4}}), (std::unordered_set<uint32_t>{0, 4, 8}));
  // A cycle of parent links ends.
  EXPECT_EQ(process_tree_ids(1, {{2, 1}, {3, 2}, {1, 3}, {9, 7}}),
            (std::unordered_set<uint32_t>{1, 2, 3}));
  EXPECT_EQ(process_tree_ids(5, {}), (std::unordered_set<uint32_t>{5}));
}

TEST(ProcessWalks, StartedByFollowsParentsUntilAReusedId) {
  const std::vector<ProcessEntry> list = {{"explorer.exe", 100, 2, 1}, {"init", 50, 1, 0},
                                          {"cmd.exe", 200, 3, 2},      {"me.exe", 300, 4, 3},
                                          {"late.exe", 500, 6, 0},     {"orphan.exe", 400, 5, 6}};
  EXPECT_EQ(started_by_chain(4, list), "cmd.exe (3) <- explorer.exe (2) <- init (1)");
  EXPECT_EQ(started_by_chain(4, list, 1), "cmd.exe (3)");
  EXPECT_EQ(started_by_chain(5, list), "");  // its parent id now belongs to a younger process
  EXPECT_EQ(started_by_chain(99, list), "unknown");
}

TEST(ProcessHelpers, System32PathAndLockedDesktops) {
  const char* before = std::getenv("SystemRoot");
  const std::string kept = before ? before : "";
  ::setenv("SystemRoot", "", 1);
  EXPECT_EQ(system32_path("conhost.exe").string(), "C:\\Windows\\System32\\conhost.exe");
  ::setenv("SystemRoot", "D:\\Win", 1);
  EXPECT_EQ(system32_path("conhost.exe").string(), "D:\\Win\\System32\\conhost.exe");
  if (before)
    ::setenv("SystemRoot", kept.c_str(), 1);
  else
    ::unsetenv("SystemRoot");

  const std::pair<const char*, bool> desktops[] = {{"Default", false},      {"DEFAULT", false},
                                                   {"Screen-saver", false}, {"Winlogon", true},
                                                   {"default2", true},      {"", true}};
  for (const auto& [name, locked] : desktops)
    EXPECT_EQ(desktop_counts_as_locked(name), locked) << name;
}

TEST(ProcessSnapshots, RealProcessesWithStartTimesAndParents) {
  platform::sim::TestMachine machine;
  EXPECT_EQ(process_start_time(0), 0u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const auto self = static_cast<uint32_t>(getpid());
  const auto list = list_processes();
  const auto me =
      std::find_if(list.begin(), list.end(), [&](const ProcessEntry& p) { return p.pid == self; });
  ASSERT_NE(me, list.end());
  EXPECT_EQ(me->parent, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(me->name, "kestrovan_core_tests");
  EXPECT_EQ(process_exe_name(self), "kestrovan_core_tests");
  // A Windows path: the build folder is outside the machine's drive C:, so on Z:.
  EXPECT_TRUE(process_image_path(self)->starts_with("Z:\\")) << *process_image_path(self);
  EXPECT_TRUE(process_image_path(self)->ends_with("\\kestrovan_core_tests"));
  // Started within the last hour, by the system clock.
  const uint64_t now = filetime_now();
  EXPECT_LE(me->start_time, now + 10'000'000);
  EXPECT_GT(me->start_time, now - 3600ULL * 10'000'000);
  EXPECT_EQ(process_start_time(self), me->start_time);

  const auto children = child_processes(self);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].pid, static_cast<uint32_t>(child));
  EXPECT_GE(children[0].start_time, me->start_time);
  EXPECT_EQ(parent_process_id(static_cast<uint32_t>(child)), self);
  EXPECT_TRUE(process_tree(self).contains(static_cast<uint32_t>(child)));
  EXPECT_EQ(started_by_chain(static_cast<uint32_t>(child), list_processes(), 1),
            fmt::format("kestrovan_core_tests ({})", self));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(process_start_time(static_cast<uint32_t>(child)), 0u);
  EXPECT_EQ(process_exe_name(static_cast<uint32_t>(child)), std::nullopt);
}

TEST(WindowHelpers, ProcessElevation) {
  platform::sim::TestMachine m;
  const auto self = static_cast<uint32_t>(::getpid());
  EXPECT_EQ(process_elevation(0), ProcessElevation::Unknown);
  EXPECT_EQ(process_elevation(self), ProcessElevation::NotElevated);
  EXPECT_EQ(process_elevation(0x3ffffff0), ProcessElevation::Unknown);  // no such process
  m.set_default_identity(platform::Elevation::Full);
  EXPECT_EQ(process_elevation(self), ProcessElevation::Elevated);
}

}  // namespace
}  // namespace kestrovan::core
