// The session's lock view over real data pipes on the simulated machine (this test process the
// agent in console session 1): the states a view goes through and what it does with input.
#include "media/lock_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/recorded_log_test_support.h"
#include "media/testing/encoder_test_support.h"
#include "media/testing/lock_view_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "protocol/lock_input.h"

namespace kestrovan::media {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using platform::sim::TestMachine;
namespace vi = protocol::viewer_input;
using Outcome = LockViewOutcome::Kind;

std::string outcome_of(const LockView& view, std::chrono::milliseconds wait = 20ms) {
  auto polled = next_lock_view_frame(view, wait);
  if (!polled)
    return polled.error().joined();
  switch (polled->kind) {
    case Outcome::NotLocked:
      return "no view";
    case Outcome::Picture:
      return "picture";
    case Outcome::NoPicture:
      return "nothing new";
    case Outcome::LockOver:
      return "ended";
  }
  return "?";
}

// "handled", "not handled", or the error.
std::string forward(const LockView& view, uint64_t generation, const protocol::ViewerInput& input) {
  const LockForward f = forward_input_to_lock_screen(view.input, generation, input);
  if (f.error)
    return f.error->joined();
  return f.consumed ? "handled" : "not handled";
}
std::string forward(const LockView& view, const protocol::ViewerInput& input) {
  return forward(view, lock_view_generation(view), input);
}

class LockViewTest : public ::testing::Test {
 protected:
  LockViewTest() { machine_.lock(/*cover=*/false); }
  TestMachine machine_;
  RecordedLog log_;
};

TEST_F(LockViewTest, ANewViewHasNothingAndLeavesInputToTheApp) {
  const LockView view = lock_view_new();
  const auto before = platform::clock().steady_now();
  EXPECT_EQ(outcome_of(view, 500ms), "no view");
  EXPECT_LT(platform::clock().steady_now() - before, 400ms);
  EXPECT_EQ(forward(view, vi::MouseMove{0.5f, 0.5f}), "not handled");
  EXPECT_EQ(lock_view_generation(view), 0u);
  EXPECT_FALSE(lock_view_active(view));
  EXPECT_FALSE(lock_view_stopped(view));
}

TEST_F(LockViewTest, AShownViewGivesPicturesAndSendsTheLockScreensInput) {
  PipedLockView lock = piped_lock_view();
  EXPECT_EQ(lock_view_generation(lock.view), 1u);
  EXPECT_TRUE(lock_view_active(lock.view));
  lock.write(moving_picture(64, 48, 0));
  EXPECT_EQ(outcome_of(lock.view), "picture");
  EXPECT_EQ(outcome_of(lock.view), "nothing new");

  EXPECT_EQ(forward(lock.view, vi::MouseButton{0.25f, 1.0f, protocol::MouseButton::Left, true}),
            "handled");
  EXPECT_EQ(forward(lock.view, vi::Clipboard{"secret", false}), "handled");        // nothing sent
  EXPECT_EQ(forward(lock.view, 0, vi::Key{0x41, true, std::nullopt}), "handled");  // stale: dropped
  struct Bad {
    const char* name;
    protocol::ViewerInput input;
  };
  for (const Bad& b :
       {Bad{"x NaN", vi::MouseMove{std::nanf(""), 0.5f}},
        Bad{"y above 1", vi::Wheel{0.5f, 1.5f, 0, 120}},
        Bad{"x below 0", vi::MouseButton{-0.1f, 0, protocol::MouseButton::Left, false}}})
    EXPECT_EQ(forward(lock.view, b.input), lock::kInvalidInputPoint) << b.name;

  // A long text goes in parts cut between characters.
  std::string text;
  while (text.size() < 6000)
    text += "pässwörd\x01";
  EXPECT_EQ(forward(lock.view, vi::Text{text}), "handled");

  std::vector<std::string> sent;
  { lock_view_take(lock.view); }  // the sender goes: what was queued stays for the receiver
  while (auto m = lock.input->receive())
    sent.emplace_back(m->begin(), m->end());
  ASSERT_GE(sent.size(), 3u);
  auto button = protocol::decode_lock_input(sent[0]);
  ASSERT_TRUE(button);
  EXPECT_TRUE(*button == protocol::ViewerInput(
                             vi::MouseButton{0.25f, 1.0f, protocol::MouseButton::Left, true}));
  std::string joined;
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_LE(sent[i].size(), 4096u);
    auto decoded = protocol::decode_lock_input(sent[i]);
    ASSERT_TRUE(decoded) << i;
    joined += std::get<vi::Text>(*decoded).text;
  }
  EXPECT_EQ(joined, text);
}

TEST_F(LockViewTest, WithTheWriterStuckAndSixteenQueuedTheNextInputIsRefused) {
  PipedLockView lock = piped_lock_view();  // nothing takes from the queue
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(forward(lock.view, vi::Key{0x41, i % 2 == 0, std::nullopt}), "handled") << i;
  EXPECT_EQ(forward(lock.view, vi::Key{0x42, true, std::nullopt}), lock::kSecureInputUnavailable);
  lock_view_take(lock.view);
}

TEST_F(LockViewTest, AStoppedHelperKeepsTheViewActiveAndSwallowsInput) {
  PipedLockView lock = piped_lock_view();
  std::weak_ptr<lock::LockLease> lease = lock.view.reader->value().lease;
  lock.writer.reset();  // the helper went while the PC is locked
  lock.reader_copy.reset();
  EXPECT_EQ(outcome_of(lock.view), "nothing new");
  EXPECT_TRUE(lock_view_stopped(lock.view));
  EXPECT_TRUE(lock_view_active(lock.view));
  EXPECT_EQ(lock_view_generation(lock.view), 2u);
  EXPECT_TRUE(lease.expired());
  EXPECT_TRUE(log_.contains("the lock screen's helper stopped: "));
  const auto before = platform::clock().steady_now();
  EXPECT_EQ(outcome_of(lock.view, 60ms), "nothing new");
  EXPECT_GE(platform::clock().steady_now() - before, 60ms);  // the whole wait
  EXPECT_EQ(forward(lock.view, vi::Key{0x41, true, std::nullopt}), "handled");
  lock_view_take(lock.view);
  EXPECT_FALSE(lock_view_stopped(lock.view));
  EXPECT_EQ(outcome_of(lock.view), "no view");
}

TEST_F(LockViewTest, AnUnlockEndsTheViewAndANewSetReplacesTheOld) {
  PipedLockView first = piped_lock_view();
  std::weak_ptr<lock::LockLease> old_lease = first.view.reader->value().lease;
  PipedLockClient second = piped_lock_client();
  lock_view_set(first.view, std::move(second.client));
  EXPECT_TRUE(old_lease.expired());  // the old connection closed before the new one is used
  EXPECT_EQ(lock_view_generation(first.view), 2u);

  machine_.unlock();
  EXPECT_EQ(outcome_of(first.view), "ended");
  EXPECT_FALSE(lock_view_active(first.view));
  EXPECT_FALSE(lock_view_stopped(first.view));
  EXPECT_EQ(outcome_of(first.view), "no view");
  EXPECT_EQ(forward(first.view, vi::MouseMove{0.5f, 0.5f}), "not handled");
}

}  // namespace
}  // namespace kestrovan::media
