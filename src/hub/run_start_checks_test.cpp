#include "hub/run_start_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "protocol/uuid.h"
#include "state/streamer_config.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool run_value_present(const std::string& name) {
  auto key = platform::registry().open(platform::RegHive::CurrentUser, kRunKey,
                                       platform::RegAccess::Read);
  return key && (*key)->value(name).ok();
}

TEST(LogonTaskCheckText, NamesTheVariantWithItsValue) {
  EXPECT_EQ(logon_task_check_text(logon_task::WasRunning{}), "WasRunning");
  EXPECT_EQ(logon_task_check_text(logon_task::Ended{0x41301}), "Ended(267009)");
  EXPECT_EQ(logon_task_check_text(logon_task::Missing{}), "Missing");
  EXPECT_EQ(logon_task_check_text(logon_task::Refused{"no"}), "Refused(\"no\")");
}

// A copy started from the profile on a PC whose pairing moved: it says who started it, takes the
// Run values away (the other values of the key stay), and, with the task's streamer not known to
// run, ends with the error that tells where the pairing went.
TEST(RunStartChecks, ACopyFromTheProfileRemovesTheRunValuesAndExplainsTheMove) {
  platform::sim::TestMachine machine;
  for (const char* name : {"Kestrovan", "KestrovanApp", "Other"})
    machine.set_registry_value(platform::RegHive::CurrentUser, kRunKey, name,
                               platform::reg_string("C:\\x.exe"));
  const auto folder = machine.root() / "ProgramData" / "Kestrovan";
  RecordedLog log;
  try {
    run_start_checks(folder, false, {"run", "--codec", "vp9"});
    FAIL() << "no error";
  } catch (const Error& e) {
    const std::string text = e.joined();
    // No logon task at all: the notice of a missing task, then the check as written.
    EXPECT_NE(text.find("The task that starts it at sign-in is missing;"), std::string::npos)
        << text;
    EXPECT_NE(text.find("again (Windows asks for administrator permission once). (Missing); "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("install-autostart --elevated moved its pairing to " + folder.string() +
                        ". So it was not started here"),
              std::string::npos)
        << text;
  }
  EXPECT_FALSE(run_value_present("Kestrovan"));
  EXPECT_FALSE(run_value_present("KestrovanApp"));
  EXPECT_TRUE(run_value_present("Other"));
  const auto started =
      log.with_message("started from the profile on a PC that runs from the logon task");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("args"), "run --codec vp9");
  // This test program, then at least the process that started it.
  EXPECT_NE(started[0].field("started_by").find(" <- "), std::string::npos)
      << started[0].field("started_by");
  EXPECT_EQ(log.with_message("a Kestrovan Run value was left beside the logon task: removed (only "
                             "the task starts the streamer at sign-in)")
                .size(),
            1u);

  // With the tray the copy only warns, and a second start finds no Run value to remove.
  log.clear();
  EXPECT_NO_THROW(run_start_checks(folder, true, {"run", "--tray"}));
  EXPECT_EQ(log.with_message("the logon task's streamer is not running").size(), 1u);
  EXPECT_TRUE(log.with_message("a Kestrovan Run value was left beside the logon task: removed "
                               "(only the task starts the streamer at sign-in)")
                  .empty());
}

std::string task_xml(const std::string& command, const std::string& arguments) {
  return "<Task><Actions Context=\"Author\"><Exec><Command>" + command + "</Command><Arguments>" +
         arguments + "</Arguments></Exec></Actions></Task>";
}

// The logon task's check: a running task is left as it is; one that is not running is started
// and watched; another user's task under an old shared name is not this user's.
TEST(LogonTaskCheck, TellsWhetherTheTasksStreamerRuns) {
  platform::sim::TestMachine machine;
  const std::string sid = platform::machine().user().sid;
  struct Case {
    const char* what;
    nlohmann::json tasks;
    std::chrono::seconds limit;
    std::string expected;
  };
  const Case cases[] = {
      {"no task", nlohmann::json::object(), 20s, "Missing"},
      {"another user's task under the old name",
       {{"Kestrovan", {{"principal", "S-1-5-21-9-9-9-1001"}, {"highest", true}}}}, 20s, "Missing"},
      {"running", {{"kestrovan " + sid, {{"state", "running"}, {"highest", true}}}}, 20s,
       "WasRunning"},
      {"a start that ends at once",
       {{"Kestrovan " + sid, {{"xml", task_xml("Z:\\bin\\sh", "-c &quot;exit 7&quot;")}}}}, 20s,
       "Ended(7)"},
      {"a start that stays up",
       {{"Kestrovan", {{"principal", sid}, {"xml", task_xml("Z:\\bin\\sleep", "5")}}}}, 1s,
       "Started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine.write_json("tasks/tasks.json", {{"tasks", c.tasks}});
    RecordedLog log;
    EXPECT_EQ(logon_task_check_text(query_logon_task_on_com_thread(c.limit)), c.expected);
    if (std::string(c.what).starts_with("another")) {
      EXPECT_EQ(log.with_message("another user's logon task: left alone").size(), 1u);
    }
  }
}

// With the task's streamer running the copy ends with success, saying so.
TEST(RunStartChecks, ACopyFromTheProfileEndsWhenTheTasksStreamerRuns) {
  platform::sim::TestMachine machine;
  machine.write_json("tasks/tasks.json",
                     {{"tasks",
                       {{"Kestrovan " + platform::machine().user().sid, {{"state", "running"}}}}}});
  RecordedLog log;
  EXPECT_NO_THROW(run_start_checks(machine.root() / "admins", false, {"run"}));
  bool ended = false;
  for (const auto& l : log.lines())
    ended |= l.message.ends_with("its streamer runs; this copy ends") &&
             l.field("start") == "WasRunning";
  EXPECT_TRUE(ended);
}

// With the tray the copy shows the notice: 600 s for a missing task, 60 s otherwise; a click on
// a missing task's notice sets the task up again for the moved pairing's server, and without a
// pairing there it only warns. Every case ends the checks with success.
TEST(RunStartChecks, WithTheTrayTheNoticeAndItsClick) {
  platform::sim::TestMachine machine;
  const auto folder = machine.root() / "admins";
  const std::string sid = platform::machine().user().sid;
  struct Case {
    const char* what;
    nlohmann::json tasks;
    bool pairing;
    bool clicked;
    std::chrono::seconds limit;
    std::optional<std::string> repaired;  // the server the task was set up again for
    const char* logged;
  };
  const Case cases[] = {
      {"missing, clicked", nlohmann::json::object(), true, true, 600s, "https://hub.example",
       "asked to set the logon task up again"},
      {"missing, clicked, no pairing", nlohmann::json::object(), false, true, 600s, std::nullopt,
       "no pairing to set the logon task up with: "},
      {"missing, not clicked", nlohmann::json::object(), true, false, 600s, std::nullopt, nullptr},
      {"ended, clicked",
       {{"Kestrovan " + sid, {{"xml", task_xml("Z:\\bin\\sh", "-c &quot;exit 7&quot;")}}}},
       true,
       true,
       60s,
       std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine.write_json("tasks/tasks.json", {{"tasks", c.tasks}});
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (c.pairing) {
      state::save_streamer_config(
          {"https://hub.example",
           protocol::Uuid::parse("0b5ad7c1-8e2f-4a6b-9c3d-00000000bb01").value(), "t", "desk"},
          folder / "streamer.json");
    }
    std::vector<std::chrono::seconds> shown;
    std::vector<std::string> repaired;
    LogonTaskNotice notice{.show =
                               [&](const LogonTaskCheck&, std::chrono::seconds limit) {
                                 shown.push_back(limit);
                                 return c.clicked;
                               },
                           .repair =
                               [&](std::string_view server) {
                                 repaired.emplace_back(server);
                                 return true;
                               }};
    RecordedLog log;
    EXPECT_NO_THROW(run_start_checks(folder, true, {"run", "--tray"}, notice));
    EXPECT_EQ(log.with_message("the logon task's streamer is not running").size(), 1u);
    EXPECT_EQ(shown, std::vector<std::chrono::seconds>{c.limit});
    EXPECT_EQ(repaired,
              c.repaired ? std::vector<std::string>{*c.repaired} : std::vector<std::string>{});
    if (c.logged) {
      bool found = false;
      for (const auto& line : log.lines())
        found |= line.message.starts_with(c.logged);
      EXPECT_TRUE(found);
    }
    if (c.repaired)
      EXPECT_EQ(log.with_message("asked to set the logon task up again")[0].field("back"), "true");
  }
}

}  // namespace
}  // namespace kestrovan::hub
