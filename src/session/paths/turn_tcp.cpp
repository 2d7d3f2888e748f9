// The bridge's start, its serve task (one WebRTC socket, local answers once retired, refusals for
// any other socket) and its link tasks (the relays in order, each within its connect limit).
#include "session/paths/turn_tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include <fmt/format.h>

#include "base/check.h"
#include "base/log.h"
#include "runtime/task_runtime.h"
#include "session/paths/udp_check.h"

namespace kestrovan::session {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::ChannelSender;

bool is_loopback(const IpAddress& ip) {
  if (ip.is_v4())
    return ip.data()[0] == 127;
  return address_class_name(ip) == std::string_view("loopback IPv6");
}

// A datagram of this PC's own: from the bridge's own address or from loopback.
bool from_this_pc(const SocketAddress& source, const IpAddress& bound) {
  return source.ip == bound || is_loopback(source.ip);
}

bool is_reset(std::error_code e) {
  // What the system reports on a UDP socket after an ICMP port-unreachable: connection reset on
  // Windows, connection refused here.
  return e == std::errc::connection_reset || e == std::errc::connection_refused;
}

std::string_view label_of(const TcpRelay& relay) {
  return relay.tls ? "TLS" : "TCP";
}

struct Link {
  std::vector<TcpRelay> relays;
  runtime::Duration delay;
  std::shared_ptr<runtime::AsyncUdpSocket> socket;
  SocketAddress client;
  std::shared_ptr<std::atomic<bool>> allocated;
  std::shared_ptr<runtime::AsyncRuntime> runtime;
};

runtime::Future<Result<void, Error>> link_relays(Link& link, runtime::ChannelReceiver<Bytes>& queue) {
  if (link.delay > runtime::Duration::zero())
    co_await link.runtime->runtime_sleep(link.delay);
  const auto t0 = link.runtime->runtime_now();
  std::vector<std::string> failures;
  const size_t n = link.relays.size();
  for (size_t i = 0; i < n; ++i) {
    const TcpRelay& r = link.relays[i];
    const runtime::Duration limit =
        i + 1 < n ? runtime::Duration(kRelayConnectLimit) : runtime::Duration(kLastRelayConnectLimit);
    auto stream = co_await connect_relay_stream(r, limit, link.runtime);
    if (!stream) {
      KLOG_INFO(kTurnTcpLogTarget,
                fmt::format("TURN over {}: {}", label_of(r), stream.error().joined()),
                {"relay", r.text()});
      failures.push_back(r.text());
      continue;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(link.runtime->runtime_now() - t0)
            .count();
    KLOG_INFO(kTurnTcpLogTarget, fmt::format("TURN over {} connected", label_of(r)),
              {"relay", r.text()}, {"ms", ms});
    auto end = co_await turn_tcp_frames(**stream, std::move(queue), link.socket, link.client,
                                        link.allocated);
    KLOG_INFO(kTurnTcpLogTarget, fmt::format("TURN over {}: the connection is closed", label_of(r)),
              {"relay", r.text()});
    co_return end;
  }
  co_return Err{Error(fmt::format("no connection to the relay ({})", fmt::join(failures, ", ")))};
}

// turn_tcp_bridge_connect: one link, from the delay to the end of its connection.
runtime::Task turn_tcp_bridge_connect(Link link, runtime::ChannelReceiver<Bytes> queue) {
  auto end = co_await link_relays(link, queue);
  if (!end)
    KLOG_INFO(kTurnTcpLogTarget, "TURN over TCP or TLS: " + end.error().joined());
}

struct Serve {
  std::vector<TcpRelay> relays;
  runtime::Duration delay;
  std::shared_ptr<runtime::AsyncUdpSocket> socket;
  IpAddress bound;
  std::shared_ptr<std::atomic<bool>> allocated;
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<runtime::AsyncRuntime> runtime;

  std::optional<SocketAddress> client;
  std::optional<ChannelSender<Bytes>> link;
  bool retired = false;
  bool first_link = true;
  uint64_t refusals = 0;

  ChannelSender<Bytes> start_link() {
    auto [tx, rx] = runtime::channel<Bytes>(kLinkQueueCapacity);
    const runtime::Duration delay = first_link ? this->delay : runtime::Duration::zero();
    first_link = false;
    runtime->runtime_spawn(turn_tcp_bridge_connect(
        Link{relays, delay, socket, *client, allocated, runtime}, std::move(rx)));
    return std::move(tx);
  }

  runtime::Future<void> answer(const SocketAddress& to, std::optional<Bytes> reply) {
    if (reply)
      (void)co_await socket->send_to(*reply, to);
  }

  runtime::Future<void> on_datagram(ByteSpan d, const SocketAddress& from) {
    if (!from_this_pc(from, bound))
      co_return;
    if (retired) {
      co_await answer(from, turn_local_answer(d));
      co_return;
    }
    if (!client) {
      client = from;
      link.emplace(start_link());
      (void)link->try_send(Bytes(d.begin(), d.end()));
      co_return;
    }
    if (from == *client) {
      auto queued = link->try_send(Bytes(d.begin(), d.end()));
      if (!queued && queued.error().kind == runtime::TrySendError<Bytes>::Kind::Closed) {
        link.reset();
        link.emplace(start_link());
        (void)link->try_send(std::move(queued.error().message));
      }
      co_return;
    }
    if (refusals++ == 0)
      KLOG_DEBUG(kTurnTcpLogTarget,
                 "the relay over TCP serves one WebRTC socket: another's request refused");
    co_await answer(from, turn_quota_refusal(d));
  }
};

// turn_tcp_bridge_serve.
runtime::Task turn_tcp_bridge_serve(Serve s) {
  thread_local std::minstd_rand coin{std::random_device{}()};
  std::vector<std::byte> buffer(kBridgeReceiveBuffer);
  for (;;) {
    std::optional<runtime::IoResult<std::pair<size_t, SocketAddress>>> got;
    if (s.retired) {
      got = co_await s.socket->recv_from(buffer);
    } else {
      // When a datagram and the stop signal are both there, which is taken first is chance.
      if (coin() & 1) {
        auto which = co_await (s.stop->pending() || s.socket->recv_from(buffer));
        if (which.index() == 1)
          got = std::move(std::get<1>(which));
      } else {
        auto which = co_await (s.socket->recv_from(buffer) || s.stop->pending());
        if (which.index() == 0)
          got = std::move(std::get<0>(which));
      }
    }
    if (!got) {
      (void)s.stop->take();
      s.retired = true;
      s.link.reset();
      s.client.reset();
      continue;
    }
    if (!*got) {
      if (is_reset(got->error()))
        continue;
      if (got->error() == std::errc::operation_canceled)
        co_return;  // the bridge was dropped
      KLOG_WARN(kTurnTcpLogTarget, "the TURN-over-TCP bridge stopped: " + got->error().message());
      co_return;
    }
    const auto [length, from] = **got;
    co_await s.on_datagram(ByteSpan(buffer).first(length), from);
  }
}

runtime::SocketFd plain_udp_socket(const SocketAddress& at, std::error_code& error) {
  runtime::SocketFd fd(::socket(at.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = std::error_code(errno, std::system_category());
    return fd;
  }
  sockaddr_storage ss{};
  const unsigned len = at.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    error = std::error_code(errno, std::system_category());
    return runtime::SocketFd();
  }
  return fd;
}

}  // namespace

std::string TcpRelay::text() const {
  return fmt::format("{} {}:{}", tls ? "TLS" : "TCP", host, port);
}

std::string TcpRelay::url() const {
  return fmt::format("{}:{}:{}", tls ? "turns" : "turn", host, port);
}

void StopSignal::notify_one() {
  permit_.store(true);
  waiters_.wake_all();
}

runtime::Future<void> StopSignal::pending() const {
  co_await waiters_.wait([this] { return permit_.load(); });
}

bool StopSignal::take() {
  return permit_.exchange(false);
}

TurnTcpBridge::TurnTcpBridge(std::string url,
                             std::vector<TcpRelay> relays,
                             SocketAddress local_address,
                             std::shared_ptr<std::atomic<bool>> allocated,
                             std::shared_ptr<StopSignal> stop,
                             runtime::TaskHandle task,
                             std::unique_ptr<BridgeAddressRegistration> registration)
    : url_(std::move(url)),
      relays_(std::move(relays)),
      local_address_(local_address),
      allocated_(std::move(allocated)),
      stop_(std::move(stop)),
      task_(std::make_unique<runtime::TaskHandle>(std::move(task))),
      registration_(std::move(registration)) {}

TurnTcpBridge::~TurnTcpBridge() {
  if (task_)
    task_->abort();
}

Result<TurnTcpBridge, Error> turn_tcp_bridge_start(std::vector<TcpRelay> relays,
                                                   runtime::Duration delay,
                                                   std::shared_ptr<runtime::AsyncRuntime> runtime) {
  if (relays.empty())
    return Err{Error("no relay over TCP or TLS to bridge to")};
  if (!runtime)
    runtime = *runtime::default_webrtc_runtime();
  const IpAddress bound = outward_local_address().value_or(*IpAddress::parse("127.0.0.1"));
  std::error_code error;
  auto fd = plain_udp_socket(SocketAddress{bound, 0}, error);
  if (!fd.valid())
    return Err{Error(error.message()).with_context("binding the TURN-over-TCP bridge")};
  auto socket = make_plain_udp_socket(std::move(fd));
  if (!socket)
    return Err{Error(socket.error().message()).with_context("binding the TURN-over-TCP bridge")};
  auto local = (*socket)->local_addr();
  if (!local)
    return Err{Error(local.error().message()).with_context("binding the TURN-over-TCP bridge")};

  auto allocated = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<StopSignal>();
  auto task = runtime->runtime_spawn(turn_tcp_bridge_serve(Serve{.relays = relays,
                                                                 .delay = delay,
                                                                 .socket = *socket,
                                                                 .bound = bound,
                                                                 .allocated = allocated,
                                                                 .stop = stop,
                                                                 .runtime = runtime}));
  auto registration = register_bridge_address(*local);
  const std::string host =
      local->ip.is_v6() ? "[" + local->ip.to_string() + "]" : local->ip.to_string();
  std::string url = fmt::format("turn:{}:{}?transport=udp", host, local->port);
  return TurnTcpBridge(std::move(url), std::move(relays), *local, std::move(allocated),
                       std::move(stop), std::move(task), std::move(registration));
}

}  // namespace kestrovan::session
