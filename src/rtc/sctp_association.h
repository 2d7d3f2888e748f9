// One SCTP association (RFC 9260) over DTLS for WebRTC data channels (RFC 8261), through usrsctp
// in its AF_CONN mode, sans-I/O: SCTP packets come in through handle_packet (the decrypted DTLS
// records) and go out through poll_packet (to be encrypted by DTLS); time comes in through
// handle_timeout. Both peers start the association with connect (RFC 8841 section 10: simultaneous
// open is expected).
//
// Thread: the owner calls from one sequence at a time. usrsctp's process-wide state is serialised
// through SctpStack's lock, which every method takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "platform/clock.h"
#include "rtc/sctp_stack.h"

struct socket;

namespace kestrovan::rtc {

struct SctpOptions {
  uint16_t local_port = 5000;   // a=sctp-port of the local description (RFC 8841 section 5)
  uint16_t remote_port = 5000;  // a=sctp-port of the remote description
  uint16_t streams = 1024;      // asked for in each direction
  // usrsctp's socket buffers; a message larger than the send buffer can never be sent.
  uint32_t send_buffer = 1 << 20;
  uint32_t receive_buffer = 1 << 20;
  // The largest SCTP packet, so that a DTLS record around it stays below 1280 bytes of IPv6.
  uint32_t mtu = 1200;
  // Received messages larger than this are dropped (our a=max-message-size).
  size_t max_receive_message = 256 * 1024;
};

enum class SctpState : uint8_t { New, Connecting, Connected, Closed };

struct SctpConnected {
  uint16_t inbound_streams = 0;
  uint16_t outbound_streams = 0;
};
struct SctpClosed {
  std::string reason;
};
struct SctpMessage {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  Bytes data;
  bool unordered = false;
};
// Streams whose reset (RFC 6525) finished. `incoming`: the peer reset its outgoing streams, so
// nothing more arrives on them; otherwise our own outgoing reset completed (or failed).
struct SctpStreamsReset {
  std::vector<uint16_t> streams;
  bool incoming = false;
  bool failed = false;
};
using SctpEvent = std::variant<SctpConnected, SctpClosed, SctpMessage, SctpStreamsReset>;

struct SctpSendOptions {
  bool unordered = false;
  // At most one of the two (RFC 3758 partial reliability).
  std::optional<uint16_t> max_retransmits;
  std::optional<std::chrono::milliseconds> lifetime;
};

enum class SctpSendStatus : uint8_t { Sent, WouldBlock, TooLarge, NotConnected, Failed };

class SctpAssociation final : private SctpStack::PacketSink {
 public:
  // Throws Error when usrsctp refuses the socket.
  explicit SctpAssociation(SctpOptions options);
  // Aborts the association if it is still open (its ABORT is lost with the object).
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // New -> Connecting: sends INIT.
  void connect(platform::SteadyTime now);
  void handle_packet(ByteSpan packet, platform::SteadyTime now);
  void handle_timeout(platform::SteadyTime now);
  // usrsctp has no deadline query, so while the association lives this is one timer tick after
  // the last time passed in.
  std::optional<platform::SteadyTime> next_timeout() const;

  std::optional<Bytes> poll_packet();
  std::optional<SctpEvent> poll_event();

  // One whole message; WouldBlock when usrsctp's send buffer has no room for it now.
  SctpSendStatus send(uint16_t stream,
                      uint32_t ppid,
                      ByteSpan data,
                      const SctpSendOptions& options);
  // Asks to reset these outgoing streams; false when usrsctp cannot take the request now (retry
  // later).
  bool reset_outgoing(std::span<const uint16_t> streams);
  // Sends ABORT (to be polled) and moves to Closed.
  void abort();

  // While paused, what arrives stays in usrsctp's receive buffer, unread: the window this side
  // advertises shrinks and the peer stops sending once it is full (RFC 9260 section 6.1).
  // Notifications wait behind the data. Resuming reads what waits.
  void set_receive_paused(bool paused);
  bool receive_paused() const { return receive_paused_; }

  // Bytes of the messages sent on `stream` that usrsctp holds and has not put on the wire yet
  // (their DATA chunks not yet in an outgoing packet); what the peer abandoned unsent drops out.
  uint64_t unsent_bytes(uint16_t stream) const;

  SctpState state() const { return state_; }
  std::optional<SctpConnected> streams() const { return streams_; }
  const SctpOptions& options() const { return options_; }

  // usrsctp's timer granularity as we drive it.
  static constexpr auto kTick = std::chrono::milliseconds(10);

 private:
  void on_sctp_packet(ByteSpan packet) noexcept override;
  void drain_locked();
  void handle_notification(ByteSpan notification);
  void close_socket_locked();
  void count_sent_chunks_locked(ByteSpan packet);

  SctpOptions options_;
  SctpStack& stack_;
  void* token_ = nullptr;
  struct socket* socket_ = nullptr;
  SctpState state_ = SctpState::New;
  std::optional<SctpConnected> streams_;
  std::optional<platform::SteadyTime> last_time_;
  std::deque<Bytes> outgoing_;  // guarded by the stack lock (filled from usrsctp's callback)
  std::deque<SctpEvent> events_;
  Bytes partial_;  // a message arriving in fragments
  bool partial_too_big_ = false;
  Bytes notification_;
  bool receive_paused_ = false;
  // Guarded by the stack lock: per stream, bytes handed to usrsctp whose DATA has not left yet;
  // the highest TSN seen leaving, so a retransmission is not counted twice.
  std::unordered_map<uint16_t, uint64_t> unsent_;
  std::optional<uint32_t> highest_tsn_;
};

}  // namespace kestrovan::rtc
