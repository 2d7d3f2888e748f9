#include "lock/lock_checks.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/processes.h"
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

}  // namespace
}  // namespace kestrovan::lock
