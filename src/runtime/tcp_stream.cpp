#include "runtime/tcp_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <utility>

#include "base/check.h"
#include "runtime/asio_runtime.h"
#include "runtime/task_runtime.h"

namespace kestrovan::runtime {
namespace {

using detail::last_os_error;
using tcp = asio::ip::tcp;

bool would_block(const std::error_code& e) {
  return e == std::errc::operation_would_block || e == std::errc::resource_unavailable_try_again;
}

IoResult<SocketAddress> socket_name(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0)
    return Err{last_os_error()};
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!a)
    return Err{std::make_error_code(std::errc::address_family_not_supported)};
  return *a;
}

// Both addresses of a connected socket: its own, then its peer's.
IoResult<std::pair<SocketAddress, SocketAddress>> socket_names(int fd) {
  auto local = socket_name(fd, false);
  if (!local)
    return Err{local.error()};
  auto peer = socket_name(fd, true);
  if (!peer)
    return Err{peer.error()};
  return std::make_pair(*local, *peer);
}

Future<std::error_code> wait_ready(tcp::socket& s, asio::socket_base::wait_type what) {
  boost::system::error_code ec;
  co_await s.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return detail::to_std(ec);
}

// One registered stream. Reads and writes may run at the same time in different tasks; each
// waits only for the readiness of its own direction.
class TcpStream final : public AsyncTcpStream {
 public:
  TcpStream(tcp::socket io, SocketAddress local, SocketAddress peer)
      : io_(std::move(io)), local_(local), peer_(peer) {}

  std::string debug_text() const override {
    return fmt::format(
        "TcpStream {{ local_addr: {}, peer_addr: {}, read_half: {}, write_half: {} }}",
        local_.to_string(), peer_.to_string(), fd(), fd());
  }

  Future<IoResult<size_t>> read(MutableByteSpan buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0)
        co_return static_cast<size_t>(n);
      auto e = last_os_error();
      if (e == std::errc::interrupted)
        continue;
      if (!would_block(e))
        co_return Err{e};
      if (auto w = co_await wait_ready(io_, asio::socket_base::wait_read))
        co_return Err{w};
    }
  }

  Future<IoResult<void>> write_all(ByteSpan buffer) override {
    int sock = fd();
    return write_all_loop(
        buffer,
        [sock](ByteSpan rest) -> IoResult<size_t> {
          ssize_t n = ::send(sock, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0)
            return Err{last_os_error()};
          return static_cast<size_t>(n);
        },
        [this] { return wait_ready(io_, asio::socket_base::wait_write); });
  }

  IoResult<SocketAddress> local_addr() const override { return local_; }
  IoResult<SocketAddress> peer_addr() const override { return peer_; }

 private:
  int fd() const { return const_cast<tcp::socket&>(io_).native_handle(); }

  tcp::socket io_;
  SocketAddress local_;
  SocketAddress peer_;
};

class TcpListener final : public AsyncTcpListener {
 public:
  explicit TcpListener(tcp::acceptor io) : io_(std::move(io)) {}

  std::string debug_text() const override {
    return fmt::format("TcpListener {{ io: {} }}", const_cast<tcp::acceptor&>(io_).native_handle());
  }

  Future<IoResult<std::pair<std::shared_ptr<AsyncTcpStream>, SocketAddress>>> accept() override {
    boost::system::error_code ec;
    tcp::socket s = co_await io_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Err{detail::to_std(ec)};
    auto names = socket_names(s.native_handle());
    if (!names)
      co_return Err{names.error()};
    const auto [local, peer] = *names;
    s.non_blocking(true, ec);
    std::shared_ptr<AsyncTcpStream> stream = std::make_shared<TcpStream>(std::move(s), local, peer);
    co_return std::make_pair(std::move(stream), peer);
  }

  IoResult<SocketAddress> local_addr() const override {
    return socket_name(const_cast<tcp::acceptor&>(io_).native_handle(), false);
  }

 private:
  tcp::acceptor io_;
};

tcp::endpoint to_endpoint(const SocketAddress& a) {
  tcp::endpoint ep;
  sockaddr_storage ss{};
  unsigned len = a.to_sockaddr(ss);
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

}  // namespace

Future<IoResult<void>> write_all_loop(ByteSpan buffer,
                                      std::function<IoResult<size_t>(ByteSpan)> try_write,
                                      std::function<Future<std::error_code>()> writable) {
  while (!buffer.empty()) {
    auto n = try_write(buffer);
    if (!n) {
      if (n.error() == std::errc::interrupted)
        continue;
      if (!would_block(n.error()))
        co_return Err{n.error()};
      if (auto w = co_await writable())
        co_return Err{w};
      continue;
    }
    if (*n == 0)
      co_return Err{make_error_code(IoErrc::WriteZero)};
    buffer = buffer.subspan(std::min(*n, buffer.size()));
  }
  co_return Ok{};
}

IoResult<std::shared_ptr<AsyncTcpListener>> TaskRuntime::runtime_bind_tcp(SocketFd socket) {
  asio::io_context* io = detail::calling_context();
  CHECK(io != nullptr && "adopting a socket needs a task runtime on the calling thread");
  int fd = socket.get();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return Err{last_os_error()};
  auto local = socket_name(fd, false);
  if (!local)
    return Err{local.error()};
  tcp::acceptor acceptor(*io);
  boost::system::error_code ec;
  acceptor.assign(local->ip.is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec)
    return Err{detail::to_std(ec)};
  socket.release();
  return std::shared_ptr<AsyncTcpListener>(std::make_shared<TcpListener>(std::move(acceptor)));
}

Future<IoResult<std::shared_ptr<AsyncTcpStream>>> TaskRuntime::runtime_connect_tcp(
    SocketAddress address) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(to_endpoint(address), asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return Err{detail::to_std(ec)};
  auto names = socket_names(s.native_handle());
  if (!names)
    co_return Err{names.error()};
  co_return std::shared_ptr<AsyncTcpStream>(
      std::make_shared<TcpStream>(std::move(s), names->first, names->second));
}

}  // namespace kestrovan::runtime
