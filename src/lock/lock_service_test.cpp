// The lock service, its helper and their control as real processes of the built program on the
// simulated machine: the installed program is a hard link of kestrovan-streamer, the simulated
// service manager starts it as the service, which starts it again as the helper. This test
// program plays the agent (its overlay: the installed image, an elevated token, the console
// session) on the client pipe.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "lock/lock_checks.h"
#include "lock/lock_pipes.h"
#include "lock/lock_protocol.h"
#include "lock/lock_refusal.h"
#include "lock/lock_service.h"
#include "lock/lock_service_control.h"
#include "lock/testing/installed_agent_fixture.h"
#include "lock/testing/lock_pipe_peers.h"
#include "lock/testing/lock_screen_machine.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::win::kServiceRunning;
using platform::win::kServiceStopped;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(LockServiceStatus, ReportsControlsAndCommandLines) {
  using namespace platform::win;
  struct Case {
    uint32_t state, accepted, wait_hint;
  } cases[] = {{kServiceRunning, 0x85, 0}, {kServiceStopPending, 0, 2000}, {kServiceStopped, 0, 0}};
  for (const auto& c : cases) {
    const auto report = lock_service_report(c.state);
    EXPECT_EQ(report.service_type, 0x10u);
    EXPECT_EQ(report.controls_accepted, c.accepted) << c.state;
    EXPECT_EQ(report.wait_hint_ms, c.wait_hint) << c.state;
    EXPECT_EQ(report.exit_code + report.specific_code + report.check_point, 0u);
  }

  LockServiceSignals signals;
  lock_service_control_handler(kServiceControlInterrogate, 0, signals);
  lock_service_control_handler(kServiceControlSessionChange, kWtsSessionLock, signals);
  lock_service_control_handler(kServiceControlSessionChange, 3, signals);  // any event
  EXPECT_EQ(signals.session_epoch.load(), 2u);
  EXPECT_FALSE(signals.service_stopping.load());
  lock_service_control_handler(kServiceControlShutdown, 0, signals);
  EXPECT_TRUE(signals.service_stopping.load());

  EXPECT_EQ(lock_helper_command_line(R"(C:\P\K.exe)", R"(\\.\pipe\Kestrovan.Lock.Helper.x)", 1, 42),
            R"("C:\P\K.exe" lock-helper --pipe \\.\pipe\Kestrovan.Lock.Helper.x --session 1 )"
            R"(--broker-pid 42)");
  EXPECT_EQ(lock_service_config(R"(C:\P\K.exe)").command_line, R"("C:\P\K.exe" lock-service)");
}

class LockServiceTest : public testing::InstalledAgentTest {
 protected:
  LockServiceTest() { machine_.lock(false); }

  std::string service_log() const { return read_text(folder_ / "lock-service.log"); }
  // Waits until the service's log holds `what` `times` times.
  bool log_shows(std::string_view what, size_t times = 1, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count_of(service_log(), what) >= times)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The helper's process ids that still run.
  std::vector<uint32_t> helpers() {
    std::vector<uint32_t> out;
    for (const auto& p : platform::processes().list_processes()) {
      const auto line = read_text("/proc/" + std::to_string(p.pid) + "/cmdline");
      if (line.find("lock-helper") != std::string::npos && line.find(folder_.string()) == 0)
        out.push_back(p.pid);
    }
    return out;
  }

  LockPipe connect() {
    auto pipe = open_lock_pipe(kClientPipeName, 2000ms);
    EXPECT_TRUE(pipe) << pipe.error().joined();
    return pipe ? std::move(*pipe) : nullptr;
  }
  void say_hello(platform::PipeConn& pipe) {
    const auto hello = lock_hello();
    ASSERT_TRUE(write_lock_pipe(pipe, hello));
  }
  // Reads one whole frame from the frame pipe; its header.
  LockResult<LockFrameInfo> read_frame(int frame_pipe) {
    std::array<uint8_t, kLockFrameHeaderBytes> header{};
    for (size_t got = 0; got < header.size();) {
      auto n = platform::pipes().read_handle(frame_pipe, std::span(header).subspan(got));
      if (!n || *n == 0)
        return lock_fail("frame pipe ended");
      got += *n;
    }
    auto info = parse_lock_frame_header(header);
    if (!info)
      return info;
    std::vector<uint8_t> pixels(info->byte_length);
    for (size_t got = 0; got < pixels.size();) {
      auto n = platform::pipes().read_handle(frame_pipe, std::span(pixels).subspan(got));
      if (!n || *n == 0)
        return lock_fail("frame pipe ended");
      got += *n;
    }
    return info;
  }
  bool frame_pipe_ends(int frame_pipe) {
    for (;;) {
      auto info = read_frame(frame_pipe);
      if (!info)
        return true;
    }
  }
};

TEST_F(LockServiceTest, StartedFromAShellOrByHandTheModesRefuse) {
  using lock::testing::run_command;
  const std::string program = (folder_ / "KestrovanAgent.exe").string();
  const auto service = run_command("'" + program + "' lock-service 2>&1");
  EXPECT_EQ(service.first, 1);
  EXPECT_NE(service.second.find("os error 1063"), std::string::npos) << service.second;

  const auto helper = run_command("'" + program +
                                  "' lock-helper --pipe x --session 1 "
                                  "--broker-pid 1 2>&1");
  EXPECT_EQ(helper.first, 1);
  EXPECT_NE(helper.second.find("helper requires LocalSystem"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "lock-helper.log"));

  // The installed copy under LocalSystem with a 128-byte pipe name: refused in its own log.
  const std::string long_pipe = std::string(kHelperPipePrefix) + std::string(128 - 31, 'a');
  const auto system =
      run_command("KESTROVAN_SIM_IDENTITY='{\"local_system\":true,\"session\":1}' '" + program +
                  "' lock-helper --pipe '" + long_pipe + "' --session 1 --broker-pid 1 2>&1");
  EXPECT_EQ(system.first, 1);
  const std::string log = read_text(folder_ / "lock-helper.log");
  EXPECT_NE(log.find("lock helper diagnostic logging initialized"), std::string::npos) << log;
  EXPECT_NE(log.find("lock request refused"), std::string::npos) << log;
  EXPECT_NE(log.find("helper_identity"), std::string::npos) << log;
}

TEST_F(LockServiceTest, TheHelperChecksWhoStartedItForWhichSession) {
  using lock::testing::run_command;
  const std::string program = (folder_ / "KestrovanAgent.exe").string();
  const std::string pipe = std::string(kHelperPipePrefix) + "0123";
  const auto helper_says = [&](uint32_t session, uint32_t broker) {
    return run_command("KESTROVAN_SIM_IDENTITY='{\"local_system\":true,\"session\":1}' '" +
                       program + "' lock-helper --pipe '" + pipe + "' --session " +
                       std::to_string(session) + " --broker-pid " + std::to_string(broker) +
                       " 2>&1");
  };
  ASSERT_TRUE(install_lock_service());
  ASSERT_TRUE(stop_lock_service(false));
  const auto stopped = helper_says(1, 1);
  EXPECT_EQ(stopped.first, 1);
  EXPECT_NE(stopped.second.find("lock service is not running"), std::string::npos)
      << stopped.second;
  EXPECT_NE(helper_says(2, 1).second.find("helper session mismatch"), std::string::npos);
  ASSERT_TRUE(install_lock_service());
  const uint32_t service = value_or(query_lock_service_pid(), 0u);
  EXPECT_NE(helper_says(1, service + 1).second.find("helper broker mismatch"), std::string::npos);
  // With the right service, the next step is the helper pipe, which no one serves.
  const auto unserved = helper_says(1, service);
  EXPECT_EQ(unserved.first, 1);
  EXPECT_EQ(unserved.second.find("mismatch"), std::string::npos) << unserved.second;
  const std::string log = read_text(folder_ / "lock-helper.log");
  EXPECT_EQ(count_of(log, "stage=helper_identity"), 3u) << log;
  EXPECT_EQ(count_of(log, "stage=broker_connect"), 1u) << log;
}

TEST_F(LockServiceTest, AServiceNotRunFromTheInstalledProgramStopsWithItsError) {
  const auto other = machine_.drive_folder("Other");
  fs::copy_file(folder_ / "KestrovanAgent.exe", other / "KestrovanAgent.exe");
  auto& manager = platform::service_manager();
  ASSERT_TRUE(manager.create_or_update(
      {.name = "KestrovanLock", .command_line = R"("C:\Other\KestrovanAgent.exe" lock-service)"},
      true));
  ASSERT_TRUE(manager.start(kLockServiceName));
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto status = manager.query(kLockServiceName);
  while (status && status->state != kServiceStopped && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    status = manager.query(kLockServiceName);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, kServiceStopped);
  EXPECT_EQ(status->exit_code, 1066u);
  EXPECT_EQ(status->specific_code, 1u);
  // Refused before its log existed.
  EXPECT_FALSE(fs::exists(folder_ / "lock-service.log"));
}

TEST_F(LockServiceTest, InstallRegistersStartsAndKeepsAChangedDisplayName) {
  ASSERT_TRUE(stop_lock_service(true));  // nothing installed: nothing to do
  auto installed = install_lock_service();
  ASSERT_TRUE(installed) << installed.error().joined();
  auto& manager = platform::service_manager();
  EXPECT_EQ(*manager.display_name(kLockServiceName), kLockServiceDisplayName);
  auto table = machine_.read_json("services.json");
  EXPECT_EQ(table["services"]["KestrovanLock"]["command_line"],
            "\"" + *installed_agent_path() + "\" lock-service");
  EXPECT_EQ(table["services"]["KestrovanLock"]["account"], "LocalSystem");
  const auto running = manager.query(kLockServiceName);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, kServiceRunning);
  EXPECT_NE(running->pid, 0u);
  EXPECT_EQ(value_or(query_lock_service_pid(), 0u), running->pid);

  // A second install while it runs: the changed display name stays, the start counts as done.
  table["services"]["KestrovanLock"]["display_name"] = "Renamed";
  machine_.write_json("services.json", table);
  ASSERT_TRUE(install_lock_service());
  EXPECT_EQ(*manager.display_name(kLockServiceName), "Renamed");
  EXPECT_EQ(manager.query(kLockServiceName)->pid, running->pid);

  // Stopped and deleted; restoring what was not running does nothing.
  ASSERT_TRUE(stop_lock_service(true));
  EXPECT_EQ(manager.query(kLockServiceName).error().code, platform::win::kServiceDoesNotExist);
  restore_lock_service(false);
  EXPECT_FALSE(manager.query(kLockServiceName));
  restore_lock_service(true);
  EXPECT_EQ(manager.query(kLockServiceName)->state, kServiceRunning);
}

TEST_F(LockServiceTest, AFailedRestoreIsOnlyLogged) {
  RecordedLog log;
  fs::remove(folder_ / "KestrovanAgent.exe");
  restore_lock_service(true);
  const auto lines = log.with_message("could not restore the lock service: " +
                                      install_lock_service().error().joined());
  ASSERT_EQ(lines.size(), 1u) << log.lines().size();
  EXPECT_EQ(lines.front().level, log::Level::Error);
  EXPECT_EQ(lines.front().target, kLockBrokerTarget);
  EXPECT_TRUE(install_lock_service().error().joined().starts_with(kInstalledAgentUnavailable));
  EXPECT_FALSE(platform::service_manager().query(kLockServiceName));
}

TEST_F(LockServiceTest, AServiceThatStopsAtOnceFailsTheInstallEarly) {
  // Another process holds the client pipe's name: the service cannot start.
  auto squatter = create_lock_pipe(kClientPipeName, false);
  ASSERT_TRUE(squatter);
  const auto started = std::chrono::steady_clock::now();
  auto installed = install_lock_service();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().joined(), kLockServiceNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // It stopped with the service-specific error 1.
  const auto end = std::chrono::steady_clock::now() + 5s;
  auto status = platform::service_manager().query(kLockServiceName);
  while (status && status->exit_code == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    status = platform::service_manager().query(kLockServiceName);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, kServiceStopped);
  EXPECT_EQ(status->exit_code, 1066u);
  EXPECT_EQ(status->specific_code, 1u);
  EXPECT_TRUE(log_shows("service_start_or_run"));
}

TEST_F(LockServiceTest, RefusedClientsAreOnlyLoggedAndTheServiceListensOn) {
  ASSERT_TRUE(install_lock_service());
  // Not elevated: refused before the hello, the pipe disconnected.
  play_agent(false);
  {
    auto pipe = connect();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(log_shows("client_elevation"));
    (*pipe).wait_readable(2s);
    EXPECT_FALSE(pipe->available());
  }
  EXPECT_NE(service_log().find("reason=other"), std::string::npos) << service_log();

  // Elevated but silent: refused at the hello after about 2 s.
  play_agent(true);
  {
    auto pipe = connect();
    ASSERT_TRUE(pipe);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(log_shows("stage=protocol"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, 1500ms);
    EXPECT_LT(took, 4s);
  }
  // A client that comes and goes at once is no request.
  { auto pipe = connect(); }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_of(service_log(), "lock request refused"), 2u) << service_log();
  EXPECT_EQ(platform::service_manager().query(kLockServiceName)->state, kServiceRunning);
}

TEST_F(LockServiceTest, AServedClientGetsFramesUntilTheSessionUnlocks) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  auto pipe = connect();
  ASSERT_TRUE(pipe);
  say_hello(*pipe);
  auto ends = read_lock_handles(*pipe);
  ASSERT_TRUE(ends) << ends.error().joined() << "\n" << service_log();
  auto frame = read_frame(ends->frame.get());
  ASSERT_TRUE(frame) << frame.error().joined();
  EXPECT_GT(frame->width, 0u);
  EXPECT_EQ(helpers().size(), 1u);

  // The input end reaches the secure desktop (once frames flow, input is let through).
  ASSERT_TRUE(read_frame(ends->frame.get()));
  const int input = ends->input.get();
  ASSERT_TRUE(write_lock_message(
      [input](std::span<const uint8_t> bytes) -> LockResult<void> {
        for (size_t sent = 0; sent < bytes.size();) {
          auto n = platform::pipes().write_handle(input, bytes.subspan(sent));
          if (!n)
            return lock_fail(n.error());
          sent += *n;
        }
        return {};
      },
      R"({"type":"text","text":"a"})"));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (machine_.input_log().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    (void)read_frame(ends->frame.get());  // keeps the frames flowing
  }
  const auto injected = machine_.input_log();
  ASSERT_FALSE(injected.empty());
  EXPECT_EQ(injected.front()["desktop"], "Winlogon");

  // Unlocked before the session change reaches the service: the helper's watch sees it (unless
  // the helper, seeing it as well, ended first).
  auto session = machine_.read_json("session.json");
  session["locked"] = false;
  machine_.write_json("session.json", session);
  EXPECT_TRUE(frame_pipe_ends(ends->frame.get()));
  ASSERT_TRUE(log_shows("lock client lease released"));
  ASSERT_TRUE(log_shows("lock helper process exited"));
  std::this_thread::sleep_for(1200ms);  // any second report of the exit would be in by now
  const std::string log = service_log();
  EXPECT_EQ(count_of(log, "lock helper process exited"), 1u) << log;
  EXPECT_TRUE((log.find("reason=guard_refused") != std::string::npos &&
               log.find("stage=helper_watch_guard") != std::string::npos) ||
              log.find("cancelled=false") != std::string::npos)
      << log;
  EXPECT_TRUE(helpers().empty());
}

TEST_F(LockServiceTest, ASessionChangeEndsTheLease) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  auto pipe = connect();
  ASSERT_TRUE(pipe);
  say_hello(*pipe);
  auto ends = read_lock_handles(*pipe);
  ASSERT_TRUE(ends) << ends.error().joined() << "\n" << service_log();
  ASSERT_TRUE(read_frame(ends->frame.get()));

  // A session change that leaves the session locked still ends the lease.
  machine_.lock(false);
  EXPECT_TRUE(frame_pipe_ends(ends->frame.get()));
  ASSERT_TRUE(log_shows("lock client lease released"));
  ASSERT_TRUE(log_shows("lock helper process exited"));
  std::this_thread::sleep_for(1200ms);
  const std::string log = service_log();
  EXPECT_EQ(count_of(log, "lock helper process exited"), 1u) << log;
  EXPECT_TRUE(log.find("reason=session_epoch_changed") != std::string::npos ||
              log.find("reason=lease_drop") != std::string::npos)
      << log;
  EXPECT_TRUE(helpers().empty());
}

TEST_F(LockServiceTest, AClientThatGoesEndsTheLeaseAndLeavesNothing) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  for (int round = 0; round < 2; ++round) {
    auto pipe = connect();
    ASSERT_TRUE(pipe);
    say_hello(*pipe);
    auto ends = read_lock_handles(*pipe);
    ASSERT_TRUE(ends) << ends.error().joined() << "\n" << service_log();
    ASSERT_TRUE(read_frame(ends->frame.get()));
    if (round == 0) {
      pipe.reset();  // gone without a word
    } else {
      const uint8_t word = 0;  // a byte from the agent ends the lease as well
      ASSERT_TRUE(write_lock_pipe(*pipe, std::span<const uint8_t>(&word, 1)));
    }
    EXPECT_TRUE(frame_pipe_ends(ends->frame.get()));
    ASSERT_TRUE(log_shows("lock client lease released", round + 1));
    ASSERT_TRUE(log_shows("lock helper process exited", round + 1));
  }
  const std::string log = service_log();
  EXPECT_EQ(count_of(log, "lock helper cancellation requested reason=lease_drop"), 2u) << log;
  EXPECT_EQ(count_of(log, "lock request refused"), 0u) << log;
  EXPECT_TRUE(helpers().empty());
}

TEST_F(LockServiceTest, StoppingTheServiceCancelsTheHelper) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  auto pipe = connect();
  ASSERT_TRUE(pipe);
  say_hello(*pipe);
  auto ends = read_lock_handles(*pipe);
  ASSERT_TRUE(ends) << ends.error().joined() << "\n" << service_log();
  ASSERT_TRUE(read_frame(ends->frame.get()));

  ASSERT_TRUE(stop_lock_service(false));
  const auto status = platform::service_manager().query(kLockServiceName);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, kServiceStopped);
  EXPECT_EQ(status->exit_code, 0u);
  EXPECT_TRUE(frame_pipe_ends(ends->frame.get()));
  const std::string log = service_log();
  // The watch cancels it, or the lease, ending on the stop first, drops it.
  EXPECT_TRUE(log.find("reason=service_stop") != std::string::npos ||
              log.find("reason=lease_drop") != std::string::npos)
      << log;
  EXPECT_TRUE(helpers().empty());
}

TEST_F(LockServiceTest, AKilledServiceTakesItsHelperAlong) {
  ASSERT_TRUE(install_lock_service());
  play_agent(true);
  auto pipe = connect();
  ASSERT_TRUE(pipe);
  say_hello(*pipe);
  auto ends = read_lock_handles(*pipe);
  ASSERT_TRUE(ends) << ends.error().joined();
  ASSERT_EQ(helpers().size(), 1u);
  const uint32_t service = value_or(query_lock_service_pid(), 0u);
  ASSERT_NE(service, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(service), SIGKILL), 0);
  EXPECT_TRUE(frame_pipe_ends(ends->frame.get()));
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!helpers().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(helpers().empty());
  // The manager sees the service stopped.
  auto status = platform::service_manager().query(kLockServiceName);
  while (status && status->state != kServiceStopped && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    status = platform::service_manager().query(kLockServiceName);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, kServiceStopped);
}

}  // namespace
}  // namespace kestrovan::lock
