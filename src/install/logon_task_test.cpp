#include "install/logon_task.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "base/testing/recorded_log_test_support.h"
#include "install/testing/install_test_support.h"
#include "platform/services.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/testing/testing.h"
#include "platform/task_scheduler.h"

namespace kestrovan::install {
namespace {

using namespace std::chrono_literals;
using testing::kUserSid;
using testing::read_text;
using testing::ScratchFolder;
using testing::shell_quoted;
using testing::tool_present;
using testing::write_script;
using testing::write_text;

constexpr char kOtherSid[] = "S-1-5-21-9-9-9-1001";
const std::string kCurrentName = std::string("Kestrovan ") + kUserSid;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(LogonTaskNames, CurrentNameFirstThenTheOlderOnes) {
  platform::sim::TestMachine machine;
  EXPECT_EQ(logon_task_name(), kCurrentName);
  EXPECT_EQ(
      logon_task_candidate_names(kUserSid),
      (std::vector<std::string>{kCurrentName, "Kestrovan", "Corvalith Streamer", "KestrovanApp"}));
  EXPECT_EQ(logon_task_sddl(kUserSid),
            std::string("D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GRGX;;;") + kUserSid + ")");
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
}

TEST(LogonTaskNames, TheSidOfAProcessOrWhyNot) {
  platform::sim::TestMachine machine;
  EXPECT_EQ(current_user_sid_text(platform::processes().self()), kUserSid);
  auto processes = machine.read_json("processes.json");
  processes["overlays"] = {{{"pid", 0x40000201}, {"token", {{"user_sid", "nobody"}}}}};
  machine.write_json("processes.json", processes);
  struct Case {
    uint32_t pid;
    std::string error;
  };
  const Case cases[] = {
      {0x3ffffff0, "opening the process token: The parameter is incorrect. (0x00000057)"},
      {0x40000201,
       "converting the SID: \"nobody\": The security ID structure is invalid. "
       "(0x00000539)"},
  };
  for (const auto& c : cases) {
    try {
      (void)current_user_sid_text(c.pid);
      ADD_FAILURE() << "no error for " << c.pid;
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), c.error);
    }
  }
}

TEST(LogonTaskXml, IsTheDefinitionLineByLine) {
  const LogonCommand command{"C:\\Program Files\\A&B\\KestrovanAgent.exe",
                             {"run", "--server", "wss://hub/x y", "a\"b"}};
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Kestrovan: streams this PC's apps to a tablet. Removed by "
      "&quot;kestrovan-streamer uninstall-autostart&quot;.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>S-1-5-21-1-2-3-1001</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>S-1-5-21-1-2-3-1001</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <RestartOnFailure>\n"
      "      <Interval>PT1M</Interval>\n"
      "      <Count>999</Count>\n"
      "    </RestartOnFailure>\n"
      "    <Enabled>true</Enabled>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Program Files\\A&amp;B\\KestrovanAgent.exe</Command>\n"
      "      <Arguments>run --server &quot;wss://hub/x y&quot; a\\&quot;b</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  const std::string xml = logon_task_xml(sid, command);
  EXPECT_EQ(xml, expected);

  // A real XML reader finds it well-formed and reads every value back. The declaration says
  // UTF-16, as Task Scheduler takes it; the readers get the same document re-encoded.
  if (!tool_present("xmllint") || !tool_present("python3"))
    return;
  ScratchFolder scratch;
  const auto file = scratch.path() / "task.xml";
  write_text(file, xml);
  const auto utf16 = scratch.path() / "task16.xml";
  ASSERT_EQ(std::system(("iconv -f UTF-8 -t UTF-16 " + shell_quoted(file.string()) + " > " +
                         shell_quoted(utf16.string()))
                            .c_str()),
            0);
  EXPECT_EQ(std::system(("xmllint --noout " + shell_quoted(utf16.string())).c_str()), 0);
  const std::string script =
      "import sys, xml.etree.ElementTree as ET\n"
      "ns = {'t': 'http://schemas.microsoft.com/windows/2004/02/mit/task'}\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "for p in ['t:RegistrationInfo/t:Description', 't:Triggers/t:LogonTrigger/t:UserId',\n"
      "          't:Principals/t:Principal/t:UserId', 't:Principals/t:Principal/t:RunLevel',\n"
      "          't:Settings/t:RestartOnFailure/t:Count', 't:Actions/t:Exec/t:Command',\n"
      "          't:Actions/t:Exec/t:Arguments']:\n"
      "    print(root.find(p, ns).text)\n"
      "print(root.get('version'), root.find('t:Principals/t:Principal', ns).get('id'))\n";
  const auto py = scratch.path() / "read.py";
  write_text(py, script);
  EXPECT_EQ(run_output("/usr/bin/python3 " + shell_quoted(py.string()) + " " +
                       shell_quoted(utf16.string())),
            "Kestrovan: streams this PC's apps to a tablet. Removed by \"kestrovan-streamer "
            "uninstall-autostart\".\n"
            "S-1-5-21-1-2-3-1001\nS-1-5-21-1-2-3-1001\nHighestAvailable\n999\n"
            "C:\\Program Files\\A&B\\KestrovanAgent.exe\n"
            "run --server \"wss://hub/x y\" a\\\"b\n"
            "1.2 Author\n");
}

// Which tasks are this user's: the current name in any letter case always; the shared older
// names unless another user's SID runs them (an account name that cannot be looked up counts
// as this user's); any other name never.
TEST(LogonTasks, ListsOnlyThisUsersTasks) {
  platform::sim::TestMachine machine;
  struct Case {
    const char* what;
    nlohmann::json tasks;
    std::vector<std::string> expected;
    bool left_alone_logged = false;
  };
  const std::string upper = "KESTROVAN " + std::string(kUserSid);
  const Case cases[] = {
      {"none", nlohmann::json::object(), {}},
      {"another user's old shared task", {{"Kestrovan", {{"principal", kOtherSid}}}}, {}, true},
      {"an account name that is not known",
       {{"Kestrovan", {{"principal", "nobody-here"}}}},
       {"Kestrovan"}},
      {"this user's account name",
       {{"KestrovanApp", {{"principal", "KV-SIM-PC\\kv-user"}}}},
       {"KestrovanApp"}},
      {"another account name", {{"Corvalith Streamer", {{"principal", "SYSTEM"}}}}, {}, true},
      {"the current name in other letter case, whatever its principal",
       {{upper, {{"principal", kOtherSid}}}},
       {upper}},
      {"all candidates in order, other names left out",
       {{"KestrovanApp", nlohmann::json::object()},
        {"Other", nlohmann::json::object()},
        {"Kestrovan", nlohmann::json::object()},
        {kCurrentName, {{"highest", true}, {"xml", "<Task/>"}}}},
       {kCurrentName, "Kestrovan", "KestrovanApp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine.write_json("tasks/tasks.json", {{"tasks", c.tasks}});
    RecordedLog log;
    auto tasks = list_logon_tasks();
    ASSERT_TRUE(tasks.ok()) << tasks.error().joined();
    std::vector<std::string> names;
    for (const auto& t : *tasks)
      names.push_back(t.name);
    EXPECT_EQ(names, c.expected);
    EXPECT_EQ(logon_task_left(), !c.expected.empty());
    const auto alone = log.with_message("another user's logon task: left alone");
    EXPECT_EQ(!alone.empty(), c.left_alone_logged);
    if (!alone.empty() && c.tasks.contains("Kestrovan")) {
      EXPECT_EQ(alone[0].field("task"), "Kestrovan");
      EXPECT_EQ(alone[0].field("principal"), kOtherSid);
    }
  }
}

TEST(LogonTasks, TaskSchedulerErrorsNameTheStep) {
  platform::sim::TestMachine machine;
  machine.write_json("tasks/tasks.json", {{"tasks", {{kCurrentName, nlohmann::json::object()}}}});
  // A task another user registered is unreadable for this one: not this user's, logged.
  {
    machine.write_json("tasks/tasks.json", {{"tasks", {{"Kestrovan", {{"owner", kOtherSid}}}}}});
    RecordedLog log;
    auto tasks = list_logon_tasks();
    ASSERT_TRUE(tasks.ok());
    EXPECT_TRUE(tasks->empty());
    ASSERT_EQ(log.with_message("a logon task this user may not read: another user's").size(), 1u);
  }
  machine.fault({.point = "tasks.get", .error = static_cast<int32_t>(0x80041318)});
  auto tasks = list_logon_tasks();
  ASSERT_FALSE(tasks.ok());
  EXPECT_TRUE(tasks.error().joined().starts_with("reading the task \"" + kCurrentName + "\": "))
      << tasks.error().joined();
  RecordedLog log;
  EXPECT_FALSE(logon_task_left());
  const auto warned =
      log.with_message("could not tell whether a logon task is left: " + tasks.error().joined());
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_FALSE(logon_task_runs_program("C:\\x.exe"));
}

// Registered elevated with its access list, the task is what the program finds; a standard
// user may run it but not delete it.
TEST(LogonTasks, RegisteredElevatedTheUserRunsButCannotDeleteIt) {
  platform::sim::TestMachine machine;
  machine.set_default_identity(platform::Elevation::Full);
  const LogonCommand command{"C:\\Program Files\\A&B\\KestrovanAgent.exe", {"run"}};
  auto registered = register_logon_task(kCurrentName, logon_task_xml(kUserSid, command),
                                        logon_task_sddl(kUserSid));
  ASSERT_TRUE(registered.ok()) << registered.error().joined();
  const auto file = machine.read_json("tasks/tasks.json");
  ASSERT_TRUE(file["tasks"].contains(kCurrentName));
  EXPECT_EQ(file["tasks"][kCurrentName]["sddl"], logon_task_sddl(kUserSid));
  EXPECT_EQ(file["tasks"][kCurrentName]["principal"], kUserSid);
  EXPECT_TRUE(file["tasks"][kCurrentName]["highest"].get<bool>());

  EXPECT_TRUE(logon_task_runs_program("c:\\program files\\a&b\\KESTROVANAGENT.EXE"));
  EXPECT_FALSE(logon_task_runs_program("C:\\Program Files\\A&B\\Other.exe"));

  machine.set_default_identity(platform::Elevation::Limited);
  auto deleted = delete_user_logon_tasks();
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().joined(),
            "the logon task \"" + kCurrentName +
                "\" stays: it runs with the highest privileges, and removing it takes an "
                "administrator (Access is denied. (0x80070005))");
  // The older names only: nothing of this user's there.
  auto older = delete_older_logon_tasks();
  ASSERT_TRUE(older.ok()) << older.error().joined();
  EXPECT_FALSE(*older);

  machine.set_default_identity(platform::Elevation::Full);
  RecordedLog log;
  deleted = delete_user_logon_tasks();
  ASSERT_TRUE(deleted.ok()) << deleted.error().joined();
  EXPECT_TRUE(*deleted);
  ASSERT_EQ(log.with_message("removed the logon task").size(), 1u);
  EXPECT_FALSE(logon_task_left());
  // With no task left, deleting succeeds with false.
  deleted = delete_user_logon_tasks();
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
}

TEST(LogonTasks, DeletingLeavesAnotherUsersTaskAlone) {
  platform::sim::TestMachine machine;
  machine.write_json("tasks/tasks.json", {{"tasks", {{"Kestrovan", {{"principal", kOtherSid}}}}}});
  auto deleted = delete_user_logon_tasks();
  ASSERT_TRUE(deleted.ok()) << deleted.error().joined();
  EXPECT_FALSE(*deleted);
  EXPECT_TRUE(machine.read_json("tasks/tasks.json")["tasks"].contains("Kestrovan"));
}

// A refused access list fails the registration; no task is registered with the default list.
TEST(LogonTasks, ARefusedAccessListRegistersNoTask) {
  platform::sim::TestMachine machine;
  machine.set_default_identity(platform::Elevation::Full);
  machine.fault({.point = "tasks.register_sddl", .error = static_cast<int32_t>(0x80070005)});
  RecordedLog log;
  auto registered = register_logon_task(kCurrentName, logon_task_xml(kUserSid, {"C:\\k.exe", {}}),
                                        logon_task_sddl(kUserSid));
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().joined(),
            "could not create the scheduled task (--elevated takes an administrator): The "
            "simulated Task Scheduler call failed. (0x80070005)");
  EXPECT_EQ(log.with_message("the task's access list (" + logon_task_sddl(kUserSid) +
                             ") was refused: The simulated Task Scheduler call failed. "
                             "(0x80070005); the task is not registered without it")
                .size(),
            1u);
  EXPECT_FALSE(machine.read_json("tasks/tasks.json")["tasks"].contains(kCurrentName));
  // A standard user's registration of a highest-privilege task is refused the same way.
  machine.set_default_identity(platform::Elevation::Limited);
  registered = register_logon_task(kCurrentName, logon_task_xml(kUserSid, {"C:\\k.exe", {}}),
                                   logon_task_sddl(kUserSid));
  EXPECT_FALSE(registered.ok());
  EXPECT_FALSE(machine.read_json("tasks/tasks.json")["tasks"].contains(kCurrentName));
}

TEST(LogonTasks, StartRunsThisUsersTask) {
  platform::sim::TestMachine machine;
  auto started = start_logon_task();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().joined(), "no logon task of this user's (\"" + kCurrentName + "\")");
  machine.write_json("tasks/tasks.json", {{"tasks", {{"Kestrovan", {{"state", "disabled"}}}}}});
  started = start_logon_task();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(
      started.error().joined().starts_with("starting the logon task: The task is disabled."))
      << started.error().joined();
  machine.write_json("tasks/tasks.json", {{"tasks", {{"Kestrovan", {{"state", "running"}}}}}});
  EXPECT_TRUE(start_logon_task().ok());
}

// schtasks.exe run elevated: declined, the task stays and the error names it; run, it deletes
// the task (the stand-in edits the machine's task file as the real one would the store).
TEST(LogonTasks, ElevatedDeletionThroughSchtasks) {
  platform::sim::TestMachine machine;
  const nlohmann::json tasks = {{"tasks", {{"Kestrovan", nlohmann::json::object()}}}};
  machine.write_json("tasks/tasks.json", tasks);
  const auto args_file = machine.root() / "schtasks-args.txt";
  write_script(machine.root() / "drive_c" / "Windows" / "System32" / "schtasks.exe",
               "printf '%s\\n' \"$@\" >> " + shell_quoted(args_file.string()) +
                   "\n/usr/bin/python3 -c \"import json,os,sys; p=os.environ['KESTROVAN_SIM_ROOT']"
                   "+'/tasks/tasks.json'; d=json.load(open(p)); d['tasks'].pop(sys.argv[1],None); "
                   "json.dump(d,open(p,'w'))\" \"$3\"\nexit 0");
  machine.write_json("shell/uac.json", {{"answer", "decline"}});
  RecordedLog log;
  auto deleted = delete_elevated_logon_task();
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().joined(), "the logon task [\"Kestrovan\"] stays");
  const auto stays = log.lines();
  bool logged = false;
  for (const auto& l : stays)
    logged |= l.message.starts_with("the task stays: ") && l.field("task") == "Kestrovan";
  EXPECT_TRUE(logged);

  machine.write_json("shell/uac.json", {{"answer", "accept"}});
  log.clear();
  deleted = delete_elevated_logon_task();
  ASSERT_TRUE(deleted.ok()) << deleted.error().joined();
  EXPECT_EQ(read_text(args_file), "/delete\n/tn\nKestrovan\n/f\n");
  const auto ended = log.with_message("the elevated task removal ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("code"), "0");
}

// The same through the machine's own schtasks.exe: run elevated, it deletes the task that a
// standard user may not.
TEST(LogonTasks, ElevatedDeletionThroughTheSystemsSchtasks) {
  platform::sim::TestMachine machine;
  platform::sim::install_tool_personas(machine.root(), KESTROVAN_SIM_TOOL);
  machine.set_default_identity(platform::Elevation::Full);
  ASSERT_TRUE(register_logon_task(kCurrentName, logon_task_xml(kUserSid, {"C:\\k.exe", {}}),
                                  logon_task_sddl(kUserSid))
                  .ok());
  machine.set_default_identity(platform::Elevation::Limited);
  EXPECT_FALSE(delete_user_logon_tasks().ok());
  auto deleted = delete_elevated_logon_task();
  ASSERT_TRUE(deleted.ok()) << deleted.error().joined();
  EXPECT_FALSE(logon_task_left());
}

TEST(LogonTaskThread, ErrorsPassAndOtherExceptionsBecomeTheThreadsPanic) {
  try {
    hub::on_task_scheduler_thread([] { throw Error("reading").with_context("the step"); });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "the step: reading");
  }
  try {
    hub::on_task_scheduler_thread([] { throw std::runtime_error("boom"); });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "the Task Scheduler thread panicked");
  }
  // The start-up query turns failures into Refused with their text.
  platform::sim::TestMachine machine;
  machine.write_json("tasks/tasks.json", {{"tasks", {{kCurrentName, nlohmann::json::object()}}}});
  machine.fault({.point = "tasks.run", .error = 0x80041326u, .times = 1});
  EXPECT_EQ(hub::logon_task_check_text(query_logon_task_on_com_thread(20s)),
            "Refused(\"The simulated Task Scheduler call failed. (0x80041326)\")");
  machine.fault({.point = "tasks.get", .error = 0x80041318u, .times = 1});
  EXPECT_EQ(hub::logon_task_check_text(query_logon_task_on_com_thread(20s)),
            "Refused(\"reading the task \"" + kCurrentName +
                "\": The simulated Task Scheduler call failed. (0x80041318)\")");
}

// The start-up query on the platform clock, against a scripted scheduler: how many polls see
// the task running decides the outcome.
class ScriptedScheduler final : public platform::TaskScheduler {
 public:
  bool running_at_first = false;
  int running_polls = 0;  // after a start, this many reads see it running
  std::atomic<int> reads{0};
  std::atomic<int> runs{0};
  bool started = false;

  platform::Outcome<platform::ScheduledTask> get(std::string_view name) override {
    platform::ScheduledTask task;
    task.name = std::string(name);
    task.principal = kUserSid;
    task.highest = true;
    task.last_result = 0x2A;
    const int n = reads++;
    if (!started) {
      task.running = running_at_first;
    } else {
      task.running = n - start_read_ < running_polls;
    }
    if (std::string_view(name) != kCurrentName)
      return platform::sys_error(platform::win::kSchedNotFound, "not found");
    return task;
  }
  platform::Outcome<> run(std::string_view) override {
    ++runs;
    started = true;
    start_read_ = reads.load();
    return kestrovan::Ok{};
  }
  platform::Outcome<> register_task(std::string_view,
                                    std::string_view,
                                    const std::optional<std::string>&) override {
    return kestrovan::Ok{};
  }
  platform::Outcome<> remove(std::string_view) override { return kestrovan::Ok{}; }

 private:
  int start_read_ = 0;
};

TEST(LogonTaskQuery, OutcomesOnThePlatformClock) {
  struct Case {
    const char* what;
    bool running_at_first;
    int running_polls;
    std::chrono::seconds limit;
    std::string expected;
    std::chrono::milliseconds elapsed_min, elapsed_max;
    int runs;
  };
  const Case cases[] = {
      // Ends before the first poll: polled until more than 5 s have passed.
      {"ends at once", false, 0, 20s, "Ended(42)", 5500ms, 5500ms, 1},
      // Seen running twice, then gone: stops at the first poll that misses it.
      {"runs a second", false, 2, 20s, "Ended(42)", 1500ms, 1500ms, 1},
      {"stays up", false, 1000, 3s, "Started", 3000ms, 3000ms, 1},
      {"already running", true, 0, 20s, "WasRunning", 0ms, 0ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::sim::TestMachine machine({.manual_clock = true});
    auto owned = std::make_unique<ScriptedScheduler>();
    auto* scheduler = owned.get();
    scheduler->running_at_first = c.running_at_first;
    scheduler->running_polls = c.running_polls;
    platform::install_task_scheduler(std::move(owned));
    auto& clock = machine.clock();
    const auto began = clock.steady_now();
    std::atomic<bool> done{false};
    TaskStartOutcome outcome = task_start::Missing{};
    std::thread query([&] {
      outcome = query_logon_task_on_com_thread(c.limit);
      done = true;
    });
    while (!done) {
      if (clock.sleepers() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const int reads = scheduler->reads;
      clock.advance(500ms);
      while (!done && scheduler->reads == reads && clock.steady_now() - began < c.limit)
        std::this_thread::sleep_for(1ms);
      // At the limit the poll ends without a read: wait for the thread to end or sleep again.
      while (!done && clock.sleepers() != 0 && scheduler->reads == reads)
        std::this_thread::sleep_for(1ms);
    }
    query.join();
    EXPECT_EQ(hub::logon_task_check_text(outcome), c.expected);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - began);
    EXPECT_GE(elapsed, c.elapsed_min);
    EXPECT_LE(elapsed, c.elapsed_max);
    EXPECT_EQ(scheduler->runs, c.runs);
  }
}

}  // namespace
}  // namespace kestrovan::install
