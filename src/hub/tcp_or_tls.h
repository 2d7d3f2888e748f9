// A TCP connection with TLS over it or not, chosen when it is made. Beast's WebSocket and HTTP code
// over it is compiled once for both kinds of connection (that code is most of the compile time of
// the files that use it), and only the reads and writes of the two layers below are compiled twice.
// Include it in .cpp files only: it brings Asio's and Beast's headers.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kestrovan::hub {

class TcpOrTls {
 public:
  using Tcp = boost::asio::ip::tcp::socket;
  using Tls = boost::beast::ssl_stream<Tcp>;
  using executor_type = Tcp::executor_type;

  // A connection without TLS, new or accepted.
  explicit TcpOrTls(const executor_type& executor) { tcp_.emplace(executor); }
  explicit TcpOrTls(Tcp socket) { tcp_.emplace(std::move(socket)); }
  // A connection with TLS of `context` over it, new or accepted; the TLS handshake is the caller's.
  TcpOrTls(const executor_type& executor, boost::asio::ssl::context& context) {
    tls_.emplace(executor, context);
  }
  TcpOrTls(Tcp socket, boost::asio::ssl::context& context) {
    tls_.emplace(std::move(socket), context);
  }

  // The TLS layer, or null for a connection without TLS.
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }
  // The TCP socket under everything.
  Tcp& socket() { return tls_ ? tls_->next_layer() : *tcp_; }

  executor_type get_executor() { return socket().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::forward<decltype(handler)>(handler));
          else
            tcp_->async_read_some(b, std::forward<decltype(handler)>(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::forward<decltype(handler)>(handler));
          else
            tcp_->async_write_some(b, std::forward<decltype(handler)>(handler));
        },
        token, buffers);
  }

  // The WebSocket's closing handshake ends the layer below as that layer's own teardown does (TLS:
  // its close_notify, then the socket).
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TcpOrTls& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (stream.tls_)
      async_teardown(role, *stream.tls_, std::forward<Handler>(handler));
    else
      async_teardown(role, *stream.tcp_, std::forward<Handler>(handler));
  }

  // What Beast calls to close the stream when a WebSocket time limit passes.
  friend void beast_close_socket(TcpOrTls& stream) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }

 private:
  std::optional<Tcp> tcp_;  // without TLS
  std::optional<Tls> tls_;  // with TLS; exactly one of the two is set
};

}  // namespace kestrovan::hub
