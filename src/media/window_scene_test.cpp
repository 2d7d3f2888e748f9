#include "media/window_scene.h"

#include <gtest/gtest.h>

#include "media/input_desktop.h"
#include "media/lock_checks.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/testing.h"

namespace kestrovan::media {
namespace {

using platform::sim::TestMachine;

template <class T>
T value_or(const Result<T, Error>& r, T otherwise) {
  return r ? *r : otherwise;
}

std::string outcome(const SceneResult<void>& r) {
  return r ? "ok" : r.error().joined();
}

TEST(WindowScene, TheCaptureContextChecks) {
  struct Case {
    const char* name;
    std::function<void(TestMachine&, SceneIdentity&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the user's own desktop", [](TestMachine&, SceneIdentity&) {}, "ok"},
      {"LocalSystem",
       [](TestMachine& m, SceneIdentity&) {
         m.update_machine([](nlohmann::json& j) {
           j["identity"] = {{"local_system", true}, {"session", 1}};
         });
       },
       "ordinary capture requires user"},
      {"another console session", [](TestMachine&, SceneIdentity& s) { s.session_id = 2; },
       "window capture session changed"},
      {"the services' session",
       [](TestMachine& m, SceneIdentity& s) {
         s.session_id = 1;
         m.update_machine([](nlohmann::json& j) { j["identity"] = {{"session", 0}}; });
       },
       "not an interactive session"},
      {"locked behind the cover", [](TestMachine& m, SceneIdentity&) { m.lock(true); },
       std::string(kPcLocked)},
      {"an input desktop that counts as locked",
       [](TestMachine& m, SceneIdentity&) { m.set_input_desktop("Sidebar"); },
       std::string(kPcLocked)},
      {"a UAC prompt on the secure desktop", [](TestMachine& m, SceneIdentity&) { m.uac(true); },
       std::string(kPcLocked)},
      {"consent.exe in the session",
       [](TestMachine& m, SceneIdentity&) {
         m.add_phantom({.pid = 0x40000001, .exe = "Consent.EXE"});
       },
       std::string(kUacNotSupported)},
      {"the screen saver, ended by its touch",
       [](TestMachine& m, SceneIdentity&) { m.screensaver(true); }, "ok"},
      {"the screen saver, still up after its touch",
       [](TestMachine& m, SceneIdentity&) {
         m.screensaver(true);
         m.fault({.point = "input.send", .more = {{"short", 2}}});
       },
       "ordinary capture desktop changed"},
      {"a window that is gone",
       [](TestMachine& m, SceneIdentity& s) { m.window(s.main_window).close(); },
       "selected window identity changed"},
      {"a window of another process", [](TestMachine&, SceneIdentity& s) { ++s.pid; },
       "selected window identity changed"},
  };
  for (const auto& c : cases) {
    reset_input_desktop_state_for_testing();
    TestMachine m;
    SceneIdentity scene{m.open_window({}), platform::processes().self(), 1};
    c.arrange(m, scene);
    EXPECT_EQ(outcome(check_window_capture_context(scene)), c.want) << c.name;
  }
  reset_input_desktop_state_for_testing();
}

TEST(WindowScene, ThePauseIsFoundInTheChain) {
  EXPECT_TRUE(is_pc_locked(pc_locked()));
  EXPECT_TRUE(is_pc_locked(pc_locked().with_context("making the picture")));
  EXPECT_FALSE(is_pc_locked(Error("the PC is locked now")));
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

}  // namespace
}  // namespace kestrovan::media
