// The TURN-over-TCP bridge. The WebRTC layer relays through TURN over UDP only; when a session
// wants a relay over TCP or TLS it starts one bridge per ICE server that offers such URLs. A
// bridge is a local UDP socket that serves one WebRTC socket: it carries each TURN message
// unchanged over a TCP or TLS connection to the real server (RFC 6544 framing, ChannelData padded
// to 4 bytes) and the server's messages back as datagrams. It watches for a successful Allocate,
// refuses a second WebRTC socket (486 "Allocation Quota Reached"), and, once retired by its
// owner, closes its connection and answers the TURN client's refreshes, permissions and channel
// binds locally so that client winds down quietly.
//
// Only this PC's own sockets are served: datagrams from any other address (another host of the
// LAN) are dropped without an answer, so nobody else can use a bridge's relay or make a retired
// bridge answer them.
//
// The serve task and the link tasks run on the task runtime the bridge was started on; the UDP
// socket is shared between them. `allocated` and `stop` are shared with the owner and safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/wait_queue.h"
#include "session/paths/udp_runtime.h"

namespace kestrovan::session {

inline constexpr char kTurnTcpLogTarget[] = "kestrovan_streamer::turn_tcp";

// One TURN server reached over a byte stream.
struct TcpRelay {
  std::string host;  // a DNS name or an IP address, as the URL wrote it (no brackets)
  uint16_t port = 0;
  bool tls = false;
  bool operator==(const TcpRelay&) const = default;

  // "TCP host:port" or "TLS host:port" (logs and failure lists).
  std::string text() const;
  // "turn:host:port" or "turns:host:port".
  std::string url() const;
};

// The serve task's receive buffer, the link queue's capacity and the connect limits.
inline constexpr size_t kBridgeReceiveBuffer = 65536;
inline constexpr size_t kLinkQueueCapacity = 256;
inline constexpr std::chrono::seconds kRelayConnectLimit{3};
inline constexpr std::chrono::seconds kLastRelayConnectLimit{8};

// Framing. The datagram as written to the stream: ChannelData (first byte 0x40..0x7F) padded
// with zero bytes to a multiple of 4, anything else unchanged.
Bytes turn_stream_frame(ByteSpan datagram);

// What the first 4 bytes of a frame on the stream say: the message's length and the bytes it
// takes on the stream (with the padding of ChannelData). None: not TURN (first byte 0x80..0xFF).
struct TurnFrameHead {
  size_t message = 0;
  size_t on_stream = 0;
  bool operator==(const TurnFrameHead&) const = default;
};
std::optional<TurnFrameHead> turn_frame_head(ByteSpan first4);

// At least 20 bytes beginning 0x01 0x03.
bool is_allocate_success(ByteSpan message);
// At least 20 bytes, first byte below 0x40, the magic cookie, the request class.
bool is_stun_request(ByteSpan datagram);

// A retired bridge's answer to `request`: empty successes for CreatePermission and ChannelBind,
// a success with LIFETIME (the request's own 4-byte value, else 600) for Refresh, the quota
// refusal for Allocate; none for everything else.
std::optional<Bytes> turn_local_answer(ByteSpan request);
// The 52-byte error response 486 "Allocation Quota Reached" to any STUN request; none otherwise.
std::optional<Bytes> turn_quota_refusal(ByteSpan request);

// A signal that keeps one pending permit: a signal given while nobody waits is seen by the next
// wait. Any thread.
class StopSignal {
 public:
  void notify_one();
  // Completes once a permit is pending; does not take it (a select that loses this branch loses
  // nothing).
  runtime::Future<void> pending() const;
  // Takes the pending permit; true when there was one.
  bool take();

 private:
  std::atomic<bool> permit_{false};
  runtime::detail::WaitQueue waiters_;
};

// One started bridge; the session owns it. Dropping it cancels the serve task (the current link
// ends with its queue) and removes the bridge's address from the bridge-address list.
class TurnTcpBridge {
 public:
  TurnTcpBridge(std::string url,
                std::vector<TcpRelay> relays,
                SocketAddress local_address,
                std::shared_ptr<std::atomic<bool>> allocated,
                std::shared_ptr<StopSignal> stop,
                runtime::TaskHandle task,
                std::unique_ptr<BridgeAddressRegistration> registration);
  TurnTcpBridge(TurnTcpBridge&&) noexcept = default;
  TurnTcpBridge& operator=(TurnTcpBridge&&) noexcept = default;
  ~TurnTcpBridge();

  // "turn:{host}:{port}?transport=udp" of the bridge's own socket.
  const std::string& url() const { return url_; }
  const std::vector<TcpRelay>& relays() const { return relays_; }
  const SocketAddress& local_address() const { return local_address_; }
  // Set for good once the server answered an Allocate with success.
  bool allocated() const { return allocated_->load(); }
  // Retires the bridge for good.
  void stop() const { stop_->notify_one(); }

 private:
  std::string url_;
  std::vector<TcpRelay> relays_;
  SocketAddress local_address_;
  std::shared_ptr<std::atomic<bool>> allocated_;
  std::shared_ptr<StopSignal> stop_;
  std::unique_ptr<runtime::TaskHandle> task_;
  std::unique_ptr<BridgeAddressRegistration> registration_;
};

// Binds the bridge on this PC's outward address (else 127.0.0.1), port 0, registers its address
// and starts its serve task on `runtime` (the WebRTC layer's default runtime when none). Errors:
// "no relay over TCP or TLS to bridge to", or the bind error under "binding the
// TURN-over-TCP bridge". Needs a task runtime on the calling thread.
Result<TurnTcpBridge, Error> turn_tcp_bridge_start(
    std::vector<TcpRelay> relays,
    runtime::Duration delay,
    std::shared_ptr<runtime::AsyncRuntime> runtime = nullptr);

// A byte stream to a TURN server: TCP, or TLS over TCP. Reads and writes may be outstanding at
// the same time from one task; close() makes both end with an error.
class RelayStream {
 public:
  virtual ~RelayStream() = default;
  // The byte count, 0 at the end of the stream.
  virtual runtime::Future<runtime::IoResult<size_t>> read_some(runtime::MutableByteSpan buffer) = 0;
  virtual runtime::Future<runtime::IoResult<void>> write_all(ByteSpan buffer) = 0;
  virtual void close() = 0;
};

// Opens the stream to `relay` within `limit` (TLS: the handshake gets a fresh `limit`), with TCP
// no-delay; the failure texts of the bridge's link ("connecting timed out", "connecting to TCP
// h:p", "the TURN server's name", "the TLS handshake timed out", "the TLS handshake").
runtime::Future<Result<std::unique_ptr<RelayStream>, Error>> connect_relay_stream(
    const TcpRelay& relay,
    runtime::Duration limit,
    std::shared_ptr<runtime::AsyncRuntime> runtime);

// The frame relay over one connection: datagrams of `queue` go up, the server's frames go to
// `client` from `socket`. Ends without error when the queue closes.
runtime::Future<Result<void, Error>> turn_tcp_frames(RelayStream& stream,
                                                    runtime::ChannelReceiver<Bytes> queue,
                                                    std::shared_ptr<runtime::AsyncUdpSocket> socket,
                                                    SocketAddress client,
                                                    std::shared_ptr<std::atomic<bool>> allocated);

// Whether a host can be a TLS server name: an IP address, or a DNS name of letters, digits,
// hyphens and underscores in labels of 1 to 63 bytes, at most 253 bytes in all.
bool is_valid_server_name(std::string_view host);

}  // namespace kestrovan::session
