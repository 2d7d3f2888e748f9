// The footprint over hand-made snapshots: which processes are the session's, which windows are
// closed or hidden again, what is left, and the texts that explain it.
#include "apps/footprint.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"

namespace kestrovan::apps {
namespace {

constexpr uint64_t kLaunchTime = 1000;

SnapshotProcess proc(uint32_t pid, uint32_t parent, uint64_t start, std::string path) {
  const auto cut = path.find_last_of('\\');
  return {pid, parent, start, path.substr(cut + 1), path};
}

Launch launch_of(uint32_t pid, uint64_t start, std::string path) {
  Launch l;
  l.name = "Acme";
  l.exe = path.substr(path.find_last_of('\\') + 1);
  l.root = {pid, start};
  l.matcher.emplace(path, std::nullopt, start);
  return l;
}

// The PC: the shell and a tray program that ran before; Acme started by the session (pid 20) with
// a helper (21); a second Acme the user opened from the shell (30); a reused id (40) whose
// earlier incarnation ran before.
struct Pc {
  SessionAppRecord record;
  FootprintSnapshot now;

  Pc() {
    record.main_launch = launch_of(20, kLaunchTime, "C:\\Program Files\\Acme\\Acme.exe");
    record.exe_names = {"acme.exe"};
    record.start_processes = {{4, 10}, {5, 11}, {40, 12}};
    record.start_windows = {{0x100, {5, false}}, {0x101, {5, true}}, {0x102, {4, true}}};
    now.processes = {
        proc(4, 0, 10, "C:\\Windows\\explorer.exe"),
        proc(5, 4, 11, "C:\\Program Files\\Tray\\Tray.exe"),
        proc(20, 4, kLaunchTime, "C:\\Program Files\\Acme\\Acme.exe"),
        proc(21, 20, kLaunchTime + 5, "C:\\Program Files\\Acme\\Helper.exe"),
        proc(30, 4, kLaunchTime + 50, "C:\\Program Files\\Acme\\Acme.exe"),
        proc(40, 20, kLaunchTime + 60, "C:\\Windows\\notepad.exe"),
    };
    now.windows = {{0x200, 20, true}, {0x201, 21, true}, {0x202, 21, false}, {0x300, 30, true},
                   {0x100, 5, true},  {0x101, 5, true},  {0x102, 4, true},   {0x400, 40, true}};
  }
};

TEST(Footprint, TheSessionsProcessesAndWindowsAndWhatIsLeft) {
  Pc pc;
  pc.now.job_pids = {20, 21};
  RecordedLog log;
  const auto fp = session_footprint(pc.record, true, pc.now);
  // The launch's tree, the reused id 40 (another start time than the one that ran before) among
  // it; the user's own copy of Acme is left.
  EXPECT_EQ(
      fp.processes_to_end,
      (std::vector<ProcKey>{{20, kLaunchTime}, {21, kLaunchTime + 5}, {40, kLaunchTime + 60}}));
  EXPECT_FALSE(fp.end_job);  // the launch has no job (a real one: the session-end tests)
  EXPECT_EQ(fp.windows_to_close, (std::vector<WindowId>{0x200, 0x201, 0x400}));
  EXPECT_EQ(fp.windows_to_hide, std::vector<WindowId>{0x100});
  EXPECT_EQ(fp.processes_left, std::vector<uint32_t>{5});
  EXPECT_EQ(fp.watch_processes, (std::vector<ProcKey>{{5, 11}}));
  EXPECT_EQ(footprint_summary(fp),
            "closing 3 window(s), ending 3 process(es) the session started, hiding 1 window(s) "
            "that were hidden before, leaving 1 process(es) that were running before");
  const auto left = log.with_message(
      "not the session's: a program of the app's name or folder that nothing the session started "
      "began (opened at the PC, perhaps); left running");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].field("pid"), "30");

  // What a start that did not open hides again, found without a word in the log.
  log.clear();
  EXPECT_EQ(footprint_windows(pc.record, pc.now),
            (std::vector<WindowId>{0x200, 0x201, 0x400, 0x100}));
  EXPECT_TRUE(log.lines().empty());

  // Without ending processes only the windows hidden before are hidden again.
  const auto kept = session_footprint(pc.record, false, pc.now);
  EXPECT_TRUE(kept.processes_to_end.empty());
  EXPECT_FALSE(kept.end_job);
  EXPECT_TRUE(kept.windows_to_close.empty());
  EXPECT_EQ(kept.windows_to_hide, std::vector<WindowId>{0x100});
}

TEST(Footprint, StartAndEndSnapshotsDecideWhatIsTheSessions) {
  Pc pc;
  RecordedLog log;
  // The helper ran before with that start time: never ended, even in the launch's tree.
  pc.record.start_processes.insert({21, kLaunchTime + 5});
  // The reused id started after the session ended.
  pc.record.end_processes =
      std::set<ProcKey>{{20, kLaunchTime}, {21, kLaunchTime + 5}, {30, kLaunchTime + 50}};
  auto fp = session_footprint(pc.record, true, pc.now);
  EXPECT_EQ(fp.processes_to_end, (std::vector<ProcKey>{{20, kLaunchTime}}));
  EXPECT_FALSE(fp.end_job);  // the launch has no job
  EXPECT_EQ(log.count("not the session's: it ran before the session", log::Level::Debug), 1u);
  EXPECT_EQ(log.count("not the session's: it started after the session ended", log::Level::Debug),
            1u);

  // No start snapshot: nothing counts as running before. A recorded process whose id now names
  // another incarnation is not planned.
  Pc bare;
  bare.record.start_processes.clear();
  bare.record.main_launch.reset();
  bare.record.exe_names.clear();
  bare.record.processes = {{21, kLaunchTime + 4}};
  fp = session_footprint(bare.record, true, bare.now);
  EXPECT_TRUE(fp.processes_to_end.empty());
  bare.record.processes = {{21, 0}};  // an unknown creation time matches any
  fp = session_footprint(bare.record, true, bare.now);
  EXPECT_EQ(fp.processes_to_end, (std::vector<ProcKey>{{21, kLaunchTime + 5}}));
}

TEST(Footprint, InstallationFolderAndProgramNameCandidatesMustDescendFromTheSession) {
  RecordedLog log;
  SessionAppRecord record;
  // A launcher that ended after handing over; its job holds the updater.
  record.main_launch = launch_of(20, kLaunchTime, "C:\\Program Files\\Acme\\Launch.exe");
  record.exe_names = {"Real.exe"};
  record.start_processes = {{4, 10}};
  FootprintSnapshot now;
  now.processes = {
      proc(4, 0, 10, "C:\\Windows\\explorer.exe"),
      // The launcher's child, its parent gone: found by name, descends from the launch's root.
      proc(22, 20, kLaunchTime + 10, "C:\\Program Files\\Acme\\Real.exe"),
      // In the folder and in the job, started by a service.
      proc(23, 600, kLaunchTime + 20, "C:\\Program Files\\Acme\\Update.exe"),
      // In the folder, from the shell: the user's.
      proc(24, 4, kLaunchTime + 30, "C:\\Program Files\\Acme\\Tool.exe"),
      // In the folder but started before the launch.
      proc(25, 4, kLaunchTime - 1, "C:\\Program Files\\Acme\\Old.exe"),
  };
  now.job_pids = {23};
  const auto fp = session_footprint(record, true, now);
  EXPECT_EQ(fp.processes_to_end,
            (std::vector<ProcKey>{{22, kLaunchTime + 10}, {23, kLaunchTime + 20}}));
  const auto folder = log.with_message(
      "the session's: it began after the launch, in the app's installation folder");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].field("pid"), "23");
}

TEST(Footprint, TheStreamedWindowOfAProgramThatRanBefore) {
  SessionAppRecord record;
  record.start_processes = {{5, 11}};
  record.start_windows = {{0x101, {5, true}}};
  record.processes = {{99, 0}};  // something the session noted, gone now
  FootprintSnapshot now;
  now.processes = {proc(5, 0, 11, "C:\\Program Files\\Tray\\Tray.exe")};
  RecordedLog log;

  // It had another window showing: that window alone is closed.
  now.windows = {{0x500, 5, true}, {0x101, 5, true}};
  auto fp = session_footprint(record, true, now, 0x500);
  EXPECT_EQ(fp.windows_to_close, std::vector<WindowId>{0x500});
  EXPECT_TRUE(fp.windows_to_hide.empty());
  EXPECT_EQ(fp.processes_left, std::vector<uint32_t>{5});
  EXPECT_EQ(log.with_message("the session's window, opened by a program that ran before: that "
                             "window is closed; the program and its other windows are left")
                .size(),
            1u);

  // No other window showing: it is hidden and the program left running.
  now.windows = {{0x500, 5, true}, {0x101, 5, false}};
  fp = session_footprint(record, true, now, 0x500);
  EXPECT_TRUE(fp.windows_to_close.empty());
  EXPECT_EQ(fp.windows_to_hide, std::vector<WindowId>{0x500});
  EXPECT_EQ(log.with_message("the session's window, in a program that ran before with no window "
                             "showing: hidden; the program is left running")
                .size(),
            1u);

  // A window the viewer picked, open before: left under `launched`, asked to close under `always`.
  now.windows = {{0x101, 5, true}};
  EXPECT_TRUE(session_footprint(record, true, now, 0x101).empty());
  fp = session_footprint(record, true, now, 0x101, true);
  EXPECT_EQ(fp.windows_to_close, std::vector<WindowId>{0x101});
  EXPECT_TRUE(fp.processes_to_end.empty());

  // A session that changed nothing.
  now.windows = {{0x101, 5, true}};
  EXPECT_TRUE(session_footprint(SessionAppRecord{}, true, now).empty());
}

TEST(Footprint, ClassifyingVisibleWindows) {
  SessionAppRecord record;
  record.start_processes = {{5, 11}, {6, 0}};
  record.start_windows = {{0x1, {5, true}},  {0x2, {5, false}}, {0x3, {7, false}},
                          {0x4, {8, false}}, {0x5, {6, false}}, {0x6, {9, false}}};
  const std::vector<SnapshotProcess> now = {
      proc(5, 0, 11, "C:\\a\\A.exe"), proc(6, 0, 44, "C:\\a\\B.exe"),
      proc(9, 0, 50, "C:\\a\\C.exe"), proc(10, 0, 50, "C:\\a\\D.exe")};
  const struct {
    TopLevelWindow window;
    std::optional<std::string> text;
  } cases[] = {
      {{0x9, 5, true}, "new since the session began"},
      {{0x1, 5, true}, std::nullopt},
      {{0x3, 10, true}, "hidden before, but another process's then"},
      {{0x4, 8, true}, "hidden before, its process not listed now"},
      {{0x2, 5, true}, "hidden before, by a process that ran then (should have been hidden)"},
      {{0x5, 6, true}, "hidden before, by a process that ran then (should have been hidden)"},
      {{0x6, 9, true}, "hidden before, its process started since"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_hidden_window(record, c.window, now), c.text) << c.window.window;
}

TEST(Footprint, TheLauncherWalk) {
  const std::vector<SnapshotProcess> list = {
      proc(1, 0, 1, "C:\\Windows\\System32\\services.exe"),
      proc(2, 1, 5, "C:\\Program Files\\Steam\\steam.exe"),
      proc(3, 2, 6, "C:\\Program Files\\Steam\\bin\\helper.exe"),
      proc(4, 3, 7, "C:\\Games\\Launcher\\launcher.exe"),
      proc(5, 4, 8, "C:\\Games\\Launcher\\stage.exe"),
      proc(6, 5, 9, "C:\\Games\\Real\\real.exe"),
      proc(7, 6, 10, "C:\\Games\\Real\\game.exe"),
      proc(8, 9, 4, "C:\\Games\\Old\\old.exe"),  // its parent is younger: a reused id
      proc(9, 0, 20, "C:\\Games\\New\\new.exe"),
      proc(11, 12, 30, "C:\\Games\\Loop\\a.exe"),
      proc(12, 11, 29, "C:\\Games\\Loop\\b.exe"),
      proc(13, 14, 40, "C:\\Games\\X\\x.exe"),
      proc(14, 0, 0, "C:\\Games\\Y\\y.exe"),  // no start time
  };
  const auto path = [&](uint32_t pid) -> std::optional<std::string> {
    for (const auto& p : list) {
      if (p.pid == pid && pid != 99)
        return p.image_path;
    }
    return std::nullopt;
  };
  // At most four, nearest first.
  EXPECT_EQ(process_ancestor_exes(7, list, 0, path),
            (std::vector<ProcKey>{{6, 9}, {5, 8}, {4, 7}, {3, 6}}));
  // Stopped by the streamer itself, and by a shared system folder.
  EXPECT_EQ(process_ancestor_exes(4, list, 2, path), (std::vector<ProcKey>{{3, 6}}));
  EXPECT_EQ(process_ancestor_exes(2, list, 0, path), std::vector<ProcKey>{});
  // A younger parent, a loop of parent links, an unknown start time.
  EXPECT_EQ(process_ancestor_exes(8, list, 0, path), std::vector<ProcKey>{});
  EXPECT_EQ(process_ancestor_exes(11, list, 0, path), (std::vector<ProcKey>{{12, 29}}));
  EXPECT_EQ(process_ancestor_exes(13, list, 0, path), std::vector<ProcKey>{});
}

}  // namespace
}  // namespace kestrovan::apps
