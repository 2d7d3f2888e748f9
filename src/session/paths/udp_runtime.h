// ICMP-proof UDP sockets. The WebRTC layer makes every UDP socket through the runtime it is
// given; a session gives it IcmpProof, which forwards everything to the layer's default runtime
// except the making of UDP sockets. Each socket is made the way its SocketMode says and wrapped in
// an IcmpProofSocket, which
//  - switches ICMP error reports off (unless the mode keeps them), so a port-unreachable from some
//    peer does not break the socket's reads;
//  - passes over the ICMP-caused errors that still come, logging only the first of each socket;
//  - when re-bound to the wildcard address, still reports the address it had, so host candidates
//    keep naming the real interface;
//  - honours KESTROVAN_TEST_UDP_UNANSWERED, which makes sockets deaf to all but the session's
//    TURN-over-TCP bridges.
// The socket matrix makes its probes through the same runtime, so it tests exactly the sockets a
// peer connection would get.
//
// Runtimes and sockets are shared and used from any thread; the bridge-address list is
// process-wide under one mutex.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/ready_receive.h"
#include "runtime/runtime.h"
#include "session/paths/socket_mode.h"

namespace kestrovan::session {

using runtime::AsyncRuntime;
using runtime::AsyncUdpSocket;
using runtime::Duration;
using runtime::IoResult;
using platform::SteadyTime;

class IcmpProof final : public AsyncRuntime {
 public:
  // `peer`: the runtime of a peer connection (the test switch tells them apart from the matrix's).
  IcmpProof(std::shared_ptr<AsyncRuntime> inner, SocketMode mode, bool peer);

  // "IcmpProof { inner: ..., mode: SocketMode { ... } }".
  std::string debug_text() const override;
  runtime::TaskHandle runtime_spawn(runtime::Task task) override;
  runtime::TaskHandle runtime_spawn_pinned(uint64_t reactor_threads, runtime::Task task) override;
  // bind_webrtc_udp: the socket made in this runtime's mode. On failure the socket is closed.
  IoResult<std::shared_ptr<AsyncUdpSocket>> runtime_bind_udp(runtime::SocketFd socket) override;
  IoResult<std::shared_ptr<runtime::AsyncTcpListener>> runtime_bind_tcp(
      runtime::SocketFd socket) override;
  runtime::Future<IoResult<std::shared_ptr<runtime::AsyncTcpStream>>> runtime_connect_tcp(
      SocketAddress address) override;
  runtime::Future<IoResult<std::vector<SocketAddress>>> runtime_resolve_host(
      std::string_view host_port) override;
  SteadyTime runtime_now() const override;
  runtime::Future<void> runtime_sleep(Duration duration) override;
  std::unique_ptr<runtime::RuntimeInterval> runtime_interval(Duration period) override;
  void runtime_block_on(runtime::Task task) override;
  runtime::Future<void> runtime_yield_now() override;
  // The inner runtime's name followed by ", ICMP-proof UDP".
  std::string_view runtime_name() const override;

  SocketMode mode() const { return mode_; }

 private:
  std::shared_ptr<AsyncRuntime> inner_;
  SocketMode mode_;
  bool peer_;
  std::string name_;
};

// On the WebRTC layer's default runtime; the layer always has one (its absence is fatal).
std::shared_ptr<IcmpProof> icmp_proof_runtime(SocketMode mode);
std::shared_ptr<IcmpProof> icmp_proof_runtime_for_peer(SocketMode mode);

class IcmpProofSocket final : public AsyncUdpSocket, public runtime::ReadyReceive {
 public:
  // `fd` is the wrapped socket's descriptor, owned by `inner`. `clock` reads the instant the
  // deaf switch compares with.
  IcmpProofSocket(std::optional<SocketAddress> own_address,
                  std::shared_ptr<AsyncUdpSocket> inner,
                  int fd,
                  std::optional<SteadyTime> deaf_from,
                  std::shared_ptr<AsyncRuntime> clock);

  // "IcmpProofSocket { inner: ... }".
  std::string debug_text() const override;
  // The address the socket had before a re-bind to the wildcard address, else the inner one's.
  IoResult<SocketAddress> local_addr() const override;
  // An ICMP-caused error counts as a datagram sent.
  runtime::Future<IoResult<void>> poll_send(const runtime::OutgoingDatagram& datagram) override;
  // An ICMP-caused error comes back as connection reset, which the layer's reader passes over.
  runtime::Future<IoResult<size_t>> poll_recv(std::span<const runtime::MutableByteSpan> buffers,
                                             std::span<runtime::ReceiveInfo> records) override;
  // What the inner socket holds now, under the same rules as poll_recv; would-block when nothing
  // is ready or the inner socket has no ready receive.
  IoResult<size_t> recv_ready(std::span<const runtime::MutableByteSpan> buffers,
                              std::span<runtime::ReceiveInfo> records) override;
  size_t max_gso_segments() const override;
  size_t gro_segments() const override;

  uint64_t icmp_errors() const { return icmp_errors_.load(); }

 private:
  void icmp_error_logged_once(std::error_code error, std::string_view direction);
  // Whether a received batch is handed on: always before the deaf instant, after it only when a
  // datagram comes from a bridge.
  bool heard(size_t received, std::span<const runtime::ReceiveInfo> records) const;

  std::optional<SocketAddress> own_address_;
  std::shared_ptr<AsyncUdpSocket> inner_;
  int fd_;
  std::atomic<uint64_t> icmp_errors_{0};
  std::optional<SteadyTime> deaf_from_;
  std::shared_ptr<AsyncRuntime> clock_;
};

// Connection refused or reset, host or network unreachable, network reset: what an ICMP error
// report turns into.
bool is_icmp_error(std::error_code error);

// How long after its making a socket goes deaf under KESTROVAN_TEST_UDP_UNANSWERED=`value`; none
// when it never does. "webrtc": at once for native sockets (neither wildcard nor plain);
// "webrtc-all": at once; "webrtc-peer": at once for a peer connection's; "webrtc-peer-after:N":
// N ms after, for a peer connection's (N an optional "+" and decimal digits that fit 64 bits, else
// the whole value counts as unset); anything else, "1" among them: never.
std::optional<std::chrono::milliseconds> deaf_delay(std::string_view value,
                                                    SocketMode mode,
                                                    bool peer);

// The local addresses of the running TURN-over-TCP bridges: a deaf socket still hears them. An
// address stays listed while its registration lives.
class BridgeAddressRegistration {
 public:
  explicit BridgeAddressRegistration(SocketAddress address);
  ~BridgeAddressRegistration();
  BridgeAddressRegistration(const BridgeAddressRegistration&) = delete;
  BridgeAddressRegistration& operator=(const BridgeAddressRegistration&) = delete;

 private:
  SocketAddress address_;
};
std::unique_ptr<BridgeAddressRegistration> register_bridge_address(SocketAddress address);
bool is_bridge_address(const SocketAddress& address);

// The task runtime's plain UDP socket over a bound descriptor: one datagram a call, no
// segmentation, no ECN, no destination address. Needs a task runtime on the calling thread.
IoResult<std::shared_ptr<AsyncUdpSocket>> make_plain_udp_socket(runtime::SocketFd socket);

}  // namespace kestrovan::session
