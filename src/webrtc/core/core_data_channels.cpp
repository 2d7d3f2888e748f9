// Data channels over the SCTP transport (RFC 8831, 8832): the core's records by its own ids, the
// transport's channels behind them, their events, and the bounded second output.
//
// A channel's ready state is the core's: connecting until the transport opens it, open, closing
// when the peer begins to close it, closed when either side's close is done. The application's
// close detaches the stream at once (the channel reads closed) and the closed event follows when
// the transport has reset both directions.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "rtc/dtls_endpoint.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

constexpr std::string_view kTarget = "webrtc::peer_connection::core";
// Closed channels the core still answers for; older ones are forgotten.
constexpr size_t kMaxClosedChannels = 1024;

WebrtcError channel_closed() {
  return core_error("data channel closed");
}

enum EventKind : uint64_t {
  kOpened = 0,
  kClosed = 3,
  kBufferedAmountLow = 4,
  kBufferedAmountHigh = 5,
};

}  // namespace

rtc::SctpTransport* PeerConnectionCore::sctp() const {
  return endpoint_ ? endpoint_->sctp() : nullptr;
}

DataChannelRecord* PeerConnectionCore::find_channel(uint64_t id) {
  for (auto& c : data_channels_)
    if (c.id == id)
      return &c;
  return nullptr;
}

const DataChannelRecord* PeerConnectionCore::data_channel(uint64_t id) const {
  return const_cast<PeerConnectionCore*>(this)->find_channel(id);
}

DataChannelRecord* PeerConnectionCore::find_channel_by_transport(uint64_t transport_id) {
  auto it = channel_by_transport_.find(transport_id);
  return it == channel_by_transport_.end() ? nullptr : find_channel(it->second);
}

void PeerConnectionCore::open_pending_channels() {
  auto* t = sctp();
  if (!t)
    return;
  for (auto& c : data_channels_) {
    if (c.transport_id || c.remote || c.state != RTCDataChannelState::Connecting)
      continue;
    rtc::DataChannelInit init;
    init.label = c.label;
    init.protocol = c.init.protocol;
    init.ordered = c.init.ordered;
    init.max_packet_life_time = c.init.max_packet_life_time;
    init.max_retransmits = c.init.max_retransmits;
    init.negotiated = c.init.negotiated;
    init.id = c.init.id;
    auto id = t->create_data_channel(std::move(init));
    if (!id) {
      KLOG_WARN(kTarget, "a data channel cannot open", {"label", c.label}, {"error", id.error()});
      c.state = RTCDataChannelState::Closed;
      ++data_channels_closed_;
      queue_event(DataChannelStateEvent{kClosed, c.id});
      continue;
    }
    c.transport_id = *id;
    channel_by_transport_[*id] = c.id;
    if (c.buffered_amount_low_threshold)
      (void)t->set_buffered_amount_low_threshold(*id, c.buffered_amount_low_threshold);
    if (c.buffered_amount_high_threshold)
      (void)t->set_buffered_amount_high_threshold(*id, c.buffered_amount_high_threshold);
  }
}

void PeerConnectionCore::handle_sctp_events() {
  auto* t = sctp();
  if (!t)
    return;
  while (auto e = t->poll_event()) {
    const auto* info = t->channel(e->channel);
    DataChannelRecord* c = find_channel_by_transport(e->channel);
    using Kind = rtc::DataChannelEventKind;
    if (!c) {
      if (e->kind != Kind::Open || !info || !info->remote)
        continue;
      // A channel the peer opened.
      DataChannelRecord r;
      r.id = next_data_channel_id_++;
      r.label = info->label;
      r.init.protocol = info->protocol;
      r.init.ordered = info->ordered;
      r.init.max_packet_life_time = info->max_packet_life_time;
      r.init.max_retransmits = info->max_retransmits;
      r.remote = true;
      r.state = RTCDataChannelState::Open;
      r.transport_id = e->channel;
      r.stream = info->stream;
      channel_by_transport_[e->channel] = r.id;
      data_channels_.push_back(std::move(r));
      ++data_channels_opened_;
      KLOG_DEBUG(kTarget, "the peer opened a data channel", {"label", info->label});
      queue_event(DataChannelStateEvent{kOpened, data_channels_.back().id});
      continue;
    }
    switch (e->kind) {
      case Kind::Open:
        if (c->state == RTCDataChannelState::Connecting) {
          c->state = RTCDataChannelState::Open;
          c->stream = info ? info->stream : std::nullopt;
          ++data_channels_opened_;
          queue_event(DataChannelStateEvent{kOpened, c->id});
        }
        break;
      case Kind::Closing:
        if (c->state == RTCDataChannelState::Open)
          c->state = RTCDataChannelState::Closing;
        break;
      case Kind::Error:
        break;  // the Close that follows ends the channel
      case Kind::Close:
        c->state = RTCDataChannelState::Closed;
        c->transport_id.reset();
        channel_by_transport_.erase(e->channel);
        t->remove_channel(e->channel);
        ++data_channels_closed_;
        queue_event(DataChannelStateEvent{kClosed, c->id});
        break;
      case Kind::BufferedAmountLow:
        queue_event(DataChannelStateEvent{kBufferedAmountLow, c->id});
        break;
      case Kind::BufferedAmountHigh:
        queue_event(DataChannelStateEvent{kBufferedAmountHigh, c->id});
        break;
    }
  }
  // Forget the oldest closed channels past the bound (a peer may open and close channels
  // without end).
  size_t closed = static_cast<size_t>(
      std::count_if(data_channels_.begin(), data_channels_.end(),
                    [](const auto& c) { return c.state == RTCDataChannelState::Closed; }));
  for (auto it = data_channels_.begin();
       closed > kMaxClosedChannels && it != data_channels_.end();) {
    if (it->state == RTCDataChannelState::Closed &&
        std::none_of(channel_by_transport_.begin(), channel_by_transport_.end(),
                     [&](const auto& m) { return m.second == it->id; })) {
      it = data_channels_.erase(it);
      --closed;
    } else {
      ++it;
    }
  }
}

void PeerConnectionCore::take_sctp_messages() {
  auto* t = sctp();
  if (!t)
    return;
  auto full = [&] {
    return received_data_.size() >= kMaxQueuedDataMessages ||
           received_data_bytes_ >= kMaxQueuedDataBytes;
  };
  while (!full()) {
    auto m = t->poll_message();
    if (!m)
      break;
    DataChannelRecord* c = find_channel_by_transport(m->channel);
    if (!c)
      continue;  // the channel is gone; the transport logged it
    ++c->messages_received;
    c->bytes_received += m->message.data.size();
    received_data_bytes_ += m->message.data.size();
    received_data_.push_back(ReceivedDataChannelMessage{
        c->id, RTCDataChannelMessage{std::move(m->message.data), m->message.is_string}});
  }
  if (full() && !sctp_paused_) {
    KLOG_DEBUG(kTarget, "data-channel messages wait in SCTP until the reader catches up",
               {"queued", received_data_.size()});
    sctp_paused_ = true;
    t->set_receive_paused(true);
  }
}

void PeerConnectionCore::resume_sctp_when_drained() {
  if (!sctp_paused_ || received_data_.size() > kMaxQueuedDataMessages / 2 ||
      received_data_bytes_ > kMaxQueuedDataBytes / 2)
    return;
  sctp_paused_ = false;
  if (auto* t = sctp())
    t->set_receive_paused(false);
}

std::optional<ReceivedMessage> PeerConnectionCore::poll_received_data() {
  if (received_data_.empty())
    return std::nullopt;
  ReceivedMessage m = std::move(received_data_.front());
  received_data_.pop_front();
  received_data_bytes_ -= std::get<ReceivedDataChannelMessage>(m).message.data.size();
  // Reading resumes at the next handle_timeout, which runs at once.
  if (sctp_paused_)
    secure_work_due_ = true;
  return m;
}

std::optional<uint64_t> PeerConnectionCore::data_channel_buffered_amount(uint64_t id) const {
  const auto* c = data_channel(id);
  if (!c)
    return std::nullopt;
  const auto* t = sctp();
  return t && c->transport_id ? t->buffered_amount(*c->transport_id) : 0;
}

Result<void, WebrtcError> PeerConnectionCore::data_channel_set_buffered_amount_low_threshold(
    uint64_t id,
    uint32_t value) {
  auto* c = find_channel(id);
  if (!c)
    return Err{channel_closed()};
  c->buffered_amount_low_threshold = value;
  if (auto* t = sctp(); t && c->transport_id)
    (void)t->set_buffered_amount_low_threshold(*c->transport_id, value);
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::data_channel_set_buffered_amount_high_threshold(
    uint64_t id,
    uint32_t value) {
  auto* c = find_channel(id);
  if (!c)
    return Err{channel_closed()};
  c->buffered_amount_high_threshold = value;
  if (auto* t = sctp(); t && c->transport_id)
    (void)t->set_buffered_amount_high_threshold(*c->transport_id, value);
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::data_channel_send(uint64_t id,
                                                                RTCDataChannelMessage message,
                                                                SteadyTime now) {
  auto* c = find_channel(id);
  if (!c || closed_)
    return Err{channel_closed()};
  auto* t = sctp();
  if (!c->transport_id || !t) {
    if (c->state == RTCDataChannelState::Connecting)
      return Err{core_error("data channel is not open yet")};
    return Err{channel_closed()};
  }
  last_now_ = now;
  if (auto r = t->send(*c->transport_id, message.data, message.is_string); !r)
    return Err{core_error(r.error())};
  ++c->messages_sent;
  c->bytes_sent += message.data.size();
  pump_secure(now);
  return Ok{};
}

Result<void, WebrtcError> PeerConnectionCore::data_channel_close(uint64_t id, SteadyTime now) {
  auto* c = find_channel(id);
  if (!c)
    return Err{channel_closed()};
  if (c->state == RTCDataChannelState::Closed)
    return Ok{};
  c->state = RTCDataChannelState::Closing;
  last_now_ = now;
  if (auto* t = sctp(); t && c->transport_id) {
    if (auto r = t->close_channel(*c->transport_id); !r)
      return Err{core_error(r.error())};
    // The transport's Close event reports the end; the record keeps its mapping until then.
    c->transport_id.reset();
    c->state = RTCDataChannelState::Closed;
    pump_secure(now);
    return Ok{};
  }
  c->state = RTCDataChannelState::Closed;
  ++data_channels_closed_;
  queue_event(DataChannelStateEvent{kClosed, c->id});
  return Ok{};
}

}  // namespace kestrovan::webrtc
