#include "rtc/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/log.h"

namespace kestrovan::rtc {
namespace {

void take_unsent(std::unordered_map<uint16_t, uint64_t>& unsent, uint16_t stream, uint64_t n) {
  auto it = unsent.find(stream);
  if (it == unsent.end())
    return;
  it->second -= std::min(it->second, n);
  if (it->second == 0)
    unsent.erase(it);
}

constexpr char kTarget[] = "kestrovan_streamer::rtc::sctp";
constexpr size_t kReadChunk = 64 * 1024;

sockaddr_conn conn_address(void* token, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = token;
  return a;
}

template <class T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

SctpAssociation::SctpAssociation(SctpOptions options)
    : options_(options), stack_(SctpStack::get()) {
  auto lock = stack_.lock();
  token_ = stack_.add_sink(this);
  socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  auto fail = [&](const char* what) {
    int e = errno;
    close_socket_locked();
    stack_.remove_sink(token_);
    throw Error::format("creating the SCTP association: {}: {}", what, std::strerror(e));
  };
  if (!socket_)
    fail("usrsctp_socket");
  if (usrsctp_set_non_blocking(socket_, 1) != 0)
    fail("non-blocking mode");

  // Closing aborts at once rather than lingering in SHUTDOWN (RFC 8831 section 6.2 leaves the
  // association's end to the transport below).
  linger l{1, 0};
  if (!set_option(socket_, SOL_SOCKET, SO_LINGER, l))
    fail("SO_LINGER");
  int sndbuf = static_cast<int>(options_.send_buffer),
      rcvbuf = static_cast<int>(options_.receive_buffer);
  if (!set_option(socket_, SOL_SOCKET, SO_SNDBUF, sndbuf) ||
      !set_option(socket_, SOL_SOCKET, SO_RCVBUF, rcvbuf))
    fail("socket buffers");
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset))
    fail("stream reset");
  int on = 1;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_NODELAY, on) ||
      !set_option(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on))
    fail("SCTP_NODELAY");
  sctp_initmsg init{};
  init.sinit_num_ostreams = options_.streams;
  init.sinit_max_instreams = options_.streams;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_INITMSG, init))
    fail("SCTP_INITMSG");
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT,
                        SCTP_SEND_FAILED_EVENT, SCTP_STREAM_RESET_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (!set_option(socket_, IPPROTO_SCTP, SCTP_EVENT, event))
      fail("SCTP_EVENT");
  }
  sockaddr_conn local = conn_address(token_, options_.local_port);
  if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    fail("usrsctp_bind");
}

SctpAssociation::~SctpAssociation() {
  auto lock = stack_.lock();
  close_socket_locked();
  stack_.remove_sink(token_);
}

void SctpAssociation::close_socket_locked() {
  if (socket_) {
    usrsctp_close(socket_);
    socket_ = nullptr;
  }
  unsent_.clear();
}

void SctpAssociation::on_sctp_packet(ByteSpan packet) noexcept {
  try {
    count_sent_chunks_locked(packet);
    outgoing_.emplace_back(packet.begin(), packet.end());
  } catch (...) {
    // Out of memory: the packet is lost and SCTP retransmits it.
  }
}

void SctpAssociation::connect(platform::SteadyTime now) {
  auto lock = stack_.lock();
  if (state_ != SctpState::New || !socket_)
    return;
  last_time_ = now;
  state_ = SctpState::Connecting;
  sockaddr_conn remote = conn_address(token_, options_.remote_port);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    state_ = SctpState::Closed;
    events_.push_back(SctpClosed{std::string("connect failed: ") + std::strerror(errno)});
    return;
  }
  // The path MTU is fixed: DTLS hides ICMP, and the records must fit the smallest IPv6 MTU.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = options_.mtu;
  if (!set_option(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params))
    KLOG_WARN(kTarget, "cannot fix the SCTP path MTU", {"error", std::strerror(errno)});
  drain_locked();
}

void SctpAssociation::handle_packet(ByteSpan packet, platform::SteadyTime now) {
  auto lock = stack_.lock();
  if (!socket_ || state_ == SctpState::Closed || packet.empty())
    return;
  last_time_ = now;
  stack_.advance_timers(now);
  usrsctp_conninput(token_, packet.data(), packet.size(), 0);
  drain_locked();
}

void SctpAssociation::handle_timeout(platform::SteadyTime now) {
  auto lock = stack_.lock();
  if (!socket_)
    return;
  last_time_ = now;
  stack_.advance_timers(now);
  drain_locked();
}

std::optional<platform::SteadyTime> SctpAssociation::next_timeout() const {
  if (!socket_ || state_ == SctpState::New || state_ == SctpState::Closed || !last_time_)
    return std::nullopt;
  return *last_time_ + kTick;
}

std::optional<Bytes> SctpAssociation::poll_packet() {
  auto lock = stack_.lock();
  if (outgoing_.empty())
    return std::nullopt;
  Bytes out = std::move(outgoing_.front());
  outgoing_.pop_front();
  return out;
}

std::optional<SctpEvent> SctpAssociation::poll_event() {
  if (events_.empty())
    return std::nullopt;
  SctpEvent out = std::move(events_.front());
  events_.pop_front();
  return out;
}

SctpSendStatus SctpAssociation::send(uint16_t stream,
                                     uint32_t ppid,
                                     ByteSpan data,
                                     const SctpSendOptions& options) {
  auto lock = stack_.lock();
  if (!socket_ || state_ != SctpState::Connected)
    return SctpSendStatus::NotConnected;
  if (data.empty())
    return SctpSendStatus::Failed;  // SCTP has no empty user messages
  if (data.size() > options_.send_buffer)
    return SctpSendStatus::TooLarge;
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = options.unordered ? SCTP_UNORDERED : 0;
  if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  } else if (options.lifetime) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = static_cast<uint32_t>(options.lifetime->count());
  }
  // Counted first: usrsctp may put the first chunks on the wire inside the call.
  unsent_[stream] += data.size();
  ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                            SCTP_SENDV_SPA, 0);
  int e = errno;
  if (n < 0)
    take_unsent(unsent_, stream, data.size());
  drain_locked();
  if (n >= 0)
    return SctpSendStatus::Sent;
  if (e == EWOULDBLOCK || e == EAGAIN)
    return SctpSendStatus::WouldBlock;
  if (e == EMSGSIZE)
    return SctpSendStatus::TooLarge;
  KLOG_DEBUG(kTarget, "SCTP send failed", {"stream", stream}, {"error", std::strerror(e)});
  return SctpSendStatus::Failed;
}

uint64_t SctpAssociation::unsent_bytes(uint16_t stream) const {
  auto lock = stack_.lock();
  auto it = unsent_.find(stream);
  return it == unsent_.end() ? 0 : it->second;
}

// The DATA (and I-DATA) chunks of a packet usrsctp hands out: common header of 12 bytes, then
// chunks of type, flags, length, padded to 4 bytes (RFC 9260 section 3; RFC 8260 for I-DATA).
void SctpAssociation::count_sent_chunks_locked(ByteSpan packet) {
  constexpr uint8_t kData = 0;
  constexpr uint8_t kIData = 64;
  auto u16 = [&packet](size_t at) {
    return static_cast<uint16_t>((std::to_integer<uint16_t>(packet[at]) << 8) |
                                 std::to_integer<uint16_t>(packet[at + 1]));
  };
  auto u32 = [&u16](size_t at) { return (uint32_t{u16(at)} << 16) | u16(at + 2); };
  for (size_t at = 12; at + 4 <= packet.size();) {
    const uint8_t type = std::to_integer<uint8_t>(packet[at]);
    const size_t length = u16(at + 2);
    if (length < 4 || at + length > packet.size())
      return;
    const size_t header = type == kData ? 16 : type == kIData ? 20 : 0;
    if (header && length >= header) {
      const uint32_t tsn = u32(at + 4);
      if (!highest_tsn_ || static_cast<int32_t>(tsn - *highest_tsn_) > 0) {
        highest_tsn_ = tsn;
        take_unsent(unsent_, u16(at + 8), length - header);
      }
    }
    at += (length + 3) & ~size_t{3};
  }
}

bool SctpAssociation::reset_outgoing(std::span<const uint16_t> streams) {
  auto lock = stack_.lock();
  if (!socket_ || state_ != SctpState::Connected || streams.empty())
    return false;
  size_t size = sizeof(sctp_reset_streams) + streams.size() * sizeof(uint16_t);
  std::vector<std::byte> buf(size);
  auto* request = reinterpret_cast<sctp_reset_streams*>(buf.data());
  request->srs_assoc_id = SCTP_ALL_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = static_cast<uint16_t>(streams.size());
  std::memcpy(buf.data() + sizeof(sctp_reset_streams), streams.data(),
              streams.size() * sizeof(uint16_t));
  bool ok = usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                               static_cast<socklen_t>(size)) == 0;
  drain_locked();
  return ok;
}

void SctpAssociation::abort() {
  auto lock = stack_.lock();
  if (state_ != SctpState::Closed)
    events_.push_back(SctpClosed{"closed locally"});
  state_ = SctpState::Closed;
  close_socket_locked();  // SO_LINGER 0: usrsctp writes ABORT through the callback
}

void SctpAssociation::set_receive_paused(bool paused) {
  auto lock = stack_.lock();
  receive_paused_ = paused;
  if (!paused)
    drain_locked();
}

void SctpAssociation::drain_locked() {
  if (!socket_ || receive_paused_)
    return;
  std::vector<std::byte> buf(kReadChunk);
  while (true) {
    sctp_rcvinfo info{};
    socklen_t info_size = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    ssize_t n = usrsctp_recvv(socket_, buf.data(), buf.size(), nullptr, nullptr, &info, &info_size,
                              &info_type, &flags);
    if (n < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && state_ != SctpState::Closed &&
          state_ != SctpState::New && state_ != SctpState::Connecting) {
        state_ = SctpState::Closed;
        events_.push_back(SctpClosed{std::string("receive failed: ") + std::strerror(errno)});
      }
      return;
    }
    if (n == 0) {
      if (state_ == SctpState::Connected) {
        state_ = SctpState::Closed;
        events_.push_back(SctpClosed{"the peer shut the association down"});
      }
      return;
    }
    ByteSpan fragment(buf.data(), static_cast<size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), fragment.begin(), fragment.end());
      if (flags & MSG_EOR) {
        handle_notification(notification_);
        notification_.clear();
      }
      continue;
    }
    if (!partial_too_big_) {
      if (partial_.size() + fragment.size() > options_.max_receive_message) {
        partial_too_big_ = true;
        partial_.clear();
      } else {
        partial_.insert(partial_.end(), fragment.begin(), fragment.end());
      }
    }
    if (!(flags & MSG_EOR))
      continue;
    if (partial_too_big_) {
      KLOG_WARN(kTarget, "dropped a message larger than the max-message-size",
                {"stream", info.rcv_sid}, {"limit", options_.max_receive_message});
    } else if (info_type == SCTP_RECVV_RCVINFO) {
      events_.push_back(SctpMessage{info.rcv_sid, ntohl(info.rcv_ppid), std::move(partial_),
                                    (info.rcv_flags & SCTP_UNORDERED) != 0});
    }
    partial_.clear();
    partial_too_big_ = false;
  }
}

void SctpAssociation::handle_notification(ByteSpan bytes) {
  union sctp_notification n;
  if (bytes.size() < sizeof n.sn_header)
    return;
  std::memset(&n, 0, sizeof n);
  std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      const auto& c = n.sn_assoc_change;
      if (c.sac_state == SCTP_COMM_UP || c.sac_state == SCTP_RESTART) {
        if (state_ != SctpState::Connected) {
          state_ = SctpState::Connected;
          streams_ = SctpConnected{c.sac_inbound_streams, c.sac_outbound_streams};
          events_.push_back(*streams_);
        }
      } else if (state_ != SctpState::Closed) {
        state_ = SctpState::Closed;
        events_.push_back(SctpClosed{c.sac_state == SCTP_COMM_LOST ? "the association was lost"
                                     : c.sac_state == SCTP_SHUTDOWN_COMP
                                         ? "the association was shut down"
                                         : "the association could not be started"});
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      if (state_ != SctpState::Closed) {
        state_ = SctpState::Closed;
        events_.push_back(SctpClosed{"the peer shut the association down"});
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& r = n.sn_strreset_event;
      SctpStreamsReset out;
      const bool incoming = (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
      const bool outgoing = (r.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0;
      out.incoming = incoming;
      out.failed = (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
      size_t header = sizeof(sctp_stream_reset_event);  // the stream list follows the fixed part
      size_t length = std::min<size_t>(r.strreset_length, bytes.size());
      for (size_t at = header; at + 2 <= length; at += 2) {
        uint16_t sid;
        std::memcpy(&sid, bytes.data() + at, 2);
        out.streams.push_back(sid);
      }
      // One notification may report both directions; each is its own reset.
      if (incoming && outgoing) {
        SctpStreamsReset ours = out;
        ours.incoming = false;
        events_.push_back(std::move(ours));
      }
      events_.push_back(std::move(out));
      break;
    }
    case SCTP_SEND_FAILED_EVENT: {
      // A partially reliable message given up on (RFC 3758); what never left is no longer held.
      const auto& f = n.sn_send_failed_event;
      if ((f.ssfe_flags & SCTP_DATA_UNSENT) && f.ssfe_length > sizeof(sctp_send_failed_event))
        take_unsent(unsent_, f.ssfe_info.snd_sid, f.ssfe_length - sizeof(sctp_send_failed_event));
      KLOG_TRACE(kTarget, "SCTP message abandoned");
      break;
    }
    case SCTP_REMOTE_ERROR:
      KLOG_DEBUG(kTarget, "SCTP peer reported an error");
      break;
    default:
      break;
  }
}

}  // namespace kestrovan::rtc
