#include "webrtc/media/data_channel.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>

#include "base/log.h"

namespace kestrovan::webrtc {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kDriverLog = "webrtc::peer_connection::driver";
const char kClosed[] = "data channel closed";
const char kNotOpen[] = "data channel is not open yet";
const char kBufferFull[] = "data channel send buffer full";
// How often a sender waiting for room looks again when the driver does not wake it.
constexpr auto kWritablePoll = std::chrono::milliseconds(50);

WebrtcError closed_error() {
  return core_error(kClosed);
}

// The core step of every send, with the core locked and the channel found.
Result<void, WebrtcError> send_on_core(PeerConnectionCore& core,
                                       uint64_t id,
                                       const CoreDataChannel& channel,
                                       RTCDataChannelMessage message,
                                       SteadyTime now) {
  if (!channel.stream_exists)
    return Err{
        core_error(channel.ready_state == RTCDataChannelState::Connecting ? kNotOpen : kClosed)};
  return core_data_channel_send(core, id, std::move(message), now);
}

RTCDataChannelMessage message_of(std::span<const std::byte> bytes, bool is_string) {
  return {Bytes(bytes.begin(), bytes.end()), is_string};
}

}  // namespace

DataChannelHandle::DataChannelHandle(std::shared_ptr<PeerConnectionShared> shared,
                                     ChannelReceiver<DataChannelEvent> receiver,
                                     uint64_t id)
    : shared_(std::move(shared)),
      receiver_(
          std::make_shared<AsyncMutex<ChannelReceiver<DataChannelEvent>>>(std::move(receiver))),
      id_(id) {}

DataChannelHandle::~DataChannelHandle() {
  if (auto senders = shared_->data_channels.try_lock())
    (*senders)->erase(id_);
}

std::shared_ptr<DataChannelHandle> data_channel_handle_new(
    std::shared_ptr<PeerConnectionShared> shared,
    ChannelReceiver<DataChannelEvent> receiver,
    uint64_t id) {
  return std::make_shared<DataChannelHandle>(std::move(shared), std::move(receiver), id);
}

template <class F>
auto DataChannelHandle::getter(F f) {
  using T = std::invoke_result_t<F&, const CoreDataChannel&>;
  return with_core(shared_,
                   [id = id_, f = std::move(f)](PeerConnectionCore& c) -> Result<T, WebrtcError> {
                     auto channel = core_data_channel(c, id);
                     if (!channel)
                       return Err{closed_error()};
                     return f(*channel);
                   });
}

Future<Result<std::string, WebrtcError>> DataChannelHandle::label() {
  return getter([](const CoreDataChannel& c) { return c.label; });
}
Future<Result<bool, WebrtcError>> DataChannelHandle::ordered() {
  return getter([](const CoreDataChannel& c) { return c.ordered; });
}
Future<Result<std::optional<uint16_t>, WebrtcError>> DataChannelHandle::max_packet_life_time() {
  return getter([](const CoreDataChannel& c) { return c.max_packet_life_time; });
}
Future<Result<std::optional<uint16_t>, WebrtcError>> DataChannelHandle::max_retransmits() {
  return getter([](const CoreDataChannel& c) { return c.max_retransmits; });
}
Future<Result<std::string, WebrtcError>> DataChannelHandle::protocol() {
  return getter([](const CoreDataChannel& c) { return c.protocol; });
}
Future<Result<bool, WebrtcError>> DataChannelHandle::negotiated() {
  return getter([](const CoreDataChannel& c) { return c.negotiated; });
}
Future<Result<RTCDataChannelState, WebrtcError>> DataChannelHandle::ready_state() {
  return getter([](const CoreDataChannel& c) { return c.ready_state; });
}
Future<Result<uint32_t, WebrtcError>> DataChannelHandle::buffered_amount_high_threshold() {
  return getter([](const CoreDataChannel& c) { return c.buffered_amount_high_threshold; });
}
Future<Result<uint32_t, WebrtcError>> DataChannelHandle::buffered_amount_low_threshold() {
  return getter([](const CoreDataChannel& c) { return c.buffered_amount_low_threshold; });
}
Future<Result<uint64_t, WebrtcError>> DataChannelHandle::buffered_amount() {
  return getter([](const CoreDataChannel& c) { return c.buffered_amount; });
}

Future<Result<void, WebrtcError>> DataChannelHandle::set_threshold(bool high, uint32_t value) {
  auto set = with_core(shared_, [id = id_, high, value](PeerConnectionCore& c) {
    return high ? core_set_buffered_amount_high_threshold(c, id, value)
                : core_set_buffered_amount_low_threshold(c, id, value);
  });
  if (!co_await std::move(set))
    co_return Err{closed_error()};
  co_await peer_connection_notify_write(*shared_);
  co_return Ok{};
}

Future<Result<void, WebrtcError>> DataChannelHandle::set_buffered_amount_high_threshold(
    uint32_t v) {
  return set_threshold(true, v);
}
Future<Result<void, WebrtcError>> DataChannelHandle::set_buffered_amount_low_threshold(uint32_t v) {
  return set_threshold(false, v);
}

Future<Result<void, WebrtcError>> DataChannelHandle::wait_writable() {
  if (shared_->closed)
    co_return Err{closed_error()};
  const uint64_t limit = shared_->notify_limit;
  if (limit == kNoSendLimit)
    co_return Ok{};
  for (;;) {
    if (shared_->closed)
      co_return Err{closed_error()};
    auto read = getter([](const CoreDataChannel& c) { return c.buffered_amount; });
    auto buffered = co_await std::move(read);
    if (!buffered.ok())
      co_return Err{buffered.error()};
    if (*buffered < limit)
      co_return Ok{};
    // Woken by the driver's pass, or after the poll interval, whichever comes first.
    auto either =
        shared_->driver_state_event.notified() || shared_->runtime->runtime_sleep(kWritablePoll);
    co_await std::move(either);
  }
}

Future<Result<void, WebrtcError>> DataChannelHandle::send_through_core(
    RTCDataChannelMessage message,
    std::optional<uint64_t> limit) {
  const SteadyTime now = shared_->runtime->runtime_now();
  auto send = with_core(
      shared_,
      [id = id_, now, limit,
       m = std::move(message)](PeerConnectionCore& c) mutable -> Result<void, WebrtcError> {
        auto channel = core_data_channel(c, id);
        if (!channel)
          return Err{closed_error()};
        if (limit && !data_channel_send_fits(channel->buffered_amount, m.data.size(), *limit))
          return Err{core_error(kBufferFull)};
        return send_on_core(c, id, *channel, std::move(m), now);
      });
  auto sent = co_await std::move(send);
  if (!sent.ok())
    co_return sent;
  co_await peer_connection_notify_write(*shared_);
  co_return Ok{};
}

Future<Result<void, WebrtcError>> DataChannelHandle::send_waiting(RTCDataChannelMessage message) {
  if (auto writable = co_await wait_writable(); !writable.ok())
    co_return writable;
  co_return co_await send_through_core(std::move(message), std::nullopt);
}

Future<Result<void, WebrtcError>> DataChannelHandle::send_now(RTCDataChannelMessage message) {
  if (shared_->closed)
    co_return Err{closed_error()};
  co_return co_await send_through_core(std::move(message), shared_->notify_limit);
}

Future<Result<void, WebrtcError>> DataChannelHandle::send(Bytes data) {
  return send_waiting({std::move(data), false});
}
Future<Result<void, WebrtcError>> DataChannelHandle::send_text(std::string_view text) {
  return send_waiting(message_of(std::as_bytes(std::span(text)), true));
}
Future<Result<void, WebrtcError>> DataChannelHandle::send_nowait(Bytes data) {
  return send_now({std::move(data), false});
}
Future<Result<void, WebrtcError>> DataChannelHandle::send_text_nowait(std::string_view text) {
  return send_now(message_of(std::as_bytes(std::span(text)), true));
}

Future<std::optional<DataChannelEvent>> DataChannelHandle::recv() {
  std::optional<DataChannelEvent> event;
  {
    auto rx = co_await receiver_->lock();
    event = co_await rx->recv();
  }
  if (event && shared_->deliveries_pending)
    shared_->delivery_room_event.notify_all();
  co_return event;
}

Future<Result<void, WebrtcError>> DataChannelHandle::close() {
  const SteadyTime now = shared_->runtime->runtime_now();
  auto close = with_core(shared_, [id = id_, now](PeerConnectionCore& c) {
    return core_data_channel_close(c, id, now);
  });
  auto closed = co_await std::move(close);
  if (!closed.ok())
    co_return closed;
  co_await peer_connection_notify_write(*shared_);
  co_return Ok{};
}

bool data_channel_sender_insert(DataChannelSenders& senders,
                                uint64_t id,
                                ChannelSender<DataChannelEvent> sender) {
  auto it = senders.find(id);
  if (it == senders.end()) {
    senders.emplace(id, std::move(sender));
    return true;
  }
  if (!it->second.is_closed())
    return false;
  senders.erase(it);
  senders.emplace(id, std::move(sender));
  return true;
}

bool data_channel_send_fits(uint64_t buffered, size_t length, uint64_t limit) {
  if (buffered == 0)
    return true;
  const uint64_t total = length > kNoSendLimit - buffered ? kNoSendLimit : buffered + length;
  return total <= limit;
}

// ---- The driver's side ----

size_t PendingDeliveries::held(uint64_t id) const {
  auto it = held_.find(id);
  return it == held_.end() ? 0 : it->second.size();
}

void PendingDeliveries::count_full(size_t before, size_t after) {
  const bool was = before >= kMaxHeldPerChannel;
  const bool is = after >= kMaxHeldPerChannel;
  if (is && !was)
    ++full_channels_;
  if (was && !is)
    --full_channels_;
}

void PendingDeliveries::append(uint64_t id, DataChannelEvent event) {
  auto& queue = held_[id];
  queue.push_back(std::move(event));
  count_full(queue.size() - 1, queue.size());
}

Future<bool> PendingDeliveries::retry(PeerConnectionShared& shared) {
  if (held_.empty())
    co_return false;
  // A copy, used without the lock.
  std::optional<DataChannelSenders> copy;
  {
    auto map = co_await shared.data_channels.lock();
    copy.emplace(*map);
  }
  const DataChannelSenders& senders = *copy;
  for (auto it = held_.begin(); it != held_.end();) {
    auto& queue = it->second;
    const size_t before = queue.size();
    auto sender = senders.find(it->first);
    if (sender == senders.end()) {
      queue.clear();
    } else {
      while (!queue.empty()) {
        auto r = sender->second.try_send(std::move(queue.front()));
        if (r.ok()) {
          queue.pop_front();
          continue;
        }
        auto refused = std::move(r).take_error();
        if (refused.kind == TrySendError<DataChannelEvent>::Kind::Full) {
          queue.front() = std::move(refused.message);
          break;
        }
        queue.clear();  // nobody will read it
      }
    }
    count_full(before, queue.size());
    it = queue.empty() ? held_.erase(it) : std::next(it);
  }
  shared.deliveries_pending = !held_.empty();
  co_return !held_.empty();
}

Future<void> driver_data_channel_events(PeerConnectionShared& shared,
                                        PendingDeliveries& pending,
                                        uint64_t id,
                                        DataChannelEvent event) {
  if (pending.holds(id)) {
    pending.append(id, std::move(event));
    co_return;
  }
  std::optional<ChannelSender<DataChannelEvent>> sender;
  {
    auto map = co_await shared.data_channels.lock();
    if (auto it = map->find(id); it != map->end())
      sender.emplace(it->second);
  }
  if (!sender) {
    KLOG_ERROR(kDriverLog, fmt::format("Failed to get data_channel: {} for event", id));
    co_return;
  }
  auto r = sender->try_send(std::move(event));
  if (r.ok())
    co_return;
  auto refused = std::move(r).take_error();
  if (refused.kind == TrySendError<DataChannelEvent>::Kind::Full) {
    pending.append(id, std::move(refused.message));
    shared.deliveries_pending = true;
    co_return;
  }
  KLOG_DEBUG(kDriverLog, fmt::format("data channel {} has no live receiver", id));
}

}  // namespace kestrovan::webrtc
