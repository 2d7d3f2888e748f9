// Lock cover preparation on the simulated machine: this test process is the agent in console
// session 1, the lock cover LockApp.exe's topmost window over the ordinary desktop.
#include "lock/lock_prepare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/recorded_log_test_support.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/sim/sim_sessions.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::lock {
namespace {

template <class T, class U>
T prepared_or(const LockResult<T>& r, U otherwise) {
  return r ? *r : T(otherwise);
}

using namespace std::chrono_literals;
using platform::sim::TestMachine;

constexpr uint32_t kHeld = platform::win::kEsContinuous | platform::win::kEsDisplayRequired;

std::optional<uint32_t> own_execution_state(TestMachine& m) {
  return platform::sim::recorded_execution_state(m.root(), platform::processes().self());
}

// Waits (in real time) until `ok` holds or 5 s have passed.
template <class F>
bool eventually(F ok) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The Space presses the machine took, as "down"/"up".
std::string spaces(TestMachine& m) {
  std::string out;
  for (const auto& line : m.input_log())
    if (line.value("inserted", false) && line.value("kind", "") == "key" &&
        line.value("vk", 0) == 0x20)
      out += line.value("flags", "") == "0x2" ? "up " : "down ";
  return out;
}

TEST(LockPrepare, CoverPressedOnceThenDisplayHeldUntilReleased) {
  TestMachine m;
  RecordedLog log;
  m.lock(/*cover=*/true);
  ASSERT_EQ(prepared_or(input_desktop_is_winlogon(), true), false);
  auto guard = lock_display_and_cover(1);
  ASSERT_TRUE(guard) << guard.error().joined();
  EXPECT_EQ(spaces(m), "down up ");
  EXPECT_TRUE(
      prepared_or(input_desktop_is_winlogon(), false));  // Winlogon: this agent may not open it
  EXPECT_EQ(log.count("verified Windows lock cover preparation key accepted", log::Level::Info),
            1u);
  EXPECT_EQ(log.count("lock display requirement active", log::Level::Info), 1u);
  EXPECT_EQ(own_execution_state(m), std::optional<uint32_t>(kHeld));

  guard->release();
  ASSERT_TRUE(eventually(
      [&] { return log.count("lock display requirement released", log::Level::Info) == 1; }));
  EXPECT_EQ(log.with_message("lock display requirement released").front().field("restored"),
            "true");
  EXPECT_EQ(own_execution_state(m), std::optional<uint32_t>(platform::win::kEsContinuous));
}

TEST(LockPrepare, WinlogonAlreadyInFrontSendsNoKey) {
  TestMachine m;
  m.lock(/*cover=*/false);
  auto guard = lock_display_and_cover(1);
  ASSERT_TRUE(guard) << guard.error().joined();
  EXPECT_EQ(spaces(m), "");
  EXPECT_TRUE(prepare_lock_cover_if_needed(1));
  EXPECT_EQ(spaces(m), "");
}

TEST(LockPrepare, AnotherProgramInFrontGetsNoKeyAndTheCoverStays) {
  TestMachine m;
  RecordedLog log;
  m.lock(/*cover=*/true);
  const auto other = m.open_window({.frame = {0, 0, 400, 300}, .topmost = true});
  m.window(other).front();
  EXPECT_EQ(prepared_or(prepare_lock_cover(1), true), false);
  auto guard = lock_display_and_cover(1);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().joined(), kCoverDidNotYield);
  EXPECT_EQ(spaces(m), "");
  // The requirement went with the failure.
  EXPECT_TRUE(eventually(
      [&] { return log.count("lock display requirement released", log::Level::Info) == 1; }));
}

TEST(LockPrepare, RefusalsBeforeAndDuringTheWait) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"not locked", [](TestMachine&) {}, "session is not locked"},
      {"uac prompt",
       [](TestMachine& m) {
         m.lock(true);
         m.uac(true);
       },
       "UAC is not supported by the lock service"},
      {"execution state refused",
       [](TestMachine& m) {
         m.lock(true);
         m.fault({.point = "sessions.execution_state", .times = 1});
       },
       std::string(kDisplayRequirementFailed)},
      {"screen saver desktop",
       [](TestMachine& m) {
         m.lock(true);
         m.set_input_desktop("Screen-saver");
       },
       std::string(kUnsupportedCoverDesktop)},
  };
  for (const Case& c : cases) {
    TestMachine m;
    c.arrange(m);
    auto guard = lock_display_and_cover(1);
    ASSERT_FALSE(guard) << c.name;
    EXPECT_EQ(guard.error().joined(), c.error) << c.name;
    EXPECT_EQ(spaces(m), "") << c.name;
  }
}

TEST(LockPrepare, DesktopNamesAndTheLockAppPath) {
  TestMachine m;
  EXPECT_EQ(prepared_or(lock_app_path(), ""), platform::sim::kLockAppImage);
  m.set_input_desktop("Default");
  EXPECT_EQ(prepared_or(input_desktop_is_winlogon(), true), false);
  m.set_input_desktop("Screen-saver");
  auto other = input_desktop_is_winlogon();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().joined(), kUnsupportedCoverDesktop);
  m.fault({.point = "sessions.input_desktop", .error = 6});
  auto failed = input_desktop_is_winlogon();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().joined().find("OpenInputDesktop"), std::string::npos);
}

}  // namespace
}  // namespace kestrovan::lock
