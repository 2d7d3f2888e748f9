#include "session/paths/udp_runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <vector>

#include "base/check.h"
#include "base/log.h"
#include "platform/network.h"
#include "platform/services.h"
#include "runtime/task_runtime.h"

namespace kestrovan::session {
namespace {

using runtime::SocketFd;

constexpr char kUnansweredSwitch[] = "KESTROVAN_TEST_UDP_UNANSWERED";
constexpr std::string_view kPeerAfter = "webrtc-peer-after:";

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

IoResult<SocketAddress> address_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Err{last_error()};
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!a)
    return Err{std::make_error_code(std::errc::address_family_not_supported)};
  return *a;
}

int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : 0;
}

// The address options the WebRTC layer gave a socket, for the one that replaces it.
struct AddressOptions {
  int reuse_address = 0;
  int v6_only = 0;
};

AddressOptions address_options_of(int fd, bool v6) {
  return {int_option(fd, SOL_SOCKET, SO_REUSEADDR),
          v6 ? int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY) : 0};
}

IoResult<SocketFd> bind_with(const SocketAddress& at, AddressOptions options) {
  SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return Err{last_error()};
  if (options.reuse_address)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &options.reuse_address,
                 sizeof options.reuse_address);
  if (at.ip.is_v6())
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &options.v6_only, sizeof options.v6_only);
  sockaddr_storage ss{};
  const unsigned len = at.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Err{last_error()};
  return fd;
}

SteadyTime saturating_after(SteadyTime now, std::chrono::milliseconds delay) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now);
  return delay >= room ? SteadyTime::max() : now + delay;
}

struct BridgeAddresses {
  std::mutex mutex;
  std::vector<SocketAddress> list;  // guarded by mutex; one entry per registration
};

BridgeAddresses& bridge_addresses() {
  static BridgeAddresses addresses;
  return addresses;
}

}  // namespace

bool is_icmp_error(std::error_code error) {
  return error == std::errc::connection_refused || error == std::errc::connection_reset ||
         error == std::errc::host_unreachable || error == std::errc::network_unreachable ||
         error == std::errc::network_reset;
}

std::optional<std::chrono::milliseconds> deaf_delay(std::string_view value,
                                                    SocketMode mode,
                                                    bool peer) {
  using std::chrono::milliseconds;
  if (value == "webrtc")
    return !mode.wildcard && !mode.plain ? std::optional(milliseconds(0)) : std::nullopt;
  if (value == "webrtc-all")
    return milliseconds(0);
  if (value == "webrtc-peer")
    return peer ? std::optional(milliseconds(0)) : std::nullopt;
  if (value.starts_with(kPeerAfter)) {
    std::string_view n = value.substr(kPeerAfter.size());
    if (n.starts_with('+'))
      n.remove_prefix(1);
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), ms);
    // from_chars takes no sign or blank, so digits alone reach the end.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size())
      return std::nullopt;
    if (!peer)
      return std::nullopt;
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return milliseconds(static_cast<int64_t>(std::min(ms, kMax)));
  }
  return std::nullopt;
}

BridgeAddressRegistration::BridgeAddressRegistration(SocketAddress address) : address_(address) {
  auto& b = bridge_addresses();
  std::lock_guard lock(b.mutex);
  b.list.push_back(address_);
}

BridgeAddressRegistration::~BridgeAddressRegistration() {
  auto& b = bridge_addresses();
  std::lock_guard lock(b.mutex);
  for (auto it = b.list.begin(); it != b.list.end(); ++it) {
    if (*it == address_) {
      b.list.erase(it);
      break;
    }
  }
}

std::unique_ptr<BridgeAddressRegistration> register_bridge_address(SocketAddress address) {
  return std::make_unique<BridgeAddressRegistration>(address);
}

bool is_bridge_address(const SocketAddress& address) {
  auto& b = bridge_addresses();
  std::lock_guard lock(b.mutex);
  return std::find(b.list.begin(), b.list.end(), address) != b.list.end();
}

IcmpProof::IcmpProof(std::shared_ptr<AsyncRuntime> inner, SocketMode mode, bool peer)
    : inner_(std::move(inner)),
      mode_(mode),
      peer_(peer),
      name_(std::string(inner_->runtime_name()) + ", ICMP-proof UDP") {}

std::string IcmpProof::debug_text() const {
  return fmt::format("IcmpProof {{ inner: {}, mode: {} }}", inner_->debug_text(),
                     socket_mode_debug(mode_));
}

runtime::TaskHandle IcmpProof::runtime_spawn(runtime::Task task) {
  return inner_->runtime_spawn(std::move(task));
}

runtime::TaskHandle IcmpProof::runtime_spawn_pinned(uint64_t reactor_threads, runtime::Task task) {
  return inner_->runtime_spawn_pinned(reactor_threads, std::move(task));
}

IoResult<std::shared_ptr<AsyncUdpSocket>> IcmpProof::runtime_bind_udp(SocketFd socket) {
  // 1. Where the WebRTC layer bound it.
  auto bound = address_of(socket.get());
  if (!bound)
    return Err{bound.error()};
  // 2. The wildcard address on the same port.
  if (mode_.wildcard && !bound->ip.is_unspecified()) {
    const SocketAddress wildcard{
        bound->ip.is_v4() ? IpAddress() : IpAddress::v6({}), bound->port};
    const AddressOptions options = address_options_of(socket.get(), bound->ip.is_v6());
    socket = SocketFd();  // the port must be free for the socket that replaces it
    auto rebound = bind_with(wildcard, options);
    if (!rebound) {
      KLOG_WARN(kSessionPathsLogTarget,
                fmt::format("a WebRTC socket could not be bound to the wildcard address on its "
                            "port ({}); binding its own address again",
                            rebound.error().message()),
                {"port", bound->port});
      rebound = bind_with(*bound, options);
      if (!rebound)
        return Err{rebound.error()};
    }
    socket = std::move(rebound).value();
  }
  // 3. Non-blocking.
  const int fd = socket.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return Err{last_error()};
  // 4. ICMP reports.
  auto& network = platform::network();
  if (!mode_.icmp_reports) {
    if (auto off = network.disable_udp_icmp_reports(fd); !off) {
      auto local = address_of(fd);
      KLOG_WARN(kSessionPathsLogTarget,
                fmt::format("could not stop Windows reporting ICMP errors on a WebRTC socket: {}",
                            off.error().text),
                {"local", local ? local->to_string() : std::string("?")});
    }
  } else if (auto on = network.enable_udp_icmp_reports(fd); !on) {
    KLOG_DEBUG(kSessionPathsLogTarget, "could not keep ICMP reports on a WebRTC socket",
               {"error", on.error().text});
  }
  // 5. The test switch.
  std::optional<SteadyTime> deaf_from;
  if (const char* value = std::getenv(kUnansweredSwitch)) {
    if (auto delay = deaf_delay(value, mode_, peer_))
      deaf_from = saturating_after(inner_->runtime_now(), *delay);
  }
  // 6. The socket object.
  auto wrapped = mode_.plain ? make_plain_udp_socket(std::move(socket))
                             : inner_->runtime_bind_udp(std::move(socket));
  if (!wrapped)
    return Err{wrapped.error()};
  // 7. A socket now on the wildcard address keeps reporting where it was.
  std::optional<SocketAddress> own;
  auto now_at = (*wrapped)->local_addr();
  if (!now_at || !(*now_at == *bound))
    own = *bound;
  return std::shared_ptr<AsyncUdpSocket>(
      std::make_shared<IcmpProofSocket>(own, std::move(wrapped).value(), fd, deaf_from, inner_));
}

IoResult<std::shared_ptr<runtime::AsyncTcpListener>> IcmpProof::runtime_bind_tcp(SocketFd socket) {
  return inner_->runtime_bind_tcp(std::move(socket));
}

runtime::Future<IoResult<std::shared_ptr<runtime::AsyncTcpStream>>> IcmpProof::runtime_connect_tcp(
    SocketAddress address) {
  return inner_->runtime_connect_tcp(address);
}

runtime::Future<IoResult<std::vector<SocketAddress>>> IcmpProof::runtime_resolve_host(
    std::string_view host_port) {
  return inner_->runtime_resolve_host(host_port);
}

SteadyTime IcmpProof::runtime_now() const {
  return inner_->runtime_now();
}

runtime::Future<void> IcmpProof::runtime_sleep(Duration duration) {
  return inner_->runtime_sleep(duration);
}

std::unique_ptr<runtime::RuntimeInterval> IcmpProof::runtime_interval(Duration period) {
  return inner_->runtime_interval(period);
}

void IcmpProof::runtime_block_on(runtime::Task task) {
  inner_->runtime_block_on(std::move(task));
}

runtime::Future<void> IcmpProof::runtime_yield_now() {
  return inner_->runtime_yield_now();
}

std::string_view IcmpProof::runtime_name() const {
  return name_;
}

namespace {
std::shared_ptr<IcmpProof> make_icmp_proof(SocketMode mode, bool peer) {
  auto inner = runtime::default_webrtc_runtime();
  CHECK(inner.has_value() && "the WebRTC layer has no default runtime");
  return std::make_shared<IcmpProof>(std::move(*inner), mode, peer);
}
}  // namespace

std::shared_ptr<IcmpProof> icmp_proof_runtime(SocketMode mode) {
  return make_icmp_proof(mode, false);
}

std::shared_ptr<IcmpProof> icmp_proof_runtime_for_peer(SocketMode mode) {
  return make_icmp_proof(mode, true);
}

IcmpProofSocket::IcmpProofSocket(std::optional<SocketAddress> own_address,
                                 std::shared_ptr<AsyncUdpSocket> inner,
                                 int fd,
                                 std::optional<SteadyTime> deaf_from,
                                 std::shared_ptr<AsyncRuntime> clock)
    : own_address_(own_address),
      inner_(std::move(inner)),
      fd_(fd),
      deaf_from_(deaf_from),
      clock_(std::move(clock)) {}

std::string IcmpProofSocket::debug_text() const {
  return fmt::format("IcmpProofSocket {{ inner: {} }}", inner_->debug_text());
}

IoResult<SocketAddress> IcmpProofSocket::local_addr() const {
  if (own_address_)
    return *own_address_;
  return inner_->local_addr();
}

void IcmpProofSocket::icmp_error_logged_once(std::error_code error, std::string_view direction) {
  // Linux keeps every report in the socket's error queue, against its receive buffer: once one
  // surfaced, the rest go.
  platform::network().discard_udp_icmp_reports(fd_);
  if (icmp_errors_.fetch_add(1) != 0)
    return;
  auto local = inner_->local_addr();
  KLOG_INFO(kSessionPathsLogTarget,
            fmt::format("an ICMP error on a WebRTC socket, passed over ({}); later ones are not "
                        "logged",
                        error.message()),
            {"local", local ? local->to_string() : std::string("?")}, {"direction", direction});
}

runtime::Future<IoResult<void>> IcmpProofSocket::poll_send(
    const runtime::OutgoingDatagram& datagram) {
  auto sent = co_await inner_->poll_send(datagram);
  if (!sent && is_icmp_error(sent.error())) {
    icmp_error_logged_once(sent.error(), "send");
    co_return Ok{};
  }
  co_return sent;
}

runtime::Future<IoResult<size_t>> IcmpProofSocket::poll_recv(
    std::span<const runtime::MutableByteSpan> buffers,
    std::span<runtime::ReceiveInfo> records) {
  for (;;) {
    auto got = co_await inner_->poll_recv(buffers, records);
    if (got) {
      if (heard(*got, records))
        co_return got;
      continue;  // deaf: dropped
    }
    if (is_icmp_error(got.error())) {
      icmp_error_logged_once(got.error(), "receive");
      co_return Err{std::make_error_code(std::errc::connection_reset)};
    }
    co_return got;
  }
}

IoResult<size_t> IcmpProofSocket::recv_ready(std::span<const runtime::MutableByteSpan> buffers,
                                             std::span<runtime::ReceiveInfo> records) {
  for (;;) {
    auto got = runtime::udp_recv_ready(*inner_, buffers, records);
    if (got) {
      if (heard(*got, records))
        return got;
      continue;  // deaf: dropped, and the next one tried
    }
    if (is_icmp_error(got.error())) {
      icmp_error_logged_once(got.error(), "receive");
      return Err{std::make_error_code(std::errc::connection_reset)};
    }
    return got;
  }
}

bool IcmpProofSocket::heard(size_t received, std::span<const runtime::ReceiveInfo> records) const {
  if (received == 0 || !deaf_from_ || clock_->runtime_now() < *deaf_from_)
    return true;
  for (size_t i = 0; i < received && i < records.size(); ++i)
    if (is_bridge_address(records[i].source))
      return true;
  return false;
}

size_t IcmpProofSocket::max_gso_segments() const {
  return inner_->max_gso_segments();
}

size_t IcmpProofSocket::gro_segments() const {
  return inner_->gro_segments();
}

}  // namespace kestrovan::session
