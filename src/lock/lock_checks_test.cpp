#include "lock/lock_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lock/lock_pipes.h"
#include "lock/testing/lock_pipe_peers.h"
#include "platform/pipes.h"
#include "platform/processes.h"
#include "platform/service_manager.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock {
namespace {

using platform::sim::TestMachine;

template <class T>
T value_or(const LockResult<T>& r, T otherwise) {
  return r ? *r : otherwise;
}

TEST(LockChecks, LockFrameByteLength) {
  struct Case {
    uint32_t w, h;
    std::optional<size_t> bytes;
  };
  for (const Case c :
       {Case{4096, 4096, 67'108'864}, Case{4097, 4096, {}}, Case{4096, 4097, {}}, Case{1, 1, 4},
        Case{0, 10, {}}, Case{10, 0, {}}, Case{0xFFFFFFFF, 0xFFFFFFFF, {}}}) {
    const auto r = lock_frame_byte_length(c.w, c.h);
    if (c.bytes) {
      EXPECT_EQ(r ? *r : 0, *c.bytes) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(r) << c.w << "x" << c.h;
      EXPECT_EQ(r.error().joined(), kInvalidLockProtocol);
    }
  }
}

TEST(LockChecks, SessionsOfProcesses) {
  TestMachine m;
  const uint32_t self = platform::processes().self();
  EXPECT_EQ(value_or(require_interactive_session(self), 0u), 1u);
  EXPECT_FALSE(value_or(token_identity(self), true));
  m.update_machine([](nlohmann::json& j) { j["identity"] = {{"local_system", true}}; });
  EXPECT_TRUE(value_or(token_identity(self), false));
  const auto none = require_interactive_session(self);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().joined(), kNotInteractive);
  EXPECT_FALSE(require_interactive_session(0x3FFFFFF0));
  EXPECT_TRUE(uac_prompt_present(1));
  m.uac(true);
  EXPECT_FALSE(uac_prompt_present(1));
  EXPECT_TRUE(uac_prompt_present(2));
  m.unlock();
  EXPECT_TRUE(uac_prompt_present(1));
}

TEST(LockChecks, SessionInformationRules) {
  TestMachine m;
  struct Case {
    nlohmann::json shape;
    std::optional<bool> locked;
    std::string_view error;
  };
  m.lock(false);
  const std::vector<Case> cases = {
      {nlohmann::json::object(), true, ""},
      {{{"flags", 1}}, false, ""},
      {{{"bytes", 231}}, {}, kInvalidSessionInformation},
      {{{"bytes", 232}, {"flags", 0}}, true, ""},
      {{{"level", 2}}, {}, kUnknownSessionLevel},
      {{{"flags", 0xFFFFFFFFu}}, {}, kUnknownLockState},
      {{{"flags", 2}}, {}, kUnknownLockState},
  };
  for (const auto& c : cases) {
    if (!c.shape.empty())
      m.fault({.point = "sessions.info", .times = 1, .more = c.shape});
    const auto r = session_lock_state(1);
    if (c.locked) {
      ASSERT_TRUE(r) << c.shape << ": " << r.error().joined();
      EXPECT_EQ(*r, *c.locked) << c.shape;
    } else {
      ASSERT_FALSE(r) << c.shape;
      EXPECT_EQ(std::string(r.error().what()), c.error) << c.shape;
    }
  }
  // A failed query keeps the system's code.
  m.fault({.point = "sessions.info", .error = 5, .times = 1});
  const auto failed = session_lock_state(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), 5);
}

TEST(LockChecks, RequireSessionLocked) {
  TestMachine m;
  const auto unlocked = require_session_locked(1);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(std::string(unlocked.error().what()), kSessionNotLocked);
  m.lock(false);
  EXPECT_TRUE(require_session_locked(1));
  // The UAC prompt's program in capital letters counts.
  m.add_phantom({.pid = 0x40000777, .exe = "CONSENT.EXE"});
  const auto uac = require_session_locked(1);
  ASSERT_FALSE(uac);
  EXPECT_EQ(std::string(uac.error().what()), kUacNotSupported);
}

TEST(LockChecks, InputDesktopMustBeWinlogon) {
  TestMachine m;
  m.update_machine([](nlohmann::json& j) { j["identity"] = {{"local_system", true}}; });
  auto cover = check_input_desktop_winlogon(0);
  ASSERT_FALSE(cover);
  EXPECT_TRUE(cover.error().is_cover_desktop());
  EXPECT_EQ(std::string(cover.error().what()), kNotWinlogon);
  m.set_input_desktop("Screen-saver");
  auto other = check_input_desktop_winlogon(0);
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().is_cover_desktop());
  EXPECT_EQ(std::string(other.error().what()), kNotWinlogon);
  m.set_input_desktop("Winlogon");
  auto winlogon = check_input_desktop_winlogon(0);
  EXPECT_TRUE(winlogon) << winlogon.error().joined();
  m.fault({.point = "sessions.input_desktop", .times = 1, .more = {{"name_error", true}}});
  EXPECT_FALSE(check_input_desktop_winlogon(0));

  EXPECT_EQ(object_name_label(std::string("WinSta0")), "winsta0");
  EXPECT_EQ(object_name_label(std::string("WINLOGON")), "winlogon");
  EXPECT_EQ(object_name_label(std::string("Screen-saver")), "other");
  EXPECT_EQ(object_name_label(LockCheck<std::string>(lock_fail("unreadable"))), "unavailable");
}

TEST(LockChecks, PeersAndElevation) {
  TestMachine m;
  const uint32_t self = platform::processes().self();
  // Nothing is installed yet.
  const auto none = installed_agent_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(std::string(none.error().what()), kInstalledAgentUnavailable);
  EXPECT_EQ(std::string(check_installed_agent_peer(self).error().what()),
            kInstalledAgentUnavailable);

  const auto agent = m.sim_app("Program Files/Kestrovan/KestrovanAgent.exe", {{"steps", {}}});
  EXPECT_EQ(value_or(installed_agent_path(), std::string()), agent.windows_path);
  // This test program is not the installed agent; a program of the same name elsewhere is not
  // either; the installed one, running, passes.
  const auto other = m.sim_app("Program Files/Other/KestrovanAgent.exe", {{"steps", {}}});
  auto installed = platform::processes().spawn({.application = agent.path});
  auto elsewhere = platform::processes().spawn({.application = other.path});
  ASSERT_TRUE(installed && elsewhere);
  for (uint32_t refused : {self, (*elsewhere)->pid()}) {
    const auto peer = check_installed_agent_peer(refused);
    ASSERT_FALSE(peer);
    EXPECT_EQ(std::string(peer.error().what()), kPeerNotInstalledAgent);
  }
  const auto passed = check_installed_agent_peer((*installed)->pid());
  EXPECT_TRUE(passed) << passed.error().joined();
  EXPECT_EQ(value_or(peer_image_path((*installed)->pid()), std::string()), agent.windows_path);
  EXPECT_TRUE((*installed)->terminate(1));
  EXPECT_TRUE((*elsewhere)->terminate(1));
  m.set_default_identity(platform::Elevation::Full);
  EXPECT_TRUE(value_or(token_is_elevated(self), false));
  m.set_default_identity(platform::Elevation::Limited);
  EXPECT_FALSE(value_or(token_is_elevated(self), true));
}

TEST(LockChecks, PeerProcessesAndHandlesForThem) {
  TestMachine m;
  EXPECT_EQ(peer_process_access(false), 0x00101000u);
  EXPECT_EQ(peer_process_access(true), 0x00101040u);
  const uint32_t self = platform::processes().self();
  auto peer = open_peer_process(self, true);
  ASSERT_TRUE(peer) << peer.error().joined();
  EXPECT_EQ((*peer)->pid(), self);
  const auto running = (*peer)->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  const auto missing = open_peer_process(0x3FFFFFF0, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), platform::win::kInvalidParameter);

  // The copy is a handle of its own onto the same pipe; the source stays open.
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  constexpr uint32_t kGenericWrite = 0x40000000;
  auto copy = duplicate_handle_into(pipe->write.get(), **peer, kGenericWrite);
  ASSERT_TRUE(copy) << copy.error().joined();
  ASSERT_TRUE(copy->valid());
  EXPECT_NE(copy->get(), pipe->write.get());
  EXPECT_EQ(copy->value(), static_cast<uint64_t>(copy->get()));
  const char sent[] = "ab";
  ASSERT_EQ(::write(copy->get(), sent, 1), 1);
  copy->reset();
  ASSERT_EQ(::write(pipe->write.get(), sent + 1, 1), 1);
  char got[2] = {};
  ASSERT_EQ(::read(pipe->read.get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "ab");
  EXPECT_FALSE(duplicate_handle_into(-1, **peer, kGenericWrite));
}

void write_service_table(const TestMachine& m, uint32_t state, uint32_t pid) {
  std::ofstream(m.root() / "services.json")
      << nlohmann::json{{"services", {{"KestrovanLock", {{"state", state}, {"pid", pid}}}}}};
}

TEST(LockChecks, ThePipeServerMustBeTheService) {
  TestMachine m;
  const auto absent = query_lock_service_pid();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code(), platform::win::kServiceDoesNotExist);
  write_service_table(m, platform::win::kServiceStopped, 0);
  EXPECT_EQ(std::string(query_lock_service_pid().error().what()), kLockServiceNotRunning);
  write_service_table(m, platform::win::kServiceRunning, 0);
  EXPECT_EQ(std::string(query_lock_service_pid().error().what()), kLockServiceNotRunning);

  // A foreign server on the service's pipe name.
  const auto folder = m.root() / "run" / "pipes";
  std::filesystem::create_directories(folder);
  const std::string script = R"(import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print(os.getpid(), flush=True)
c, _ = s.accept()
c.recv(1)
)";
  testing::PythonPeer foreign(m.root(), script, (folder / "Kestrovan.Lock.v1").string());
  const uint32_t foreign_pid = static_cast<uint32_t>(std::stoul(foreign.first_line()));
  // The service's process is a live one other than the pipe's server: this test program. (A
  // service whose process has gone reads as stopped.)
  const auto service_pid = static_cast<uint32_t>(::getpid());
  ASSERT_NE(service_pid, foreign_pid);
  write_service_table(m, platform::win::kServiceRunning, service_pid);
  EXPECT_EQ(value_or(query_lock_service_pid(), 0u), service_pid);
  {
    auto pipe = open_lock_pipe(kClientPipeName, kAgentOpenWait);
    ASSERT_TRUE(pipe) << pipe.error().joined();
    const auto refused = check_pipe_server_is_service(**pipe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(refused.error().what()), kNotScmService);
  }
  EXPECT_EQ(foreign.finish(), 0);
}

TEST(LockChecks, ServicePrivileges) {
  TestMachine m;
  const auto lacking = enable_service_privilege("SeTcbPrivilege");
  ASSERT_FALSE(lacking);
  EXPECT_EQ(std::string(lacking.error().what()), kPrivilegeUnavailable);
  m.update_machine([](nlohmann::json& j) {
    j["identity"] = {{"privileges", {"SeIncreaseQuotaPrivilege"}}};
  });
  EXPECT_TRUE(enable_service_privilege("SeIncreaseQuotaPrivilege"));
  EXPECT_FALSE(enable_service_privilege("SeTcbPrivilege"));
  m.update_machine([](nlohmann::json& j) { j["identity"] = {{"local_system", true}}; });
  for (const char* name :
       {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"})
    EXPECT_TRUE(enable_service_privilege(name)) << name;
}

std::string failure_of(const LockCheck<void>& r) {
  return r ? "ok" : std::string(r.error().what());
}

TEST(LockChecks, AttachAndCaptureContext) {
  TestMachine m;
  EXPECT_EQ(failure_of(check_capture_context(1)), kCaptureRequiresSystem);
  m.update_machine([](nlohmann::json& j) { j["identity"] = {{"local_system", true}}; });
  // LocalSystem's own processes are not in an interactive session.
  EXPECT_EQ(failure_of(check_capture_context(1)), kNotInteractive);
}

TEST(LockChecks, AttachToWinlogonOnTheLockedSession) {
  TestMachine m;
  m.update_machine([](nlohmann::json& j) {
    j["identity"] = {{"local_system", true}, {"session", 1}};
  });
  std::thread([] {
    auto unlocked = attach_to_winlogon_desktop(1, true);
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(std::string(unlocked.error().what()), kSessionNotLocked);
  }).join();
  m.lock(false);
  std::thread([] {
    EXPECT_EQ(failure_of(check_capture_context(1)), kCaptureThreadNotWinlogon);
    auto desktop = attach_to_winlogon_desktop(1, true);
    ASSERT_TRUE(desktop) << desktop.error().joined();
    EXPECT_EQ(platform::sessions().thread_desktop(), "Winlogon");
    EXPECT_EQ(failure_of(check_capture_context(1)), "ok");
    EXPECT_EQ(failure_of(check_capture_context(2)), kCaptureSessionChanged);
  }).join();
  m.uac(true);
  std::thread([] {
    auto refused = attach_to_winlogon_desktop(1, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::string(refused.error().what()), kUacNotSupported);
  }).join();
}

}  // namespace
}  // namespace kestrovan::lock
