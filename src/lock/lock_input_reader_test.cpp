#include "lock/lock_input_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/recorded_log_test_support.h"
#include "lock/lock_protocol.h"
#include "lock/testing/lock_screen_machine.h"
#include "protocol/lock_input.h"

namespace kestrovan::lock {
namespace {

using platform::InputRecord;
using platform::KeyInput;
using platform::MouseInput;
using protocol::ViewerInput;
using testing::LockScreenMachine;
namespace vi = protocol::viewer_input;

class Recorder final : public SecureInputTarget {
 public:
  explicit Recorder(ScreenMetrics metrics = {1920, 1080, 0, 0, 1920, 1080}) : metrics_(metrics) {}
  ScreenMetrics screen_metrics() override { return metrics_; }
  LockResult<void> send(const InputRecord& record) override {
    records.push_back(record);
    return {};
  }
  std::vector<InputRecord> records;

 private:
  ScreenMetrics metrics_;
};

TEST(LockInput, EventsBecomeRecordsWithinTheirLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ScreenMetrics alone{1920, 1080, 0, 0, 1920, 1080};
  const ScreenMetrics left_of{1920, 1080, -1280, 0, 3200, 1080};
  constexpr uint32_t kAbsoluteMove = 0xC001;
  struct Case {
    std::string name;
    ViewerInput input;
    ScreenMetrics metrics;
    std::vector<InputRecord> records;
    std::string_view failure;
  };
  const std::vector<Case> cases = {
      {"(1, 1)", vi::MouseMove{1, 1}, alone, {MouseInput{65535, 65535, 0, kAbsoluteMove}}, ""},
      {"x 0.5", vi::MouseMove{0.5f, 0}, alone, {MouseInput{32768, 0, 0, kAbsoluteMove}}, ""},
      {"x 0 beside 1280",
       vi::MouseMove{0, 0},
       left_of,
       {MouseInput{26222, 0, 0, kAbsoluteMove}},
       ""},
      {"x 1 beside 1280",
       vi::MouseMove{1, 0},
       left_of,
       {MouseInput{65535, 0, 0, kAbsoluteMove}},
       ""},
      {"-0", vi::MouseMove{-0.0f, 0}, alone, {MouseInput{0, 0, 0, kAbsoluteMove}}, ""},
      {"x 1.0000001", vi::MouseMove{1.0000001f, 0}, alone, {}, kInvalidInputPoint},
      {"x NaN", vi::MouseMove{nan, 0}, alone, {}, kInvalidInputPoint},
      {"narrow screen", vi::MouseMove{0, 0}, {1, 1, 0, 0, 1, 1}, {}, kInvalidInputGeometry},
      {"right up",
       vi::MouseButton{0, 0, protocol::MouseButton::Right, false},
       alone,
       {MouseInput{0, 0, 0, kAbsoluteMove}, MouseInput{0, 0, 0, 0x0010}},
       ""},
      {"wheel dy 120",
       vi::Wheel{0, 0, 0, 120},
       alone,
       {MouseInput{0, 0, 0, kAbsoluteMove}, MouseInput{0, 0, 120, 0x0800}},
       ""},
      {"wheel dx -12000",
       vi::Wheel{0, 0, -12000, 0},
       alone,
       {MouseInput{0, 0, 0, kAbsoluteMove},
        MouseInput{0, 0, static_cast<uint32_t>(-12000), 0x1000}},
       ""},
      {"wheel 12001", vi::Wheel{0, 0, 0, 12001}, alone, {}, kWheelExceedsLimit},
      {"wheel min",
       vi::Wheel{0, 0, std::numeric_limits<int32_t>::min(), 0},
       alone,
       {},
       kWheelExceedsLimit},
      {"scan 0xE04B", vi::Key{0x25, true, 0xE04B}, alone, {KeyInput{0, 0x4B, 0x0009}}, ""},
      {"scan 0x1E up", vi::Key{0x41, false, 0x1E}, alone, {KeyInput{0, 0x1E, 0x000A}}, ""},
      {"vk up", vi::Key{0x41, false, {}}, alone, {KeyInput{0x41, 0, 0x0002}}, ""},
      {"scan 0xE100", vi::Key{0, true, 0xE100}, alone, {}, kInvalidScanCode},
      {"scan 0", vi::Key{0, true, 0}, alone, {}, kInvalidScanCode},
      {"text",
       vi::Text{"\xC3\xA9\xF0\x9F\x98\x80"},
       alone,
       {KeyInput{0, 0x00E9, 4}, KeyInput{0, 0x00E9, 6}, KeyInput{0, 0xD83D, 4},
        KeyInput{0, 0xD83D, 6}, KeyInput{0, 0xDE00, 4}, KeyInput{0, 0xDE00, 6}},
       ""},
      {"long text", vi::Text{std::string(4097, 'a')}, alone, {}, kInputExceedsLimit},
      {"clipboard", vi::Clipboard{"x", false}, alone, {}, ""},
      {"keyframe", vi::RequestKeyframe{}, alone, {}, ""},
  };
  for (const auto& c : cases) {
    Recorder recorder(c.metrics);
    const auto r = secure_input_to_events(recorder, c.input);
    if (c.failure.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().joined();
    else
      EXPECT_EQ(r ? "ok" : r.error().joined(), c.failure) << c.name;
    EXPECT_EQ(recorder.records, c.records) << c.name;
  }
}

// Writes the input messages on the input pipe's write end, then closes it.
void write_inputs(platform::OwnedHandle write, const std::vector<ViewerInput>& inputs) {
  for (const auto& input : inputs) {
    auto bytes = protocol::encode_viewer_input(input);
    ASSERT_TRUE(bytes);
    auto ok = write_lock_message(
        [&](std::span<const uint8_t> b) -> LockResult<void> {
          auto n = platform::pipes().write_handle(write.get(), b);
          if (!n || *n != b.size())
            return lock_fail("short write");
          return {};
        },
        bytes->text());
    ASSERT_TRUE(ok);
  }
}

// Runs the reader over the messages on a thread attached to Winlogon for input; `before` runs
// on that thread first.
void read_inputs(LockScreenMachine& lm,
                 const std::vector<ViewerInput>& inputs,
                 bool enabled,
                 const std::function<void()>& before = {}) {
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  write_inputs(std::move(pipe->write), inputs);
  std::atomic<bool> flag{enabled};
  lm.on_winlogon(
      [&] {
        if (before)
          before();
        SystemSecureInput target(1);
        run_lock_input_reader(1, pipe->read.get(), flag, target);
      },
      true);
}

TEST(LockInput, TheReaderInjectsOnTheSecureDesktopUntilThePipeEnds) {
  LockScreenMachine lm;
  RecordedLog log;
  read_inputs(lm, {vi::Text{"abc"}, vi::Clipboard{"ignored", false}, vi::MouseMove{0.5f, 0.5f}},
              true);
  const auto lines = lm.machine.input_log();
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["desktop"], "Winlogon");
    EXPECT_EQ(line["inserted"], true);
  }
  EXPECT_EQ(lines[6]["flags"], "0xc001");
  EXPECT_EQ(lines[6]["dx"], 32768);
  EXPECT_EQ(lm.machine.read_json("session.json")["secure_field"], 3);
  EXPECT_EQ(log.fields_of("lock input reader ended"), "code=109");
  EXPECT_EQ(log.count("lock request refused"), 0u);
}

TEST(LockInput, EventsAreDroppedWhileInputIsOffOrTheCoverIsUp) {
  LockScreenMachine lm;
  RecordedLog log;
  read_inputs(lm, {vi::Text{"a"}}, false);
  read_inputs(lm, {vi::Text{"b"}, vi::Key{0x0D, true, {}}}, true, [&] { lm.machine.lock(true); });
  EXPECT_TRUE(lm.machine.input_log().empty());
  EXPECT_EQ(log.count("lock request refused"), 0u);
  EXPECT_EQ(log.count("lock input reader ended"), 2u);
  // Unlocked: the next event ends the reader at its guard.
  lm.machine.lock(false);
  read_inputs(lm, {vi::Text{"c"}, vi::Text{"d"}}, true, [&] { lm.machine.unlock(); });
  const auto refused = log.with_message("lock request refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("stage"), "input_guard");
  EXPECT_EQ(refused[0].field("reason"), "not_locked");
  EXPECT_EQ(log.count("lock input reader ended"), 2u);
  EXPECT_TRUE(lm.machine.input_log().empty());
}

TEST(LockInput, AnotherDesktopOrAUacPromptEndsTheReader) {
  LockScreenMachine lm;
  RecordedLog log;
  read_inputs(lm, {vi::Text{"a"}}, true, [&] { lm.machine.set_input_desktop("Screen-saver"); });
  lm.machine.lock(false);
  read_inputs(lm, {vi::Text{"a"}}, true, [&] { lm.machine.uac(true); });
  const auto refused = log.with_message("lock request refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].field("stage"), "input_desktop");
  EXPECT_EQ(refused[0].field("reason"), "not_winlogon");
  EXPECT_EQ(log.count("lock desktop mismatch"), 1u);
  EXPECT_EQ(refused[1].field("stage"), "input_guard");
  EXPECT_EQ(refused[1].field("reason"), "uac_present");
  EXPECT_TRUE(lm.machine.input_log().empty());
}

TEST(LockInput, BadMessagesEndTheReader) {
  LockScreenMachine lm;
  RecordedLog log;
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  const std::vector<uint8_t> empty_length(4, 0);
  ASSERT_TRUE(platform::pipes().write_handle(pipe->write.get(), empty_length));
  std::atomic<bool> enabled{true};
  lm.on_winlogon([&] {
    SystemSecureInput target(1);
    run_lock_input_reader(1, pipe->read.get(), enabled, target);
  });
  EXPECT_EQ(log.fields_of("lock input reader ended"), "code=0");

  auto second = platform::pipes().anonymous_pair();
  ASSERT_TRUE(second);
  ASSERT_TRUE(write_lock_message(
      [&](std::span<const uint8_t> b) -> LockResult<void> {
        (void)platform::pipes().write_handle(second->write.get(), b);
        return {};
      },
      R"({"type":"wobble"})"));
  lm.on_winlogon([&] {
    SystemSecureInput target(1);
    run_lock_input_reader(1, second->read.get(), enabled, target);
  });
  EXPECT_EQ(log.count("lock input decode refused"), 1u);
}

TEST(LockInput, ALimitOrARefusedRecordEndsTheReaderAtInjection) {
  LockScreenMachine lm;
  RecordedLog log;
  read_inputs(lm, {vi::Wheel{0.5f, 0.5f, 0, 12001}, vi::Text{"never"}}, true);
  EXPECT_TRUE(lm.machine.input_log().empty());
  lm.machine.fault({.point = "input.send", .times = 1, .more = {{"short", 1}}});
  read_inputs(lm, {vi::Text{"x"}}, true);
  const auto refused = log.with_message("lock request refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].field("stage"), "input_inject");
  EXPECT_EQ(refused[0].field("reason"), "other");
  EXPECT_EQ(refused[1].field("stage"), "input_inject");
  EXPECT_EQ(refused[1].field("reason"), "send_input_refused");
  EXPECT_EQ(log.fields_of("secure SendInput refused"),
            "error=5 input_size=40 ui_access=0 station=winsta0 thread=winlogon");
  // The refused record was the only one tried.
  EXPECT_EQ(lm.machine.input_log().size(), 1u);
}

void read_until_the_pipe_ends() {
  LockScreenMachine lm;
  auto pipe = platform::pipes().anonymous_pair();
  pipe->write.reset();
  std::atomic<bool> enabled{true};
  lock_input_reader(1, std::move(pipe->read), enabled);
}

void attach_to_an_unlocked_session() {
  LockScreenMachine lm;
  lm.machine.unlock();
  auto pipe = platform::pipes().anonymous_pair();
  std::atomic<bool> enabled{true};
  lock_input_reader(1, std::move(pipe->read), enabled);
}

TEST(LockInputDeathTest, EveryEndOfTheReaderEndsTheHelperWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_until_the_pipe_ends(), ::testing::ExitedWithCode(0), "lock input reader ended");
  EXPECT_EXIT(attach_to_an_unlocked_session(), ::testing::ExitedWithCode(0),
              "lock request refused stage=input_attach code=0 reason=not_locked");
}

}  // namespace
}  // namespace kestrovan::lock
