#include "core/console_mode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/testing/eventually_test_support.h"
#include "platform/processes.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/standard_input.h"

namespace kestrovan::core {
namespace {

using nlohmann::json;
using platform::sim::TestMachine;

// The process list as a table: (pid, parent) pairs and start times; everything else is the
// machine's own.
class TableProcesses final : public platform::Processes {
 public:
  TableProcesses(std::unique_ptr<platform::Processes> real,
                 std::vector<platform::ParentPair> pairs,
                 std::map<uint32_t, uint64_t> starts)
      : real_(std::move(real)), pairs_(std::move(pairs)), starts_(std::move(starts)) {}
  std::vector<platform::ProcessEntry> list_processes() override { return real_->list_processes(); }
  std::vector<platform::ProcessEntry> child_processes(uint32_t p) override {
    return real_->child_processes(p);
  }
  std::vector<platform::ParentPair> process_parent_pairs() override { return pairs_; }
  uint64_t process_start_time(uint32_t pid) override {
    const auto it = starts_.find(pid);
    return it == starts_.end() ? 0 : it->second;
  }
  std::optional<std::string> image_path(uint32_t pid) override { return real_->image_path(pid); }
  platform::Outcome<std::unique_ptr<platform::Child>> spawn(
      const platform::SpawnRequest& r) override {
    return real_->spawn(r);
  }
  platform::Outcome<std::string> app_user_model_id(uint32_t pid) override {
    return real_->app_user_model_id(pid);
  }
  uint32_t self() override { return real_->self(); }

 private:
  std::unique_ptr<platform::Processes> real_;
  std::vector<platform::ParentPair> pairs_;
  std::map<uint32_t, uint64_t> starts_;
};

// Standard input that ends when the test says so.
class HeldInput final : public platform::StandardInput {
 public:
  bool is_terminal() override { return false; }
  platform::Outcome<std::optional<std::string>> read_line() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_; });
    return std::optional<std::string>();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

class ConsoleModeTest : public ::testing::Test {
 protected:
  // pid 300 has a console, 400 (child of 300) has none, 500 has no parent, 600's parent 700
  // started after it (its id was taken by a later process).
  void SetUp() override {
    auto& s = machine_.services();
    s.processes = std::make_unique<TableProcesses>(
        std::move(s.processes),
        std::vector<platform::ParentPair>{{300, 1}, {400, 300}, {500, 0}, {600, 700}},
        std::map<uint32_t, uint64_t>{
            {300, 1000}, {400, 2000}, {500, 1000}, {600, 1000}, {700, 5000}});
    set_console(300, 503);
    set_console(700, 503);
  }
  void set_console(uint32_t owner, uint32_t mode) {
    auto consoles = machine_.read_json("consoles.json");
    if (!consoles.is_object())
      consoles = json::object();
    consoles[std::to_string(owner)] = {{"input_mode", mode}};
    machine_.write_json("consoles.json", consoles);
  }
  uint32_t mode_of(uint32_t owner) {
    return machine_.read_json("consoles.json")[std::to_string(owner)]["input_mode"].get<uint32_t>();
  }
  std::string failure_of(const cmd::ConsoleMode& options) {
    try {
      console_mode_command(options);
    } catch (const Error& e) {
      return e.joined();
    }
    return "<no error>";
  }

  TestMachine machine_;
};

TEST(QuickEditOffMode, ClearsQuickEditAndSetsExtendedFlagsOnly) {
  EXPECT_EQ(quick_edit_off_mode(0x01F7), 0x01B7u);
  EXPECT_EQ(quick_edit_off_mode(0), 0x0080u);
  EXPECT_EQ(quick_edit_off_mode(0xFFFFFFFF), 0xFFFFFFBFu);
}

TEST_F(ConsoleModeTest, SetsTheModeAndAnswersTheModeFoundBefore) {
  struct Case {
    cmd::ConsoleMode options;
    uint32_t set;
  };
  const Case cases[] = {
      {{.pid = 300}, 503},                                          // unchanged, still set
      {{.pid = 300, .quick_edit_off = true}, 439},                  // QuickEdit off
      {{.pid = 300, .restore = 7}, 7},                              // restore wins
      {{.pid = 300, .quick_edit_off = true, .restore = 503}, 503},  // also over the flag
      {{.pid = 400, .quick_edit_off = true}, 439},                  // the parent's console
  };
  for (const auto& c : cases) {
    set_console(300, 503);
    EXPECT_EQ(console_mode_command(c.options), 503u) << c.options.pid;
    EXPECT_EQ(mode_of(300), c.set) << c.options.pid;
  }
}

TEST_F(ConsoleModeTest, FailsWithTheStepThatFailed) {
  const std::string no_parent = "the window's process has no console, and no parent to try";
  EXPECT_EQ(failure_of({.pid = 500}), no_parent);
  EXPECT_EQ(failure_of({.pid = 999}), no_parent);  // no such process
  // A parent that started after the process is not its parent: its console stays as it was.
  EXPECT_EQ(failure_of({.pid = 600, .quick_edit_off = true}), no_parent);
  EXPECT_EQ(mode_of(700), 503u);
  // A parent without a console either.
  machine_.write_json("consoles.json", json::object());
  EXPECT_EQ(failure_of({.pid = 400}),
            "attaching to the console of 400 or its parent 300: The handle is invalid.");
}

TEST_F(ConsoleModeTest, HoldKeepsQuickEditOffUntilInputEndsThenRestores) {
  auto input = std::make_unique<HeldInput>();
  HeldInput& held = *input;
  machine_.services().standard_input = std::move(input);
  auto running = std::async(std::launch::async, [] {
    return console_mode_command({.pid = 300, .hold_quick_edit_off = true});
  });
  ASSERT_TRUE(eventually([&] { return mode_of(300) == 439; }));
  set_console(300, 503 | 0x0100);  // QuickEdit back on, and another bit changed
  EXPECT_TRUE(eventually([&] { return mode_of(300) == ((503 | 0x0100) & ~0x40u); }));
  held.end();
  EXPECT_EQ(running.get(), 503u);
  EXPECT_EQ(mode_of(300), 503u);
}

TEST_F(ConsoleModeTest, HoldEndsWithoutRestoringWhenTheConsoleCloses) {
  auto input = std::make_unique<HeldInput>();
  HeldInput& held = *input;
  machine_.services().standard_input = std::move(input);
  auto running = std::async(std::launch::async, [] {
    return console_mode_command({.pid = 300, .hold_quick_edit_off = true});
  });
  ASSERT_TRUE(eventually([&] { return mode_of(300) == 439; }));
  machine_.write_json("consoles.json", json::object());
  EXPECT_EQ(running.get(), 503u);
  EXPECT_EQ(machine_.read_json("consoles.json"), json::object());
  held.end();  // the reader thread it left behind ends too
}

TEST_F(ConsoleModeTest, ForegroundConsoleWindowTellsClassicConsolesOnly) {
  EXPECT_EQ(foreground_console_window(),
            std::make_pair(false, std::optional<platform::WindowId>()));
  const auto pid = machine_.services().processes->self();
  for (const auto& [cls, conhost] :
       std::vector<std::pair<std::string, bool>>{{"ConsoleWindowClass", true},
                                                 {"PseudoConsoleWindow", false},
                                                 {"consolewindowclass", false},
                                                 {"Notepad", false}}) {
    const auto w = machine_.open_window({.pid = pid, .cls = cls, .frame = {0, 0, 100, 100}});
    ASSERT_TRUE(platform::desktop().set_foreground(w));
    EXPECT_EQ(foreground_console_window(), std::make_pair(conhost, std::optional(w))) << cls;
  }
}

}  // namespace
}  // namespace kestrovan::core
