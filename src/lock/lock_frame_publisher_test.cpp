#include "lock/lock_frame_publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/recorded_log_test_support.h"
#include "lock/lock_protocol.h"
#include "lock/testing/lock_pipe_peers.h"
#include "lock/testing/lock_screen_machine.h"
#include "platform/sessions.h"
#include "platform/sim/sim_sessions.h"

namespace kestrovan::lock {
namespace {

using namespace std::chrono_literals;
using testing::LockScreenMachine;

// Reads frames off the frame pipe on its own thread until the pipe ends.
class FrameReader {
 public:
  using OnFrame = std::function<void(size_t index, const LockFrameInfo& info)>;
  FrameReader(platform::OwnedHandle pipe, OnFrame on_frame = {})
      : pipe_(std::move(pipe)), thread_([this, on_frame] { run(on_frame); }) {}
  ~FrameReader() { join(); }
  void join() {
    if (thread_.joinable())
      thread_.join();
  }
  std::vector<LockFrameInfo> frames;  // read after join()
  bool bad = false;

 private:
  bool read_exact(std::span<uint8_t> out) {
    while (!out.empty()) {
      auto n = platform::pipes().read_handle(pipe_.get(), out);
      if (!n || *n == 0)
        return false;
      out = out.subspan(*n);
    }
    return true;
  }
  void run(const OnFrame& on_frame) {
    for (;;) {
      std::array<uint8_t, kLockFrameHeaderBytes> header{};
      if (!read_exact(header))
        return;
      auto info = parse_lock_frame_header(header);
      if (!info) {
        bad = true;
        return;
      }
      std::vector<uint8_t> payload(info->byte_length);
      if (!read_exact(payload)) {
        bad = true;
        return;
      }
      frames.push_back(*info);
      if (on_frame)
        on_frame(frames.size(), *info);
    }
  }
  platform::OwnedHandle pipe_;
  std::thread thread_;
};

// The sessions family with changes to the machine made when the run first looks at the input
// desktop (or, with `at_lock_state`, at the lock state) at or after their time, so that they
// fall at fixed points of the run.
class ScheduledSessions final : public platform::Sessions {
 public:
  struct Change {
    platform::SteadyTime at;
    std::function<void()> change;
    bool at_lock_state = false;
  };
  ScheduledSessions(std::unique_ptr<platform::Sessions> inner, std::vector<Change> changes)
      : inner_(std::move(inner)), changes_(std::move(changes)) {}
  uint32_t console_session() override { return inner_->console_session(); }
  platform::Outcome<uint32_t> session_of(uint32_t pid) override { return inner_->session_of(pid); }
  platform::Outcome<bool> lock_state(uint32_t session) override {
    return inner_->lock_state(session);
  }
  platform::Outcome<platform::SessionInfoEx> session_info_ex(uint32_t session) override {
    apply(true);
    return inner_->session_info_ex(session);
  }
  platform::Outcome<std::unique_ptr<platform::DesktopHandle>> open_input_desktop(
      uint32_t access) override {
    apply(false);
    return inner_->open_input_desktop(access);
  }
  std::string thread_desktop() override { return inner_->thread_desktop(); }
  platform::Outcome<void> set_thread_desktop(platform::DesktopHandle& d) override {
    return inner_->set_thread_desktop(d);
  }
  platform::Outcome<std::string> window_station_name() override {
    return inner_->window_station_name();
  }
  uint32_t set_execution_state(uint32_t flags) override {
    return inner_->set_execution_state(flags);
  }

 private:
  void apply(bool at_lock_state) {
    const auto now = platform::clock().steady_now();
    while (next_ < changes_.size() && changes_[next_].at <= now &&
           changes_[next_].at_lock_state == at_lock_state)
      changes_[next_++].change();
  }

  std::unique_ptr<platform::Sessions> inner_;
  std::vector<Change> changes_;
  size_t next_ = 0;
};

struct PublishRun {
  LockError failure{std::string()};
  std::string stage = "capture_loop";
};

// Opens the capture and publishes on a thread attached to Winlogon until the run fails.
PublishRun publish(LockScreenMachine& lm,
                   platform::OwnedHandle frame_pipe,
                   std::atomic<bool>& enabled) {
  PublishRun run;
  lm.on_winlogon([&] {
    std::optional<LockCapture> capture;
    auto opened = open_lock_capture(1);
    ASSERT_TRUE(opened) << opened.error().joined();
    capture.emplace(std::move(*opened));
    FrameWriteWatch watch;
    run.failure = publish_lock_frames(std::move(frame_pipe), run.stage, 1, enabled, capture, watch);
  });
  return run;
}

TEST(LockFramePublisher, PublishesUntilTheSessionIsUnlocked) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  std::atomic<bool> enabled{false};
  std::atomic<bool> enabled_at_second{false};
  FrameReader reader(std::move(pipe->read), [&](size_t index, const LockFrameInfo&) {
    if (index == 2)
      enabled_at_second = enabled.load();
    if (index == 3)
      lm.machine.unlock();
  });
  const PublishRun run = publish(lm, std::move(pipe->write), enabled);
  reader.join();
  EXPECT_EQ(std::string(run.failure.what()), kSessionNotLocked);
  EXPECT_FALSE(reader.bad);
  ASSERT_GE(reader.frames.size(), 3u);
  EXPECT_EQ(reader.frames[0], (LockFrameInfo{256000, 320, 200, 0}));
  EXPECT_TRUE(enabled_at_second.load());
  EXPECT_EQ(log.fields_of("lock first frame ready to publish"),
            "width=320 height=200 bytes=256000");
  EXPECT_EQ(log.count("lock first frame ready to publish"), 1u);
  EXPECT_EQ(log.count("lock first frame published"), 1u);
  const auto refused = log.with_message("lock request refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("reason"), "not_locked");
}

TEST(LockFramePublisher, ACoverThatComesAndGoesPausesCaptureAndInput) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  const auto t0 = lm.now();
  const auto root = lm.machine.root();
  std::atomic<bool> enabled{false};
  bool enabled_while_covered = true;
  size_t frames_before_cover = 0;
  std::atomic<size_t> frames{0};
  auto& services = lm.machine.services();
  services.sessions = std::make_unique<ScheduledSessions>(
      std::move(services.sessions),
      std::vector<ScheduledSessions::Change>{
          {t0 + 200ms,
           [&] {
             frames_before_cover = frames.load();
             ASSERT_TRUE(platform::sim::lock_session(root, true));
           }},
          {t0 + 1200ms,
           [&] {
             enabled_while_covered = enabled.load();
             ASSERT_TRUE(platform::sim::lock_session(root, false));
           }},
          {t0 + 2000ms, [&] { ASSERT_TRUE(platform::sim::unlock_session(root)); }, true},
      });
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  FrameReader reader(std::move(pipe->read), [&](size_t, const LockFrameInfo&) { ++frames; });
  const PublishRun run = publish(lm, std::move(pipe->write), enabled);
  reader.join();
  EXPECT_EQ(std::string(run.failure.what()), kSessionNotLocked);
  EXPECT_GE(frames_before_cover, 1u);
  EXPECT_GT(reader.frames.size(), frames_before_cover);
  EXPECT_FALSE(enabled_while_covered);
  EXPECT_EQ(log.count("lock cover returned; secure capture and input paused"), 1u);
  EXPECT_EQ(log.count("Winlogon frame verified after capture recovery"), 1u);
  EXPECT_EQ(log.count("lock first frame published"), 1u);
}

TEST(LockFramePublisher, ACoverUpForFiveSecondsEndsTheRun) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  const auto t0 = lm.now();
  const auto root = lm.machine.root();
  platform::SteadyTime covered{};
  auto& services = lm.machine.services();
  services.sessions = std::make_unique<ScheduledSessions>(
      std::move(services.sessions), std::vector<ScheduledSessions::Change>{
                                        {t0 + 100ms, [&] {
                                           covered = platform::clock().steady_now();
                                           ASSERT_TRUE(platform::sim::lock_session(root, true));
                                         }}});
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  std::atomic<bool> enabled{false};
  FrameReader reader(std::move(pipe->read));
  const PublishRun run = publish(lm, std::move(pipe->write), enabled);
  reader.join();
  EXPECT_EQ(std::string(run.failure.what()), kCaptureRecoveryTimedOut);
  EXPECT_FALSE(enabled.load());
  EXPECT_GE(lm.now() - covered, 5s);
  EXPECT_LT(lm.now() - covered, 5100ms);
  EXPECT_EQ(log.count("lock cover returned; secure capture and input paused"), 1u);
  const auto refused = log.with_message("lock request refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("stage"), run.stage);
  // The cover met the picture just taken.
  EXPECT_EQ(run.stage, kStageCaptureNextFrame);
}

TEST(LockFramePublisher, AWriteToAClosedPipeEndsTheRunAtItsStage) {
  LockScreenMachine lm;
  RecordedLog log;
  lm.machine.set_monitors({{.rect = {0, 0, 320, 200}}});
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  pipe->read.reset();
  std::atomic<bool> enabled{false};
  const PublishRun run = publish(lm, std::move(pipe->write), enabled);
  EXPECT_EQ(run.failure.system_error_number(), platform::win::kBrokenPipe);
  EXPECT_EQ(run.stage, kStageFrameHeaderWrite);
  EXPECT_FALSE(enabled.load());
  EXPECT_EQ(log.with_message("lock request refused").at(0).field("stage"), kStageFrameHeaderWrite);
}

TEST(LockFramePublisher, WritesPayloadsInPiecesUnderTheWatch) {
  testing::PipesScope pipes;
  auto pipe = platform::pipes().anonymous_pair();
  ASSERT_TRUE(pipe);
  std::vector<uint8_t> payload(3 * kLockFrameWriteChunk + 5);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      auto n = platform::pipes().read_handle(pipe->read.get(), buffer);
      if (!n || *n == 0)
        return;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  FrameWriteWatch watch;
  EXPECT_TRUE(wait_lock_frame_write(watch, pipe->write.get(), payload, kStageFramePayloadWrite));
  EXPECT_FALSE(watch.shared().state.started);
  // A watch that has reported a stall refuses every later write.
  watch.shared().state.reported = true;
  const auto refused =
      wait_lock_frame_write(watch, pipe->write.get(), payload, kStageFrameHeaderWrite);
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::string(refused.error().what()).find(kFrameWriteTimedOut), 0u);
  pipe->write.reset();
  reader.join();
  EXPECT_EQ(got, payload);
}

// Writes each log line to standard error, where the death test reads it.
class StderrLog final : public log::Sink {
 public:
  StderrLog() { log::replace_sink_for_testing(this); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::fprintf(stderr, "%s\n", log::format_body(r).c_str());
  }
};

// A payload write whose reader stops after 100 kB, under a watch with a short limit.
[[noreturn]] void stall_in_mid_payload() {
  StderrLog sink;
  testing::PipesScope pipes;
  auto pipe = platform::pipes().anonymous_pair();
  std::thread([&] {
    std::vector<uint8_t> some(kLockFrameHeaderBytes + 100'000);
    size_t have = 0;
    while (have < some.size()) {
      auto n = platform::pipes().read_handle(pipe->read.get(), std::span(some).subspan(have));
      if (!n || *n == 0)
        break;
      have += *n;
    }
    std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  auto watch = spawn_lock_frame_write_watch(300ms, 20ms);
  const std::vector<uint8_t> header(kLockFrameHeaderBytes);
  const std::vector<uint8_t> payload(8 << 20);
  (void)wait_lock_frame_write(*watch, pipe->write.get(), header, kStageFrameHeaderWrite);
  (void)wait_lock_frame_write(*watch, pipe->write.get(), payload, kStageFramePayloadWrite);
  std::_Exit(3);
}

TEST(LockFramePublisherDeathTest, AReaderStoppingInMidPayloadEndsTheHelper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      stall_in_mid_payload(), ::testing::ExitedWithCode(1),
      "lock helper cancellation requested stage=frame_payload_write reason=frame_write_stalled "
      "timeout_ms=300");
}

}  // namespace
}  // namespace kestrovan::lock
