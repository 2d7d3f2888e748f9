// The simulated service manager: services run as real processes, die into the stopped state,
// refuse what Windows refuses, and hear the machine's session changes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/jobs.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform::sim {
namespace {

using namespace std::chrono_literals;

ServiceStatus wait_for_state(std::string_view name, uint32_t state) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  auto status = service_manager().query(name);
  while (status && status->state != state && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    status = service_manager().query(name);
  }
  return status ? *status : ServiceStatus{};
}

TEST(SimServiceManagerTest, ServicesAreRealProcessesThatDieIntoStopped) {
  TestMachine m;
  const auto folder = m.drive_folder("Tools");
  std::filesystem::copy_file("/bin/sleep", folder / "sleep.exe");
  auto& manager = service_manager();
  EXPECT_EQ(manager.start("Sleeper").error().code, win::kServiceDoesNotExist);
  ServiceConfig config{
      .name = "Sleeper", .display_name = "A sleeper", .command_line = R"("C:\Tools\sleep.exe" 30)"};
  ASSERT_TRUE(manager.create_or_update(config, true));
  EXPECT_EQ(manager.create_or_update(config, true).error().code, 1073);
  EXPECT_EQ(manager.query("sleeper")->state, win::kServiceStopped);
  EXPECT_EQ(manager.control("Sleeper", win::kServiceControlStop).error().code,
            win::kServiceNotActive);

  ASSERT_TRUE(manager.start("Sleeper"));
  const auto started = *manager.query("Sleeper");
  EXPECT_EQ(started.state, win::kServiceStartPending);
  ASSERT_NE(started.pid, 0u);
  EXPECT_EQ(manager.start("Sleeper").error().code, win::kServiceAlreadyRunning);
  // Started as LocalSystem in session 0.
  const auto facts = tokens().facts(started.pid);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->local_system);
  EXPECT_EQ(facts->session, 0u);
  // It never said it accepts a stop.
  EXPECT_EQ(manager.control("Sleeper", win::kServiceControlStop).error().code,
            win::kServiceCannotAcceptControl);

  ASSERT_EQ(::kill(static_cast<pid_t>(started.pid), SIGKILL), 0);
  const auto died = wait_for_state("Sleeper", win::kServiceStopped);
  EXPECT_EQ(died.state, win::kServiceStopped);
  EXPECT_EQ(died.pid, 0u);
  EXPECT_EQ(died.exit_code, static_cast<uint32_t>(win::kProcessAborted));

  // An update keeps the display name; a removed service is gone.
  config.display_name = "Other";
  ASSERT_TRUE(manager.create_or_update(config, false));
  EXPECT_EQ(*manager.display_name("Sleeper"), "A sleeper");
  ASSERT_TRUE(manager.remove("Sleeper"));
  EXPECT_EQ(manager.remove("Sleeper").error().code, win::kServiceDoesNotExist);
  EXPECT_EQ(manager.create_or_update(config, false).error().code, win::kServiceDoesNotExist);
}

TEST(SimServiceManagerTest, OnlyAStartedServiceConnectsAndItHearsSessionChanges) {
  TestMachine m;
  auto& manager = service_manager();
  bool ran = false;
  EXPECT_EQ(manager.run_service("Mine", [&] { ran = true; }).error().code,
            win::kFailedServiceControllerConnect);
  EXPECT_FALSE(ran);

  // This process stands in for a running service that accepts stops and session changes.
  ASSERT_TRUE(manager.create_or_update({.name = "Mine", .command_line = "x"}, true));
  auto table = m.read_json("services.json");
  table["services"]["Mine"]["pid"] = processes().self();
  table["services"]["Mine"]["start"] = processes().process_start_time(processes().self());
  table["services"]["Mine"]["state"] = win::kServiceStartPending;
  m.write_json("services.json", table);
  std::atomic<int> stops{0};
  std::atomic<int> changes{0};
  std::atomic<uint32_t> last_event{0};
  auto handle = manager.register_control_handler("Mine", [&](uint32_t control, uint32_t event) {
    if (control == win::kServiceControlStop)
      ++stops;
    if (control == win::kServiceControlSessionChange) {
      ++changes;
      last_event = event;
    }
  });
  ASSERT_TRUE(handle);
  ASSERT_TRUE((*handle)->report(
      {.state = win::kServiceRunning,
       .controls_accepted = win::kServiceAcceptStop | win::kServiceAcceptSessionChange}));
  EXPECT_EQ(manager.query("Mine")->state, win::kServiceRunning);

  m.lock();
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(last_event.load(), win::kWtsSessionLock);
  m.unlock();
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(last_event.load(), win::kWtsSessionUnlock);
  ASSERT_TRUE(manager.control("Mine", win::kServiceControlStop));
  EXPECT_EQ(stops.load(), 1);

  // Stopped with its own codes: no more controls.
  ASSERT_TRUE(
      (*handle)->report({.state = win::kServiceStopped, .exit_code = 1066, .specific_code = 1}));
  const auto stopped = *manager.query("Mine");
  EXPECT_EQ(stopped.state, win::kServiceStopped);
  EXPECT_EQ(stopped.exit_code, 1066u);
  EXPECT_EQ(stopped.specific_code, 1u);
  EXPECT_EQ(manager.control("Mine", win::kServiceControlStop).error().code, win::kServiceNotActive);
  m.lock();
  EXPECT_EQ(changes.load(), 2);
}

// Suspended starts run nothing until resumed; a job's end gives its members the job's code.
TEST(SimProcessesTest, SuspendedStartsAndJobEndsAsRealProcesses) {
  TestMachine m;
  const auto marker = m.root() / "ran";
  SpawnRequest request;
  request.application = "/bin/sh";
  request.args = {"-c", "touch '" + marker.string() + "'; exec sleep 30"};
  request.suspended = true;
  request.new_process_group = true;
  auto child = processes().spawn(request);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(*(*child)->wait(0ms));

  auto job = jobs().create({.kill_on_close = true, .active_limit = 1});
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)->limits().active_limit, 1u);
  ASSERT_TRUE((*job)->assign((*child)->pid()));
  ASSERT_TRUE((*child)->resume());
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(marker));

  ASSERT_TRUE((*job)->terminate(0));
  const auto code = (*child)->wait(5000ms);
  ASSERT_TRUE(code && *code);
  EXPECT_EQ(**code, 0);

  // A suspended child whose handle goes without a resume runs nothing and ends.
  std::filesystem::remove(marker);
  auto held = processes().spawn(request);
  ASSERT_TRUE(held);
  held->reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A start on another desktop puts the process's threads there until they move.
TEST(SimSessionsTest, ThreadsStartOnTheDesktopTheStartNamed) {
  const auto desktop_of_a_new_thread = [] {
    std::string name;
    std::thread([&] { name = current_thread_desktop(); }).join();
    return name;
  };
  EXPECT_EQ(desktop_of_a_new_thread(), "Default");
  set_process_start_desktop(R"(winsta0\winlogon)");
  EXPECT_EQ(desktop_of_a_new_thread(), "Winlogon");
  set_process_start_desktop(R"(WinSta0\Default)");
  EXPECT_EQ(desktop_of_a_new_thread(), "Default");
}

}  // namespace
}  // namespace kestrovan::platform::sim
