#include "platform/started_program.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/state_file.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::platform {
namespace {

using sim::TestMachine;

TEST(StartedProgram, RawHandlesZeroAndMinusOneAreRefused) {
  for (uint64_t raw : {uint64_t{0}, ~uint64_t{0}}) {
    auto h = handle_from_raw(raw);
    ASSERT_FALSE(h.ok()) << raw;
    EXPECT_EQ(h.error().text, "invalid Windows handle");
  }
  for (uint64_t raw : {uint64_t{1}, uint64_t{0x1a4}, ~uint64_t{0} - 1})
    EXPECT_EQ(handle_from_raw(raw).value(), raw);
}

TEST(StartedProgram, LiveConsoleWindowsOnly) {
  TestMachine m;
  const WindowId console = m.open_window({.cls = "ConsoleWindowClass", .frame = {0, 0, 400, 300}});
  const WindowId pseudo = m.open_window({.cls = "PseudoConsoleWindow", .frame = {0, 0, 1, 1}});
  const WindowId other = m.open_window({.cls = "Notepad", .frame = {0, 0, 400, 300}});
  EXPECT_TRUE(is_live_console_window(console));
  EXPECT_TRUE(is_live_console_window(pseudo));
  EXPECT_FALSE(is_live_console_window(other));
  m.window(console).close();
  EXPECT_FALSE(is_live_console_window(console));
}

TEST(StartedProgram, ForegroundHandOverNudgesThenAllowsAnyProcess) {
  TestMachine m;
  hand_foreground_to_started_program();
  const auto moves = m.input_since(0);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["kind"], "mouse");
  EXPECT_EQ(moves[0]["dx"], 0);
  EXPECT_EQ(moves[0]["dy"], 0);
  EXPECT_EQ(moves[0]["flags"], "0x1");
  const auto grants = sim::read_json_lines(m.root() / "desktop" / "foreground_grants.log");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["pid"], -1);

  // A refusal is only logged.
  RecordedLog log;
  m.fault({.point = "desktop.allow_set_foreground", .times = 1});
  hand_foreground_to_started_program();
  EXPECT_EQ(log.with_message("could not hand the foreground right to the program started").size(),
            1u);
}

}  // namespace
}  // namespace kestrovan::platform
