// The bridge's connections to TURN servers: TCP with no-delay, or TLS over it checked against the
// certificates this PC trusts (the hub link's trust store), each step within a time limit that
// closes the socket when it runs out.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <functional>

#include "hub/hub_socket.h"
#include "hub/tls_client_config.h"
#include "session/paths/turn_tcp.h"

namespace kestrovan::session {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using boost::system::error_code;

std::error_code to_std_error(const error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

tcp::endpoint to_endpoint(const SocketAddress& a) {
  tcp::endpoint ep;
  sockaddr_storage ss{};
  const unsigned len = a.to_sockaddr(ss);
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

template <class Stream>
class AsioRelayStream final : public RelayStream {
 public:
  explicit AsioRelayStream(Stream stream) : stream_(std::move(stream)) {}

  runtime::Future<runtime::IoResult<size_t>> read_some(runtime::MutableByteSpan buffer) override {
    error_code ec;
    const size_t n = co_await stream_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return size_t{0};
    if (ec)
      co_return Err{to_std_error(ec)};
    co_return n;
  }

  runtime::Future<runtime::IoResult<void>> write_all(ByteSpan buffer) override {
    error_code ec;
    const size_t n = co_await asio::async_write(stream_, asio::buffer(buffer.data(), buffer.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return Err{to_std_error(ec)};
    if (n == 0 && !buffer.empty())
      co_return Err{webrtc::make_error_code(runtime::IoErrc::WriteZero)};
    co_return Ok{};
  }

  void close() override {
    error_code ignored;
    auto& socket = lowest();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  tcp::socket& lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return stream_;
    else
      return stream_.next_layer();
  }

  Stream stream_;
};

// Runs `step` within `limit`; when the limit passes first, `on_timeout` runs (it closes the
// socket the step works on, which ends the step) and the result is false.
runtime::Future<bool> within(runtime::AsyncRuntime& runtime,
                            runtime::Duration limit,
                            runtime::Future<void> step,
                            std::function<void()> on_timeout) {
  auto timer = [](runtime::AsyncRuntime& rt, runtime::Duration limit,
                  std::function<void()> on_timeout) -> runtime::Future<void> {
    co_await rt.runtime_sleep(limit);
    on_timeout();
  };
  auto r = co_await (std::move(step) || timer(runtime, limit, std::move(on_timeout)));
  co_return r.index() == 0;
}

std::string host_port_text(const TcpRelay& relay) {
  if (relay.host.find(':') != std::string::npos)
    return "[" + relay.host + "]:" + std::to_string(relay.port);
  return relay.host + ":" + std::to_string(relay.port);
}

// Resolution, then each address in turn until one connects.
runtime::Future<void> connect_any(runtime::AsyncRuntime& runtime,
                                 std::string host_port,
                                 tcp::socket& socket,
                                 bool& timed_out,
                                 error_code& ec) {
  auto resolved = co_await runtime.runtime_resolve_host(host_port);
  if (!resolved) {
    ec = error_code(resolved.error().value(), boost::system::system_category());
    co_return;
  }
  if (resolved->empty())
    ec = asio::error::host_not_found;
  for (const auto& address : *resolved) {
    if (timed_out)
      co_return;
    error_code ignored;
    socket.close(ignored);
    co_await socket.async_connect(to_endpoint(address),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (!ec)
      co_return;
  }
}

}  // namespace

bool is_valid_server_name(std::string_view host) {
  if (IpAddress::parse(host))
    return true;
  if (host.ends_with('.'))
    host.remove_suffix(1);
  if (host.empty() || host.size() > 253)
    return false;
  size_t label = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-')
        return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok)
      return false;
    ++label;
  }
  return true;
}

runtime::Future<Result<std::unique_ptr<RelayStream>, Error>> connect_relay_stream(
    const TcpRelay& relay,
    runtime::Duration limit,
    std::shared_ptr<runtime::AsyncRuntime> runtime) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  bool timed_out = false;
  error_code ec;
  const bool in_time = co_await within(
      *runtime, limit, connect_any(*runtime, host_port_text(relay), socket, timed_out, ec), [&] {
        timed_out = true;
        error_code ignored;
        socket.close(ignored);
      });
  if (!in_time)
    co_return Err{Error("connecting timed out")};
  if (ec)
    co_return Err{Error(ec.message()).with_context("connecting to " + relay.text())};
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!relay.tls)
    co_return std::unique_ptr<RelayStream>(
        std::make_unique<AsioRelayStream<tcp::socket>>(std::move(socket)));

  std::shared_ptr<hub::TlsClientConfig> config;
  try {
    config = hub::trusted_root_store();
  } catch (const Error& e) {
    co_return Err{e};
  }
  if (!is_valid_server_name(relay.host))
    co_return Err{Error("not a DNS name or an IP address").with_context("the TURN server's name")};
  using TlsStream = asio::ssl::stream<tcp::socket>;
  TlsStream tls(std::move(socket), config->context);
  SSL* ssl = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IpAddress::parse(relay.host)) {
    // Server names in SNI are DNS names only; an address is checked against the certificate.
    X509_VERIFY_PARAM_set1_ip_asc(param, relay.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, relay.host.c_str());
    SSL_set1_host(ssl, relay.host.c_str());
  }
  auto handshake = [](TlsStream& tls, error_code& ec) -> runtime::Future<void> {
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
  };
  const bool shaken = co_await within(*runtime, limit, handshake(tls, ec), [&] {
    error_code ignored;
    tls.next_layer().close(ignored);
  });
  if (!shaken)
    co_return Err{Error("the TLS handshake timed out")};
  if (ec)
    co_return Err{Error(ec.message()).with_context("the TLS handshake")};
  co_return std::unique_ptr<RelayStream>(
      std::make_unique<AsioRelayStream<TlsStream>>(std::move(tls)));
}

}  // namespace kestrovan::session
