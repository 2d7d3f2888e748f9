#include "media/pipeline.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

#include "base/error.h"
#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "platform/services.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;

PipelineEvent frame_of(uint32_t width) {
  EncodedFrame f;
  f.width = width;
  return PipelineEvent::Frame{f};
}

uint32_t width_of(const std::optional<PipelineEvent>& e) {
  return e ? std::get<PipelineEvent::Frame>(e->value).frame.width : 0;
}

TEST(EventChannel, HoldsTwoEventsAndBlocksTheThird) {
  auto channel = EventChannel::make();
  EventSender& sender = channel.sender;
  EventReceiver& receiver = channel.receiver;
  ASSERT_TRUE(sender.send(frame_of(1)));
  ASSERT_TRUE(sender.send(frame_of(2)));
  auto third = std::async(std::launch::async, [&] { return sender.send(frame_of(3)); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(width_of(receiver.try_recv()), 1u);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(width_of(receiver.try_recv()), 2u);
  EXPECT_EQ(width_of(receiver.recv_for(1s)), 3u);
  EXPECT_FALSE(receiver.try_recv());
}

// The arrival call comes for each event queued, never for one dropped.
TEST(EventChannel, SendsFailOnceTheReceiverIsGone) {
  std::atomic<int> arrivals = 0;
  auto channel = EventChannel::make(kPipelineEventRoom, [&] { ++arrivals; });
  EventSender sender = std::move(channel.sender);
  ASSERT_TRUE(sender.send(PipelineEvent::WindowGone{}));
  ASSERT_TRUE(sender.send(PipelineEvent::WindowGone{}));
  EXPECT_EQ(arrivals, 2);
  auto blocked =
      std::async(std::launch::async, [&] { return sender.send(PipelineEvent::WindowGone{}); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  { EventReceiver gone = std::move(channel.receiver); }
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(sender.send(PipelineEvent::Failed{"late"}));
  EXPECT_EQ(arrivals, 2);
}

TEST(EventChannel, ReceiverSeesTheLastSenderLeave) {
  auto channel = EventChannel::make();
  EventSender& sender = channel.sender;
  EventReceiver& receiver = channel.receiver;
  {
    EventSender copy = sender;
    ASSERT_TRUE(copy.send(PipelineEvent::Failed{"boom"}));
    EventSender drop = std::move(sender);
  }
  EXPECT_FALSE(receiver.closed());
  const auto e = receiver.recv_for(1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<PipelineEvent::Failed>(e->value).text, "boom");
  EXPECT_TRUE(receiver.closed());
  EXPECT_FALSE(receiver.recv_for(1s));  // returns at once: nobody can send any more
}

TEST(PipelineControl, ScalePercentIsKeptWithinOneToHundred) {
  PipelineControl control;
  EXPECT_EQ(control.bitrate.load(), 0u);
  EXPECT_EQ(control.scale_pct.load(), 100);
  EXPECT_FALSE(control.stop.load());
  const std::pair<unsigned, uint8_t> cases[] = {{0, 1}, {1, 1}, {50, 50}, {100, 100}, {250, 100}};
  for (auto [written, kept] : cases) {
    control.set_scale_pct(written);
    EXPECT_EQ(control.scale_pct.load(), kept) << written;
  }
  control.keyframe_wanted = true;
  EXPECT_TRUE(control.take_keyframe_request());
  EXPECT_FALSE(control.take_keyframe_request());
}

class CaptureThread : public ::testing::Test {
 protected:
  CaptureThread() {
    auto services = std::make_unique<platform::Services>();
    auto clock = std::make_unique<platform::ManualClock>();
    clock_ = clock.get();
    services->clock = std::move(clock);
    scoped_.emplace(std::move(services));
  }
  // Runs `f` on another thread while moving the manual clock on in 20 ms steps whenever
  // something sleeps on it, until `f` returns.
  void run_with_clock(const std::function<void()>& f) {
    auto done = std::async(std::launch::async, f);
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (clock_->sleepers() > 0)
        clock_->advance(20ms);
    }
    done.get();
  }

  platform::ManualClock* clock_ = nullptr;
  std::optional<platform::ScopedServices> scoped_;
};

TEST_F(CaptureThread, StopsAndJoinsWhenTheHandleIsDropped) {
  RecordedLog sink;
  auto channel = EventChannel::make();
  EventSender& sender = channel.sender;
  EventReceiver& receiver = channel.receiver;
  std::promise<std::string> name;
  std::promise<void> started;
  auto handle = std::make_unique<CaptureEncodeHandle>(spawn_capture_encode_thread(
      VideoCodec::Vp9{.chroma = ChromaFormat::I444, .lossless = true}, 30.0f, 2'000'000, sender,
      [&](CaptureEncodeStart start) {
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name.set_value(buf);
        EXPECT_EQ(std::get<VideoCodec::Vp9>(start.codec.kind).chroma, ChromaFormat::I444);
        EXPECT_EQ(start.bitrate, 2'000'000u);
        EXPECT_EQ(start.control->scale_pct.load(), 100);
        started.set_value();
        while (!start.control->stop.load())
          std::this_thread::sleep_for(1ms);
        start.events.send(PipelineEvent::WindowGone{});
      }));
  EXPECT_EQ(name.get_future().get(), "capture-encode");
  started.get_future().wait();
  handle->control().set_scale_pct(0);
  run_with_clock([&] { handle.reset(); });
  EXPECT_EQ(sink.count_containing(log::Level::Warn, "did not stop"), 0u);
  EXPECT_TRUE(receiver.try_recv().has_value());  // the thread ran to its end
}

TEST_F(CaptureThread, AThreadStuckInASendIsLeftBehindAfterThreeSeconds) {
  RecordedLog sink;
  auto channel = EventChannel::make();
  std::atomic<bool> finished{false};
  std::atomic<int> sent{0};
  auto handle = std::make_unique<CaptureEncodeHandle>(spawn_capture_encode_thread(
      VideoCodec::Av1{}, 30.0f, 1'000'000, channel.sender, [&](CaptureEncodeStart start) {
        // Blocks on the third frame: the session never takes any.
        while (start.events.send(frame_of(7)))
          ++sent;
        finished = true;
      }));
  channel.sender = EventSender();
  while (sent.load() < 2)
    std::this_thread::sleep_for(1ms);

  const platform::SteadyTime before = clock_->steady_now();
  run_with_clock([&] { handle.reset(); });
  EXPECT_GE(clock_->steady_now() - before, 3s);
  EXPECT_EQ(sink.count_containing(log::Level::Warn,
                                  "the capture thread did not stop within 3s: leaving it behind"),
            1u);
  EXPECT_FALSE(finished.load());

  // The session going away lets the thread's send fail, and it ends on its own.
  { EventReceiver gone = std::move(channel.receiver); }
  while (!finished.load())
    std::this_thread::sleep_for(1ms);
}

TEST_F(CaptureThread, AFailureLeavingTheBodyIsSwallowed) {
  auto channel = EventChannel::make();
  EventSender& sender = channel.sender;
  EventReceiver& receiver = channel.receiver;
  auto handle = std::make_unique<CaptureEncodeHandle>(spawn_capture_encode_thread(
      VideoCodec::Av1{.hardware = true}, 30.0f, 1'000'000, std::move(sender),
      [](CaptureEncodeStart) { throw Error("encoder exploded"); }));
  run_with_clock([&] { handle.reset(); });
  EXPECT_TRUE(receiver.closed());  // the sender went with the thread
}

}  // namespace
}  // namespace kestrovan::media
