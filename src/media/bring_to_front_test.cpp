#include "media/bring_to_front.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"

namespace kestrovan::media {
namespace {

using nlohmann::json;
using platform::WindowId;
using platform::sim::TestMachine;

constexpr char kCouldNot[] = "could not bring the window to the front";
constexpr char kShared[] = "brought to the front by sharing the foreground thread's input";
constexpr char kAfterKey[] =
    "brought to the front after the release of a key no keyboard has: a mouse move of nothing "
    "was not enough here";
// Another program in front, as a phantom process (its thread is its pid).
constexpr uint32_t kOtherProgram = 0x40000101;

class BringToFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_front_failures_for_testing();
    front_ = m_.open_window({.pid = kOtherProgram, .cls = "Notepad", .title = "other"});
    mine_ = m_.open_window({.title = "mine"});
    m_.window(front_).front();
  }
  WindowId foreground() { return platform::desktop().foreground(); }

  TestMachine m_;
  RecordedLog log_;
  WindowId front_ = 0;
  WindowId mine_ = 0;
};

TEST_F(BringToFrontTest, EachForegroundLockLevelIsMetByItsOwnMeans) {
  struct Case {
    const char* level;
    bool brought;
    const char* line;  // the line that tells how, or none
    log::Level line_level;
    size_t inputs;  // records injected
  } cases[] = {
      {"open", true, nullptr, log::Level::Info, 1},
      {"needs_attach", true, kShared, log::Level::Debug, 1},
      {"needs_key", true, kAfterKey, log::Level::Info, 2},
      {"refuse", false, nullptr, log::Level::Info, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    m_.window(front_).front();
    m_.set_foreground_lock(c.level);
    const size_t before = m_.input_log().size();
    log_.clear();
    EXPECT_EQ(bring_window_to_front(mine_), c.brought);
    EXPECT_EQ(foreground(), c.brought ? mine_ : front_);
    EXPECT_EQ(m_.input_log().size() - before, c.inputs);
    if (c.line) {
      EXPECT_EQ(log_.count(c.line, c.line_level), 1u);
    }
    if (!c.brought) {
      const auto lines = log_.with_message(kCouldNot);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("why"), front_reason::kForegroundLock);
    }
  }
  // The two inputs: a relative move of nothing, then the release of VK 0xE8.
  const auto inputs = m_.input_log();
  const json& move = inputs[inputs.size() - 2];
  const json& key = inputs.back();
  EXPECT_EQ(move["kind"], "mouse");
  EXPECT_EQ(move["dx"], 0);
  EXPECT_EQ(move["flags"], "0x1");
  EXPECT_EQ(key["kind"], "key");
  EXPECT_EQ(key["vk"], 0xE8);
  EXPECT_EQ(key["flags"], "0x2");
}

TEST_F(BringToFrontTest, AWindowAlreadyInFrontSendsNothing) {
  m_.window(mine_).front();
  EXPECT_TRUE(bring_window_to_front(mine_));
  EXPECT_TRUE(m_.input_log().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(BringToFrontTest, ReasonsWhenEveryMeansFailed) {
  m_.set_foreground_lock("refuse");
  const WindowId hidden = m_.open_window({.visible = false});
  const WindowId disabled = m_.open_window({.more = {{"enabled", false}}});
  const WindowId gone = m_.open_window({});
  m_.window(gone).close();
  m_.window(front_).front();
  struct Case {
    const char* name;
    WindowId window;
    std::function<void()> arrange;
    std::string_view why;
  } cases[] = {
      {"gone", gone, [] {}, front_reason::kGone},
      {"hidden", hidden, [] {}, front_reason::kNotShowing},
      {"disabled", disabled, [] {}, front_reason::kDisabled},
      {"system dialog", mine_,
       [&] { m_.window(m_.open_window({.pid = kOtherProgram, .cls = "Shell_SystemDialog"})).front(); },
       front_reason::kSystemDialog},
      {"elevated front", mine_,
       [&] {
         m_.write_json("processes.json",
                       {{"overlays", {{{"pid", kOtherProgram}, {"token", {{"elevation", "full"}}}}}}});
         m_.window(front_).front();
       },
       front_reason::kElevatedFront},
      {"input desktop", mine_,
       [&] {
         m_.write_json("processes.json", json::object());
         m_.set_input_desktop("Screen-saver");
       },
       front_reason::kInputRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    log_.clear();
    EXPECT_FALSE(bring_window_to_front(c.window));
    const auto lines = log_.with_message(kCouldNot);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "kestrovan_streamer::platform::windows");
    EXPECT_EQ(lines[0].field("why"), c.why);
  }
  // The facts of the last line, in their order.
  const auto line = log_.with_message(kCouldNot)[0];
  std::vector<std::string> names;
  for (const auto& [name, value] : line.fields)
    names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "why", "window", "dialog", "exe", "minimized", "front", "front_exe", "front_class",
                "front_visible", "front_cloaked", "front_elevated", "we_are_elevated",
                "input_moved", "input_key", "attached", "last_input_ms_ago", "lock_timeout_ms"}));
  EXPECT_EQ(line.field("window"), fmt::format("0x{:x}", mine_));
  EXPECT_EQ(line.field("dialog"), "none");
  EXPECT_EQ(line.field("exe"), "kestrovan_media_tests");
  EXPECT_EQ(line.field("front_exe"), "");  // a phantom without an entry
  EXPECT_EQ(line.field("front_class"), "Notepad");
  EXPECT_EQ(line.field("input_moved"), "0");
  EXPECT_EQ(line.field("input_key"), "0");
  EXPECT_EQ(line.field("we_are_elevated"), "false");
  EXPECT_EQ(line.field("lock_timeout_ms"), "200000");
}

TEST_F(BringToFrontTest, ADisabledOwnerBringsItsDialog) {
  const WindowId owner = m_.open_window({.more = {{"enabled", false}}});
  const WindowId hidden_dialog = m_.open_window({.owner = owner, .visible = false});
  // Its popup is hidden: the owner itself is the target, and it is disabled.
  EXPECT_FALSE(bring_window_to_front(owner));
  EXPECT_EQ(log_.with_message(kCouldNot).at(0).field("why"), front_reason::kDisabled);
  m_.window(hidden_dialog).show();
  EXPECT_TRUE(bring_window_to_front(owner));
  EXPECT_EQ(foreground(), hidden_dialog);
}

TEST_F(BringToFrontTest, EachFailureIsToldOnceAtInfo) {
  m_.set_foreground_lock("refuse");
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(bring_window_to_front(mine_));
  EXPECT_EQ(log_.count(kCouldNot, log::Level::Info), 1u);
  EXPECT_EQ(log_.count(kCouldNot, log::Level::Debug), 4u);
  // A new reason for the same window is new.
  m_.window(m_.open_window({.pid = kOtherProgram, .cls = "Shell_SystemDialog"})).front();
  EXPECT_FALSE(bring_window_to_front(mine_));
  EXPECT_EQ(log_.count(kCouldNot, log::Level::Info), 2u);

  // 65 pairs are kept; the 66th starts the list again, so the first is news once more.
  std::vector<WindowId> hidden;
  for (int i = 0; i < 64; ++i)
    hidden.push_back(m_.open_window({.visible = false}));
  for (const WindowId w : hidden)
    EXPECT_FALSE(bring_window_to_front(w));
  EXPECT_EQ(log_.count(kCouldNot, log::Level::Info), 66u);
  // The 66th pair emptied the list: the system dialog reason for this window is news again.
  EXPECT_FALSE(bring_window_to_front(mine_));
  EXPECT_EQ(log_.count(kCouldNot, log::Level::Info), 67u);
}

}  // namespace
}  // namespace kestrovan::media
