// WebRTC data channels (RFC 8831) over one SCTP association, with their in-band establishment
// (RFC 8832, DCEP) and their SDP limits (RFC 8841). Sans-I/O like the association beneath it:
// SCTP packets in and out, time as arguments, and what happens to channels reported through
// poll_event and poll_message after each call.
//
// Channels are named by a DataChannelId of this transport (never reused); the SCTP stream a
// channel uses is chosen when the association is up: even ids for the DTLS client, odd for the
// server (RFC 8832 section 6), or the given id for a negotiated channel.
//
// Thread: one sequence at a time (the connection's driver).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/clock.h"
#include "rtc/dtls_transport.h"
#include "rtc/sctp_association.h"

namespace kestrovan::rtc {

using DataChannelId = uint64_t;

// RTCDataChannelState, with the numbering the peer-connection layer uses.
enum class DataChannelState : uint8_t {
  Unspecified = 0,
  Connecting = 1,
  Open = 2,
  Closing = 3,
  Closed = 4,
};

struct DataChannelInit {
  std::string label;
  std::string protocol;
  bool ordered = true;
  // At most one of the two (W3C RTCDataChannelInit).
  std::optional<uint16_t> max_packet_life_time;  // milliseconds
  std::optional<uint16_t> max_retransmits;
  // Negotiated out of band: both sides create the channel with the same id and no DCEP runs.
  bool negotiated = false;
  std::optional<uint16_t> id;  // required when negotiated, ignored otherwise
  uint16_t priority = 256;     // RFC 8832 section 6.4 "normal"
};

struct DataChannelInfo {
  DataChannelId id = 0;
  std::string label;
  std::string protocol;
  bool ordered = true;
  bool negotiated = false;
  bool remote = false;  // opened by the peer
  std::optional<uint16_t> max_packet_life_time;
  std::optional<uint16_t> max_retransmits;
  uint16_t priority = 256;
  std::optional<uint16_t> stream;  // the SCTP stream id, once chosen
  DataChannelState state = DataChannelState::Connecting;
  uint64_t buffered_amount = 0;  // bytes accepted by send and not yet handed to SCTP
  uint32_t buffered_amount_low_threshold = 0;
  uint32_t buffered_amount_high_threshold = 0;  // 0: no high-threshold events
  uint64_t messages_sent = 0, bytes_sent = 0, messages_received = 0, bytes_received = 0;

  // Sending is possible (the stream is set up and not being reset).
  bool stream_open() const { return state == DataChannelState::Open; }
};

struct DataChannelMessage {
  Bytes data;
  bool is_string = false;
};

// The channel events; the numbers are those the peer-connection layer forwards.
enum class DataChannelEventKind : uint8_t {
  Open = 0,
  Closing = 1,  // the peer began closing the channel
  Error = 2,    // the channel could not be set up
  Close = 3,
  BufferedAmountLow = 4,
  BufferedAmountHigh = 5,
};

struct DataChannelEvent {
  DataChannelId channel = 0;
  DataChannelEventKind kind = DataChannelEventKind::Open;
};

struct DataChannelReceived {
  DataChannelId channel = 0;
  DataChannelMessage message;
};

// RTCSctpTransportState.
enum class SctpTransportState : uint8_t { Connecting, Connected, Closed };

struct SctpTransportConfig {
  SctpOptions sctp;
  // a=max-message-size of the remote description (RFC 8841 section 6): none when absent (then
  // 64 KiB), 0 when the peer takes messages of any size.
  std::optional<uint64_t> remote_max_message_size;
  // Bytes all channels together may hold back while SCTP's own buffer is full; a send beyond it
  // is refused and nothing is queued.
  uint64_t max_buffered = 16 * 1024 * 1024;
};

class SctpTransport {
 public:
  // Throws Error when usrsctp refuses the socket.
  explicit SctpTransport(SctpTransportConfig config);
  ~SctpTransport();

  // Starts the association (once DTLS is connected); the DTLS role picks the stream parity.
  void start(DtlsRole role, platform::SteadyTime now);
  void handle_packet(ByteSpan packet, platform::SteadyTime now);
  void handle_timeout(platform::SteadyTime now);
  std::optional<platform::SteadyTime> next_timeout() const;
  std::optional<Bytes> poll_packet();
  // Ends the association at once (ABORT) and closes every channel.
  void close();

  Result<DataChannelId, std::string> create_data_channel(DataChannelInit init);
  // Sends one message; messages that SCTP cannot take at once wait in order and count in the
  // channel's buffered amount. Errors: "data channel is not open yet" while connecting, "data
  // channel closed" once closing or for an unknown id, a message over the max-message-size, and
  // a full send buffer (max_buffered).
  Result<void, std::string> send(DataChannelId channel, ByteSpan data, bool is_string);
  // Starts the closing handshake: queued messages go out first, then the outgoing stream is
  // reset (RFC 8831 section 6.7); Close follows when the peer has reset its side too. Closing a
  // closed channel changes nothing.
  Result<void, std::string> close_channel(DataChannelId channel);
  Result<void, std::string> set_buffered_amount_low_threshold(DataChannelId channel, uint32_t v);
  Result<void, std::string> set_buffered_amount_high_threshold(DataChannelId channel, uint32_t v);
  // Forgets a closed channel's record.
  void remove_channel(DataChannelId channel);

  // Holds received messages back in the association (SctpAssociation::set_receive_paused), so
  // that a reader that cannot keep up slows the peer instead of growing a queue here.
  void set_receive_paused(bool paused);
  bool receive_paused() const { return association_.receive_paused(); }

  const DataChannelInfo* channel(DataChannelId channel) const;
  // What the channel has sent and not yet put on the wire: its own queue ahead of the
  // association and what the association holds for its stream. 0 for an unknown channel.
  uint64_t buffered_amount(DataChannelId channel) const;
  std::optional<DataChannelEvent> poll_event();
  std::optional<DataChannelReceived> poll_message();

  SctpTransportState state() const;
  // The largest message send accepts: the peer's a=max-message-size within our send buffer.
  uint64_t max_message_size() const;
  // Our a=max-message-size, for the local description.
  uint64_t local_max_message_size() const { return config_.sctp.max_receive_message; }
  // The number of streams usable in both directions; none before the association is up.
  std::optional<uint16_t> max_channels() const;

 private:
  struct Channel {
    DataChannelInfo info;
    bool acked = true;  // a channel we opened in-band waits for DATA_CHANNEL_ACK
    bool reset_requested = false;
    bool outgoing_reset = false;
    bool incoming_reset = false;
    // The buffered amount (queue and association together) as the low-threshold check last saw it.
    uint64_t low_watch = 0;
  };
  struct Outgoing {
    DataChannelId channel;  // 0: a DCEP message of no channel record
    uint16_t stream;
    uint32_t ppid;
    Bytes data;
    SctpSendOptions options;
    size_t counted;  // bytes counted in the channel's buffered amount
  };

  void process();
  void on_connected();
  void open_channel(Channel& c);
  void on_message(SctpMessage message);
  void on_dcep(uint16_t stream, ByteSpan message);
  void on_reset(const SctpStreamsReset& reset);
  void on_closed();
  void flush();
  void request_resets();
  void finish_close(Channel& c);
  void queue(Outgoing out);
  // Emits BufferedAmountLow for each channel whose buffered amount fell to or below its low
  // threshold since the last look, and remembers the amounts.
  void watch_low_amounts();
  std::optional<uint16_t> allocate_stream() const;
  bool stream_in_use(uint16_t stream) const;
  Channel* find(DataChannelId id);
  Channel* by_stream(uint16_t stream);
  void emit(DataChannelId id, DataChannelEventKind kind) { events_.push_back({id, kind}); }

  SctpTransportConfig config_;
  SctpAssociation association_;
  std::optional<DtlsRole> role_;
  std::map<DataChannelId, Channel> channels_;  // ordered: channels open in creation order
  std::unordered_map<uint16_t, DataChannelId> streams_;
  std::set<uint16_t> resets_wanted_;  // outgoing streams to reset once their queue is empty
  std::deque<Outgoing> outgoing_;
  uint64_t outgoing_bytes_ = 0;  // the data bytes in outgoing_
  std::deque<DataChannelEvent> events_;
  std::deque<DataChannelReceived> messages_;
  DataChannelId next_id_ = 1;
};

}  // namespace kestrovan::rtc
