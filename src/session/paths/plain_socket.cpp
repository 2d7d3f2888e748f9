// PlainSocket: the task runtime's own asynchronous UDP socket, registered with the reactor of the
// calling thread's task runtime and nothing more (none of the WebRTC socket layer's options), one
// datagram per send and per receive. Its ready receive takes a datagram the socket already holds,
// so a burst is drained without a wait per datagram.
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "runtime/asio_runtime.h"
#include "runtime/ready_receive.h"
#include "session/paths/udp_runtime.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;

std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

asio::ip::udp::endpoint endpoint_of(SocketAddress a, bool v6_socket) {
  if (v6_socket && a.ip.is_v4()) {
    // An IPv6 socket reaches IPv4 peers at their IPv4-mapped address.
    std::array<uint8_t, 16> b{};
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(b.data() + 12, a.ip.data(), 4);
    a = SocketAddress{IpAddress::v6(b), a.port};
  }
  sockaddr_storage ss{};
  const unsigned len = a.to_sockaddr(ss);
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

class PlainSocket final : public AsyncUdpSocket, public runtime::ReadyReceive {
 public:
  PlainSocket(asio::ip::udp::socket io, bool v6) : io_(std::move(io)), v6_(v6) {}

  std::string debug_text() const override {
    return fmt::format("PlainSocket {{ io: {} }}",
                       const_cast<asio::ip::udp::socket&>(io_).native_handle());
  }

  IoResult<SocketAddress> local_addr() const override {
    boost::system::error_code ec;
    auto ep = io_.local_endpoint(ec);
    if (ec)
      return Err{to_std(ec)};
    auto a = SocketAddress::from_sockaddr(ep.data());
    if (!a)
      return Err{std::make_error_code(std::errc::address_family_not_supported)};
    return *a;
  }

  runtime::Future<IoResult<void>> poll_send(const runtime::OutgoingDatagram& d) override {
    boost::system::error_code ec;
    co_await io_.async_send_to(asio::buffer(d.contents.data(), d.contents.size()),
                               endpoint_of(d.destination, v6_),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Err{to_std(ec)};
    co_return Ok{};
  }

  runtime::Future<IoResult<size_t>> poll_recv(std::span<const runtime::MutableByteSpan> buffers,
                                             std::span<runtime::ReceiveInfo> records) override {
    if (buffers.empty() || records.empty())
      co_return size_t{0};
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n =
        co_await io_.async_receive_from(asio::buffer(buffers[0].data(), buffers[0].size()), from,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Err{to_std(ec)};
    runtime::ReceiveInfo& r = records[0];
    r = runtime::ReceiveInfo{};
    if (auto a = SocketAddress::from_sockaddr(from.data()))
      r.source = *a;
    r.length = n;
    r.stride = n;
    co_return size_t{1};
  }

  IoResult<size_t> recv_ready(std::span<const runtime::MutableByteSpan> buffers,
                              std::span<runtime::ReceiveInfo> records) override {
    if (buffers.empty() || records.empty())
      return size_t{0};
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    do {
      n = ::recvfrom(io_.native_handle(), buffers[0].data(), buffers[0].size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK)
        return Err{std::make_error_code(std::errc::operation_would_block)};
      return Err{std::error_code(e, std::system_category())};
    }
    runtime::ReceiveInfo& r = records[0];
    r = runtime::ReceiveInfo{};
    if (auto a = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from)))
      r.source = *a;
    r.length = static_cast<size_t>(n);
    r.stride = r.length;
    return size_t{1};
  }

  size_t max_gso_segments() const override { return 1; }
  size_t gro_segments() const override { return 1; }

 private:
  asio::ip::udp::socket io_;
  bool v6_;
};

}  // namespace

IoResult<std::shared_ptr<AsyncUdpSocket>> make_plain_udp_socket(runtime::SocketFd socket) {
  asio::io_context* io = runtime::detail::calling_context();
  CHECK(io != nullptr && "a plain socket needs a task runtime on the calling thread");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return Err{std::error_code(errno, std::system_category())};
  const bool v6 = ss.ss_family == AF_INET6;
  asio::ip::udp::socket sock(*io);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), socket.get(), ec);
  if (ec)
    return Err{to_std(ec)};
  socket.release();  // owned by `sock` from here
  return std::shared_ptr<AsyncUdpSocket>(std::make_shared<PlainSocket>(std::move(sock), v6));
}

}  // namespace kestrovan::session
