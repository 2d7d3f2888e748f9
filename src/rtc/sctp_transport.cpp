#include "rtc/sctp_transport.h"

#include <algorithm>

#include "base/log.h"
#include "rtc/data_channel_dcep.h"

namespace kestrovan::rtc {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::rtc::data_channel";
// RFC 8841 section 6: without a=max-message-size the peer takes 64 KiB.
constexpr uint64_t kDefaultRemoteMaxMessage = 65536;

const std::string kNotOpenYet = "data channel is not open yet";
const std::string kClosed = "data channel closed";

DcepChannelType channel_type(const DataChannelInfo& i) {
  uint8_t unordered = i.ordered ? 0 : 0x80;
  uint8_t base = i.max_retransmits ? 0x01 : i.max_packet_life_time ? 0x02 : 0x00;
  return static_cast<DcepChannelType>(base | unordered);
}

uint16_t clamp16(uint32_t v) {
  return static_cast<uint16_t>(std::min<uint32_t>(v, 0xffff));
}

}  // namespace

SctpTransport::SctpTransport(SctpTransportConfig config)
    : config_(std::move(config)), association_(config_.sctp) {}

SctpTransport::~SctpTransport() = default;

void SctpTransport::start(DtlsRole role, platform::SteadyTime now) {
  if (role_)
    return;
  role_ = role;
  association_.connect(now);
  process();
}

void SctpTransport::handle_packet(ByteSpan packet, platform::SteadyTime now) {
  association_.handle_packet(packet, now);
  process();
}

void SctpTransport::handle_timeout(platform::SteadyTime now) {
  association_.handle_timeout(now);
  process();
}

std::optional<platform::SteadyTime> SctpTransport::next_timeout() const {
  return association_.next_timeout();
}

std::optional<Bytes> SctpTransport::poll_packet() {
  auto packet = association_.poll_packet();
  // The packet took DATA chunks out of the association: the channels' amounts may have fallen.
  if (packet)
    watch_low_amounts();
  return packet;
}

void SctpTransport::close() {
  association_.abort();
  process();
}

void SctpTransport::set_receive_paused(bool paused) {
  association_.set_receive_paused(paused);
  process();
}

SctpTransportState SctpTransport::state() const {
  switch (association_.state()) {
    case SctpState::Connected:
      return SctpTransportState::Connected;
    case SctpState::Closed:
      return SctpTransportState::Closed;
    default:
      return SctpTransportState::Connecting;
  }
}

uint64_t SctpTransport::max_message_size() const {
  uint64_t remote = config_.remote_max_message_size.value_or(kDefaultRemoteMaxMessage);
  uint64_t ours = config_.sctp.send_buffer;
  return remote == 0 ? ours : std::min(remote, ours);
}

std::optional<uint16_t> SctpTransport::max_channels() const {
  auto s = association_.streams();
  if (!s || association_.state() != SctpState::Connected)
    return std::nullopt;
  return std::min(s->inbound_streams, s->outbound_streams);
}

Result<DataChannelId, std::string> SctpTransport::create_data_channel(DataChannelInit init) {
  if (init.max_packet_life_time && init.max_retransmits)
    return Err{std::string("max_packet_life_time and max_retransmits cannot both be set")};
  if (init.label.size() > 0xffff || init.protocol.size() > 0xffff)
    return Err{std::string("label or protocol longer than 65535 bytes")};
  if (association_.state() == SctpState::Closed)
    return Err{kClosed};
  if (init.negotiated) {
    // 65535 is reserved (RFC 8831 section 6.5: ids 0 to 65534).
    if (!init.id || *init.id == 0xffff)
      return Err{std::string("a negotiated channel needs an id")};
    if (stream_in_use(*init.id))
      return Err{std::string("data channel id already in use")};
  }
  Channel c;
  c.info.id = next_id_++;
  c.info.label = std::move(init.label);
  c.info.protocol = std::move(init.protocol);
  c.info.ordered = init.ordered;
  c.info.negotiated = init.negotiated;
  c.info.max_packet_life_time = init.max_packet_life_time;
  c.info.max_retransmits = init.max_retransmits;
  c.info.priority = init.priority;
  c.info.state = DataChannelState::Connecting;
  if (init.negotiated) {
    c.info.stream = *init.id;
    streams_[*init.id] = c.info.id;
  }
  DataChannelId id = c.info.id;
  auto& stored = channels_.emplace(id, std::move(c)).first->second;
  if (association_.state() == SctpState::Connected) {
    open_channel(stored);
    flush();
  }
  return id;
}

Result<void, std::string> SctpTransport::send(DataChannelId id, ByteSpan data, bool is_string) {
  Channel* c = find(id);
  if (!c)
    return Err{kClosed};
  if (c->info.state == DataChannelState::Connecting)
    return Err{kNotOpenYet};
  if (c->info.state != DataChannelState::Open)
    return Err{kClosed};
  if (data.size() > max_message_size())
    return Err{"message of " + std::to_string(data.size()) +
               " bytes is larger than the max-message-size " + std::to_string(max_message_size())};
  Outgoing out{id, *c->info.stream, 0, {}, {}, data.size()};
  if (data.empty()) {
    // RFC 8831 section 6.6: an empty message is one zero byte with its own PPID.
    out.ppid = is_string ? ppid::kStringEmpty : ppid::kBinaryEmpty;
    out.data = Bytes{std::byte{0}};
  } else {
    out.ppid = is_string ? ppid::kString : ppid::kBinary;
    out.data.assign(data.begin(), data.end());
  }
  // RFC 8832 section 6: until the peer has answered the OPEN, user messages go ordered so that
  // none can overtake it.
  out.options.unordered = !c->info.ordered && c->acked;
  out.options.max_retransmits = c->info.max_retransmits;
  if (c->info.max_packet_life_time)
    out.options.lifetime = std::chrono::milliseconds(*c->info.max_packet_life_time);
  // Straight to SCTP when nothing waits ahead of it; only what SCTP cannot take counts as
  // buffered.
  if (outgoing_.empty() && association_.state() == SctpState::Connected) {
    auto status = association_.send(out.stream, out.ppid, out.data, out.options);
    if (status != SctpSendStatus::WouldBlock) {
      if (status != SctpSendStatus::Sent)
        KLOG_WARN(kTarget, "data channel message lost", {"stream", out.stream},
                  {"status", static_cast<int>(status)});
      c->info.messages_sent++;
      c->info.bytes_sent += data.size();
      watch_low_amounts();
      return Ok{};
    }
  }
  if (outgoing_bytes_ + out.data.size() > config_.max_buffered)
    return Err{"the data channels' send buffer is full (" + std::to_string(config_.max_buffered) +
               " bytes)"};
  c->info.messages_sent++;
  c->info.bytes_sent += data.size();
  queue(std::move(out));
  flush();
  watch_low_amounts();
  return Ok{};
}

Result<void, std::string> SctpTransport::close_channel(DataChannelId id) {
  Channel* c = find(id);
  if (!c)
    return Err{kClosed};
  switch (c->info.state) {
    case DataChannelState::Closed:
    case DataChannelState::Closing:
      return Ok{};
    case DataChannelState::Unspecified:
    case DataChannelState::Connecting:
      // No stream was set up (or the association is not up): nothing to reset.
      if (c->info.stream)
        streams_.erase(*c->info.stream);
      c->info.stream.reset();
      c->info.state = DataChannelState::Closed;
      emit(id, DataChannelEventKind::Close);
      return Ok{};
    case DataChannelState::Open:
      c->info.state = DataChannelState::Closing;
      resets_wanted_.insert(*c->info.stream);
      flush();
      return Ok{};
  }
  return Ok{};
}

Result<void, std::string> SctpTransport::set_buffered_amount_low_threshold(DataChannelId id,
                                                                           uint32_t v) {
  Channel* c = find(id);
  if (!c)
    return Err{kClosed};
  c->info.buffered_amount_low_threshold = v;
  return Ok{};
}

Result<void, std::string> SctpTransport::set_buffered_amount_high_threshold(DataChannelId id,
                                                                            uint32_t v) {
  Channel* c = find(id);
  if (!c)
    return Err{kClosed};
  c->info.buffered_amount_high_threshold = v;
  return Ok{};
}

void SctpTransport::remove_channel(DataChannelId id) {
  auto it = channels_.find(id);
  if (it != channels_.end() && it->second.info.state == DataChannelState::Closed)
    channels_.erase(it);
}

uint64_t SctpTransport::buffered_amount(DataChannelId id) const {
  const DataChannelInfo* info = channel(id);
  if (!info)
    return 0;
  uint64_t held = 0;
  if (info->state != DataChannelState::Closed && info->stream)
    held = association_.unsent_bytes(*info->stream);
  return info->buffered_amount + held;
}

const DataChannelInfo* SctpTransport::channel(DataChannelId id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second.info;
}

std::optional<DataChannelEvent> SctpTransport::poll_event() {
  if (events_.empty())
    return std::nullopt;
  auto e = events_.front();
  events_.pop_front();
  return e;
}

std::optional<DataChannelReceived> SctpTransport::poll_message() {
  if (messages_.empty())
    return std::nullopt;
  auto m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

SctpTransport::Channel* SctpTransport::find(DataChannelId id) {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : &it->second;
}

SctpTransport::Channel* SctpTransport::by_stream(uint16_t stream) {
  auto it = streams_.find(stream);
  return it == streams_.end() ? nullptr : find(it->second);
}

bool SctpTransport::stream_in_use(uint16_t stream) const {
  return streams_.count(stream) != 0 || resets_wanted_.count(stream) != 0;
}

std::optional<uint16_t> SctpTransport::allocate_stream() const {
  auto limit = max_channels().value_or(0);
  // RFC 8832 section 6: the DTLS client takes even ids, the server odd ones.
  uint32_t first = role_ == DtlsRole::Client ? 0 : 1;
  for (uint32_t s = first; s < limit && s < 0xffff; s += 2)
    if (!stream_in_use(static_cast<uint16_t>(s)))
      return static_cast<uint16_t>(s);
  return std::nullopt;
}

void SctpTransport::process() {
  while (auto e = association_.poll_event()) {
    if (std::holds_alternative<SctpConnected>(*e)) {
      on_connected();
    } else if (auto* m = std::get_if<SctpMessage>(&*e)) {
      on_message(std::move(*m));
    } else if (auto* r = std::get_if<SctpStreamsReset>(&*e)) {
      on_reset(*r);
    } else if (std::holds_alternative<SctpClosed>(*e)) {
      on_closed();
    }
  }
  flush();
  watch_low_amounts();
}

void SctpTransport::on_connected() {
  for (auto& [id, c] : channels_)
    if (c.info.state == DataChannelState::Connecting)
      open_channel(c);
}

void SctpTransport::open_channel(Channel& c) {
  auto limit = max_channels().value_or(0);
  if (c.info.negotiated) {
    if (*c.info.stream >= limit) {
      KLOG_WARN(kTarget, "negotiated data channel id beyond the streams of the association",
                {"id", *c.info.stream}, {"streams", limit});
      streams_.erase(*c.info.stream);
      c.info.stream.reset();
      c.info.state = DataChannelState::Closed;
      emit(c.info.id, DataChannelEventKind::Error);
      emit(c.info.id, DataChannelEventKind::Close);
      return;
    }
  } else {
    auto stream = allocate_stream();
    if (!stream) {
      KLOG_WARN(kTarget, "no free SCTP stream for a data channel", {"label", c.info.label});
      c.info.state = DataChannelState::Closed;
      emit(c.info.id, DataChannelEventKind::Error);
      emit(c.info.id, DataChannelEventKind::Close);
      return;
    }
    c.info.stream = *stream;
    streams_[*stream] = c.info.id;
    DcepOpen open;
    open.channel_type = channel_type(c.info);
    open.priority = c.info.priority;
    open.reliability = c.info.max_retransmits        ? *c.info.max_retransmits
                       : c.info.max_packet_life_time ? *c.info.max_packet_life_time
                                                     : 0;
    open.label = c.info.label;
    open.protocol = c.info.protocol;
    Bytes wire;
    open.serialize(wire);
    c.acked = false;
    queue({c.info.id, *stream, ppid::kDcep, std::move(wire), {}, 0});
  }
  // The opener may send at once after the OPEN (RFC 8832 section 6).
  c.info.state = DataChannelState::Open;
  emit(c.info.id, DataChannelEventKind::Open);
}

void SctpTransport::on_message(SctpMessage m) {
  if (m.ppid == ppid::kDcep) {
    on_dcep(m.stream, m.data);
    return;
  }
  Channel* c = by_stream(m.stream);
  if (!c ||
      (c->info.state != DataChannelState::Open && c->info.state != DataChannelState::Closing)) {
    KLOG_DEBUG(kTarget, "message for no open data channel dropped", {"stream", m.stream});
    return;
  }
  DataChannelMessage out;
  switch (m.ppid) {
    case ppid::kString:
      out = {std::move(m.data), true};
      break;
    case ppid::kBinary:
      out = {std::move(m.data), false};
      break;
    case ppid::kStringEmpty:
      out = {{}, true};
      break;
    case ppid::kBinaryEmpty:
      out = {{}, false};
      break;
    default:
      KLOG_DEBUG(kTarget, "message with an unknown payload identifier dropped",
                 {"stream", m.stream}, {"ppid", m.ppid});
      return;
  }
  c->acked = true;  // RFC 8832 section 6: any message from the peer stands for the ACK
  c->info.messages_received++;
  c->info.bytes_received += out.data.size();
  messages_.push_back({c->info.id, std::move(out)});
}

void SctpTransport::on_dcep(uint16_t stream, ByteSpan bytes) {
  auto parsed = parse_dcep(bytes);
  if (!parsed) {
    KLOG_WARN(kTarget, "malformed DCEP message", {"stream", stream}, {"error", parsed.error()});
    if (!by_stream(stream))
      resets_wanted_.insert(stream);
    return;
  }
  if (std::holds_alternative<DcepAck>(*parsed)) {
    if (Channel* c = by_stream(stream))
      c->acked = true;
    return;
  }
  const auto& open = std::get<DcepOpen>(*parsed);
  // The peer's streams have the other parity: odd when we are the DTLS client.
  bool peer_parity = (stream % 2 == 1) == (role_ == DtlsRole::Client);
  if (stream_in_use(stream) || !peer_parity || stream == 0xffff) {
    // RFC 8832 section 6: refuse by resetting the stream, without an ACK. A stream that one of
    // our channels uses is left alone.
    KLOG_WARN(kTarget, "DATA_CHANNEL_OPEN refused", {"stream", stream}, {"label", open.label});
    if (!stream_in_use(stream))
      resets_wanted_.insert(stream);
    return;
  }
  Channel c;
  c.info.id = next_id_++;
  c.info.label = open.label;
  c.info.protocol = open.protocol;
  c.info.ordered = open.ordered();
  c.info.remote = true;
  c.info.priority = open.priority;
  uint8_t kind = static_cast<uint8_t>(open.channel_type) & 0x7f;
  if (kind == 0x01)
    c.info.max_retransmits = clamp16(open.reliability);
  if (kind == 0x02)
    c.info.max_packet_life_time = clamp16(open.reliability);
  c.info.stream = stream;
  c.info.state = DataChannelState::Open;
  DataChannelId id = c.info.id;
  channels_.emplace(id, std::move(c));
  streams_[stream] = id;
  Bytes ack;
  DcepAck{}.serialize(ack);
  queue({id, stream, ppid::kDcep, std::move(ack), {}, 0});
  emit(id, DataChannelEventKind::Open);
}

void SctpTransport::on_reset(const SctpStreamsReset& reset) {
  for (uint16_t stream : reset.streams) {
    Channel* c = by_stream(stream);
    if (reset.failed) {
      if (!reset.incoming && c && c->reset_requested) {
        c->reset_requested = false;  // ask again
        resets_wanted_.insert(stream);
      }
      continue;
    }
    if (!c)
      continue;
    if (reset.incoming) {
      c->incoming_reset = true;
      if (c->info.state == DataChannelState::Open) {
        c->info.state = DataChannelState::Closing;
        emit(c->info.id, DataChannelEventKind::Closing);
      }
      // RFC 8831 section 6.7: answer by resetting our side of the stream too.
      if (!c->reset_requested)
        resets_wanted_.insert(stream);
    } else {
      c->outgoing_reset = true;
    }
    if (c->incoming_reset && c->outgoing_reset)
      finish_close(*c);
  }
}

void SctpTransport::finish_close(Channel& c) {
  if (c.info.stream)
    streams_.erase(*c.info.stream);
  c.info.state = DataChannelState::Closed;
  c.info.buffered_amount = 0;
  emit(c.info.id, DataChannelEventKind::Close);
}

void SctpTransport::on_closed() {
  outgoing_.clear();
  outgoing_bytes_ = 0;
  resets_wanted_.clear();
  for (auto& [id, c] : channels_) {
    if (c.info.state == DataChannelState::Closed)
      continue;
    if (c.info.stream)
      streams_.erase(*c.info.stream);
    c.info.state = DataChannelState::Closed;
    c.info.buffered_amount = 0;
    emit(id, DataChannelEventKind::Close);
  }
}

void SctpTransport::queue(Outgoing out) {
  if (Channel* c = find(out.channel); c && out.counted) {
    uint64_t before = c->info.buffered_amount;
    c->info.buffered_amount += out.counted;
    uint32_t high = c->info.buffered_amount_high_threshold;
    if (high && before <= high && c->info.buffered_amount > high)
      emit(c->info.id, DataChannelEventKind::BufferedAmountHigh);
  }
  outgoing_bytes_ += out.data.size();
  outgoing_.push_back(std::move(out));
}

void SctpTransport::watch_low_amounts() {
  for (auto& [id, c] : channels_) {
    if (c.info.state == DataChannelState::Closed) {
      c.low_watch = 0;
      continue;
    }
    const uint64_t amount = buffered_amount(id);
    const uint32_t low = c.info.buffered_amount_low_threshold;
    if (c.low_watch > low && amount <= low)
      emit(id, DataChannelEventKind::BufferedAmountLow);
    c.low_watch = amount;
  }
}

void SctpTransport::flush() {
  while (!outgoing_.empty() && association_.state() == SctpState::Connected) {
    Outgoing& out = outgoing_.front();
    auto status = association_.send(out.stream, out.ppid, out.data, out.options);
    if (status == SctpSendStatus::WouldBlock)
      break;
    if (status != SctpSendStatus::Sent)
      KLOG_WARN(kTarget, "data channel message lost", {"stream", out.stream},
                {"status", static_cast<int>(status)});
    if (Channel* c = find(out.channel); c && out.counted)
      c->info.buffered_amount -= std::min<uint64_t>(out.counted, c->info.buffered_amount);
    outgoing_bytes_ -= out.data.size();
    outgoing_.pop_front();
  }
  request_resets();
}

void SctpTransport::request_resets() {
  if (resets_wanted_.empty() || association_.state() != SctpState::Connected)
    return;
  std::vector<uint16_t> ready;
  for (uint16_t stream : resets_wanted_) {
    bool queued = std::any_of(outgoing_.begin(), outgoing_.end(),
                              [&](const Outgoing& o) { return o.stream == stream; });
    if (!queued)
      ready.push_back(stream);
  }
  if (ready.empty() || !association_.reset_outgoing(ready))
    return;
  for (uint16_t stream : ready) {
    resets_wanted_.erase(stream);
    if (Channel* c = by_stream(stream))
      c->reset_requested = true;
  }
}

}  // namespace kestrovan::rtc
