// Data-channel handles and the driver's side of their delivery: what the handle answers from the
// core, and how items that find a full queue are held in order, bounded and moved on.
#include <gtest/gtest.h>

#include "webrtc/media/data_channel.h"
#include "webrtc/media/testing/media_test_support.h"
#include "runtime/testing/fake_runtime.h"

namespace kestrovan::webrtc {

using namespace kestrovan::runtime;
namespace {

using testing::await;

template <class T>
std::string error_of(const Result<T, WebrtcError>& r) {
  return r.ok() ? "ok" : r.error().text;
}

DataChannelEvent text(int n) {
  std::string s = std::to_string(n);
  return DataChannelEvent::of_message(
      {Bytes(reinterpret_cast<const std::byte*>(s.data()),
             reinterpret_cast<const std::byte*>(s.data()) + s.size()),
       true});
}

int number_of(const DataChannelEvent& e) {
  EXPECT_EQ(e.code, DataChannelEventCode::TextMessage);
  const auto& d = e.message->data;
  return std::stoi(std::string(reinterpret_cast<const char*>(d.data()), d.size()));
}

class DataChannelTest : public ::testing::Test {
 public:
  explicit DataChannelTest(uint64_t notify_limit = 0)
      : f(testing::make_core(SteadyTime{} + std::chrono::hours(1)), notify_limit) {
    id = f.on_core([](PeerConnectionCore& c) {
      RTCDataChannelInit init;
      init.ordered = false;
      init.max_retransmits = 3;
      init.protocol = "json";
      return c.create_data_channel("input", init).value();
    });
    handle = open_handle(id);
  }

  // As create_data_channel makes it: the queue's sender in data_channels, the handle over its
  // receiver.
  std::shared_ptr<DataChannelHandle> open_handle(uint64_t channel) {
    auto [tx, rx] = channel_of();
    {
      auto map = await(rt, f.shared->data_channels.lock());
      EXPECT_TRUE(data_channel_sender_insert(*map, channel, tx));
    }
    return data_channel_handle_new(f.shared, rx, channel);
  }
  static std::pair<ChannelSender<DataChannelEvent>, ChannelReceiver<DataChannelEvent>>
  channel_of() {
    return channel<DataChannelEvent>(kQueueCapacity);
  }

  void deliver(uint64_t channel, DataChannelEvent e) {
    await(rt, driver_data_channel_events(*f.shared, pending, channel, std::move(e)));
  }
  // Text messages first, first + 1, ... for the channel, in one run.
  void deliver_texts(uint64_t channel, int first, int count) {
    rt.runtime_block_on([](DataChannelTest& t, uint64_t channel, int first, int count) -> Task {
      for (int n = first; n < first + count; ++n) {
        auto e = text(n);
        co_await driver_data_channel_events(*t.f.shared, t.pending, channel, std::move(e));
      }
    }(*this, channel, first, count));
  }

  testing::SharedFixture f;
  AsyncRuntime& rt = *f.runtime;
  uint64_t id = 0;
  std::shared_ptr<DataChannelHandle> handle;
  PendingDeliveries pending;
};

// 300 messages before any recv: 256 in the queue, 44 held in order; a reader that takes them
// one by one wakes the driver each time, and everything comes out in order.
TEST_F(DataChannelTest, ItemsPastTheQueueAreHeldInOrderAndMovedOnAsReadersMakeRoom) {
  deliver_texts(id, 0, 300);
  EXPECT_EQ(pending.held(id), 44u);
  EXPECT_TRUE(f.shared->deliveries_pending);
  EXPECT_FALSE(pending.holding_back());
  rt.runtime_block_on([](DataChannelTest& t) -> Task {
    auto& shared = *t.f.shared;
    std::vector<int> got;
    auto reader = t.rt.runtime_spawn([](DataChannelHandle& h, std::vector<int>& got) -> Task {
      while (got.size() < 301) {
        auto e = co_await h.recv();
        if (!e)
          co_return;
        got.push_back(number_of(*e));
      }
    }(*t.handle, got));
    // The driver's part: a listener first, then the retry, then the wait.
    bool late_sent = false;
    while (!t.pending.empty()) {
      auto room = shared.delivery_room_event.notified();
      const bool still = co_await t.pending.retry(shared);
      if (!late_sent) {
        // A later message goes behind the held ones, though the queue has room now.
        late_sent = true;
        auto late = text(300);  // named: g++ 12 and temporaries of a co_await expression
        co_await driver_data_channel_events(shared, t.pending, t.id, std::move(late));
      }
      if (still)
        co_await std::move(room);
    }
    while (!reader.is_finished())
      co_await t.rt.runtime_yield_now();
    CO_ASSERT(got.size() == 301u);
    for (int n = 0; n < 301; ++n)
      EXPECT_EQ(got[n], n);
    EXPECT_FALSE(shared.deliveries_pending);
  }(*this));
}

TEST_F(DataChannelTest, AChannelHoldingTheBoundHoldsTheCoreBackAndLosesNothing) {
  const size_t queued = kQueueCapacity;
  const size_t bound = PendingDeliveries::kMaxHeldPerChannel;
  deliver_texts(id, 0, static_cast<int>(queued + bound - 1));
  EXPECT_FALSE(pending.holding_back());
  deliver(id, text(static_cast<int>(queued + bound - 1)));
  EXPECT_TRUE(pending.holding_back());
  // What still comes (a close event through the event path) is held, not dropped.
  deliver(id, DataChannelEvent::of_core_event(3));
  EXPECT_EQ(pending.held(id), bound + 1);
  // Two reads make room for two; the retry moves two and the channel is under its bound again.
  for (int n = 0; n < 2; ++n)
    EXPECT_EQ(number_of(*await(rt, handle->recv())), n);
  EXPECT_TRUE(await(rt, pending.retry(*f.shared)));
  EXPECT_EQ(pending.held(id), bound - 1);
  EXPECT_FALSE(pending.holding_back());
}

TEST_F(DataChannelTest, DeliveryWithoutALiveQueueIsLoggedAndDropped) {
  testing::LogCapture log("webrtc::peer_connection::driver");
  deliver(9, text(1));
  // The handle's release removes its entry when data_channels is free...
  const uint64_t second =
      f.on_core([](PeerConnectionCore& c) { return c.create_data_channel("second", {}).value(); });
  auto other = open_handle(second);
  other.reset();
  deliver(second, text(2));
  // ...and leaves it, with its queue closed, when the lock is held at that moment.
  {
    auto map = await(rt, f.shared->data_channels.lock());
    handle.reset();
  }
  deliver(id, text(3));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR Failed to get data_channel: 9 for event",
                             fmt::format("ERROR Failed to get data_channel: {} for event", second),
                             fmt::format("DEBUG data channel {} has no live receiver", id),
                         }));
  EXPECT_TRUE(pending.empty());
}

TEST_F(DataChannelTest, RetryDropsWhatNoLiveQueueWillRead) {
  deliver_texts(id, 0, 260);
  ASSERT_EQ(pending.held(id), 4u);
  handle.reset();  // the entry goes with the handle
  EXPECT_FALSE(await(rt, pending.retry(*f.shared)));
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(f.shared->deliveries_pending);
}

TEST(DataChannelSenderInsertTest, AnOpenQueueIsKeptAndAClosedOneReplaced) {
  DataChannelSenders senders;
  auto [a, a_rx] = channel<DataChannelEvent>(1);
  auto [b, b_rx] = channel<DataChannelEvent>(1);
  EXPECT_TRUE(data_channel_sender_insert(senders, 1, a));
  EXPECT_FALSE(data_channel_sender_insert(senders, 1, b));  // the handle of `a` is alive
  EXPECT_TRUE(senders.at(1) == a);
  { auto gone = std::move(a_rx); }
  EXPECT_TRUE(data_channel_sender_insert(senders, 1, b));
  EXPECT_TRUE(senders.at(1) == b);
}

TEST(DataChannelSendFitsTest, TheLimitCountsOnlyWhileSomethingIsBuffered) {
  struct Case {
    uint64_t buffered;
    size_t length;
    uint64_t limit;
    bool fits;
  };
  const Case cases[] = {
      {900, 200, 1000, false},
      {900, 100, 1000, true},
      {0, 5000, 1000, true},
      {1000, 0, 1000, true},
      {1000, 1, 1000, false},
      {1, SIZE_MAX, kNoSendLimit, true},  // saturates at the limit that means none
      {kNoSendLimit - 1, 2, kNoSendLimit - 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(data_channel_send_fits(c.buffered, c.length, c.limit), c.fits)
        << c.buffered << " + " << c.length << " against " << c.limit;
}

TEST_F(DataChannelTest, GettersAnswerFromTheCore) {
  EXPECT_EQ(handle->id(), id);
  EXPECT_EQ(await(rt, handle->label()).value(), "input");
  EXPECT_FALSE(await(rt, handle->ordered()).value());
  EXPECT_EQ(await(rt, handle->max_retransmits()).value(), 3);
  EXPECT_EQ(await(rt, handle->max_packet_life_time()).value(), std::nullopt);
  EXPECT_EQ(await(rt, handle->protocol()).value(), "json");
  EXPECT_FALSE(await(rt, handle->negotiated()).value());
  EXPECT_EQ(await(rt, handle->ready_state()).value(), RTCDataChannelState::Connecting);
  EXPECT_EQ(await(rt, handle->buffered_amount()).value(), 0u);
  // The getters do not look at the connection's closed flag.
  f.shared->closed = true;
  EXPECT_EQ(await(rt, handle->label()).value(), "input");
}

TEST_F(DataChannelTest, EveryOperationOfAChannelTheCoreDoesNotKnowIsClosed) {
  auto ghost = open_handle(77);
  EXPECT_EQ(ghost->id(), 77u);
  EXPECT_EQ(error_of(await(rt, ghost->label())), "data channel closed");
  EXPECT_EQ(error_of(await(rt, ghost->ready_state())), "data channel closed");
  EXPECT_EQ(error_of(await(rt, ghost->buffered_amount_low_threshold())), "data channel closed");
  EXPECT_EQ(error_of(await(rt, ghost->set_buffered_amount_high_threshold(5))),
            "data channel closed");
  EXPECT_EQ(error_of(await(rt, ghost->send_text("x"))), "data channel closed");
  EXPECT_EQ(error_of(await(rt, ghost->send_nowait({}))), "data channel closed");
  EXPECT_EQ(error_of(await(rt, ghost->close())), "data channel closed");
}

TEST_F(DataChannelTest, SendingBeforeTheStreamIsOpenAndAfterTheConnectionClosed) {
  EXPECT_EQ(error_of(await(rt, handle->send_text("hello"))), "data channel is not open yet");
  EXPECT_EQ(error_of(await(rt, handle->send_text_nowait("hello"))), "data channel is not open yet");
  EXPECT_TRUE(await(rt, handle->wait_writable()).ok());  // no limit: at once
  f.shared->closed = true;
  EXPECT_EQ(error_of(await(rt, handle->wait_writable())), "data channel closed");
  EXPECT_EQ(error_of(await(rt, handle->send({}))), "data channel closed");
  EXPECT_EQ(error_of(await(rt, handle->send_nowait({}))), "data channel closed");
}

TEST_F(DataChannelTest, CloseTwiceSucceedsAndWakesTheDriverEachTime) {
  ASSERT_TRUE(await(rt, handle->close()).ok());
  f.shared->write_pending = false;  // what the driver's pass does
  ASSERT_TRUE(await(rt, handle->close()).ok());
  ASSERT_TRUE(await(rt, handle->set_buffered_amount_low_threshold(10)).ok());
  auto commands = testing::drain(*f.commands);
  ASSERT_EQ(commands.size(), 2u);  // the third found one pending
  EXPECT_TRUE(std::holds_alternative<WriteNotify>(commands[0]));
}

TEST_F(DataChannelTest, ARecvWhileItemsAreHeldWakesTheDriver) {
  deliver(id, text(1));
  rt.runtime_block_on([](DataChannelTest& t) -> Task {
    bool woken = false;
    auto waiter = t.rt.runtime_spawn([](PeerConnectionShared& s, bool& woken) -> Task {
      co_await s.delivery_room_event.notified();
      woken = true;
    }(*t.f.shared, woken));
    co_await t.rt.runtime_yield_now();
    auto first = co_await t.handle->recv();  // nothing held: no wake-up
    EXPECT_EQ(number_of(*first), 1);
    co_await t.rt.runtime_yield_now();
    EXPECT_FALSE(woken);
    t.f.shared->deliveries_pending = true;
    auto two = text(2);
    co_await driver_data_channel_events(*t.f.shared, t.pending, t.id, std::move(two));
    auto second = co_await t.handle->recv();
    EXPECT_EQ(number_of(*second), 2);
    while (!waiter.is_finished())
      co_await t.rt.runtime_yield_now();
    EXPECT_TRUE(woken);
  }(*this));
}

}  // namespace
}  // namespace kestrovan::webrtc
