// The console question of pairing, with standard input played by a fake terminal.
#include "hub/pairing_console.h"

#include <gtest/gtest.h>

#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/standard_input.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;

// A terminal whose person types `line` after `typing` has passed on the manual clock.
class TypedLine final : public platform::StandardInput {
 public:
  TypedLine(platform::ManualClock& clock,
            bool terminal,
            std::string line,
            std::chrono::seconds typing)
      : clock_(clock), terminal_(terminal), line_(std::move(line)), typing_(typing) {}
  bool is_terminal() override { return terminal_; }
  platform::Outcome<std::optional<std::string>> read_line() override {
    ++reads;
    clock_.advance(typing_);
    return std::optional<std::string>(line_);
  }
  int reads = 0;

 private:
  platform::ManualClock& clock_;
  bool terminal_;
  std::string line_;
  std::chrono::seconds typing_;
};

TEST(ConsolePairConfirm, AnswersByTheLineAndItsTime) {
  platform::sim::TestMachine machine({.manual_clock = true});
  struct Case {
    bool terminal;
    const char* line;
    std::chrono::seconds typing, limit;
    bool yes;
    int reads;
  };
  const Case cases[] = {
      {true, " YES ", 5s, 10s, true, 1},
      {true, "네", 1s, 10s, true, 1},
      {true, "yep", 1s, 10s, false, 1},
      {true, "y", 10s, 10s, false, 1},  // at the limit: late, so no
      {true, "y", 0s, 0s, false, 1},    // no time at all: the line is still read
      {false, "y", 0s, 10s, false, 0},  // nobody to answer
  };
  for (const auto& c : cases) {
    auto* input = new TypedLine(machine.clock(), c.terminal, c.line, c.typing);
    machine.services().standard_input.reset(input);
    ::testing::internal::CaptureStdout();
    const bool yes = console_pair_confirm("Join alice?\n\nSure?", c.limit);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(yes, c.yes) << c.line;
    EXPECT_EQ(input->reads, c.reads) << c.line;
    EXPECT_EQ(out.rfind("\nJoin alice?\n\nSure?\n", 0), 0u) << out;
    EXPECT_EQ(out.find("  Connect? [y/N]: ") != std::string::npos, c.terminal) << out;
    EXPECT_EQ(out.find("  Nobody can answer here") != std::string::npos, !c.terminal) << out;
  }
}

}  // namespace
}  // namespace kestrovan::hub
