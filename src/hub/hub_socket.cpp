#include "hub/hub_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/error.h"
#include "hub/tcp_or_tls.h"
#include "hub/tls_client_config.h"
#include "runtime/clock_wait.h"

namespace kestrovan::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Hub messages are small JSON texts; the largest (the managed settings, an apps list with icons)
// stay far below this. A larger message is a read error that ends the connection.
constexpr size_t kMaxMessage = 8 * 1024 * 1024;
// How long a close frame may take to go out and be answered.
constexpr std::chrono::seconds kCloseLimit{3};

// Over a bare socket: the limits are the link's own (the watchdog on the platform clock, the close
// limit of the websocket), and Beast's timed stream would only add code.
using Ws = websocket::stream<TcpOrTls>;

std::optional<CertificateProblem> problem_of(long verify_result) {
  switch (verify_result) {
    case X509_V_OK:
      return std::nullopt;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CertificateProblem::Expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateProblem::WrongName;
    default:
      return CertificateProblem::Untrusted;
  }
}

class Socket final : public HubSocket {
 public:
  template <class... Args>
  explicit Socket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Ws& ws() { return ws_; }

  asio::awaitable<Frame> read() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
      co_return Frame{Frame::Kind::Closed, {}};
    }
    if (ec)
      throw boost::system::system_error(ec);
    Frame frame;
    frame.kind = ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary;
    frame.data = beast::buffers_to_string(buffer.data());
    co_return frame;
  }

  asio::awaitable<void> write_text(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
  }

  asio::awaitable<bool> close(uint16_t code, std::string reason) override {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kCloseLimit;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    error_code ec;
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    // The frame went out unless the close failed before writing; Beast reports a missing
    // answer as a timeout after the frame was sent.
    co_return !ec || ec == beast::error::timeout || ec == websocket::error::closed;
  }

  void on_control(std::function<void()> callback) override {
    ws_.control_callback(
        [callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
          if (kind != websocket::frame_type::close)
            callback();
        });
  }

  void shutdown() override {
    error_code ignored;
    ws_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
  }

 private:
  Ws ws_;
};

void prepare_ws(Ws& ws) {
  ws.read_message_max(kMaxMessage);
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = websocket::stream_base::none();
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws.set_option(timeout);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "kestrovan-streamer");
  }));
}

std::string host_header(const WsAddress& address) {
  const bool default_port =
      (address.tls && address.port == "443") || (!address.tls && address.port == "80");
  std::string host = address.host;
  if (host.find(':') != std::string::npos)
    host = "[" + host + "]";
  return default_port ? host : host + ":" + address.port;
}

// What one handshake step left behind.
struct Attempt {
  error_code ec;
  websocket::response_type response;
  long verify_result = X509_V_OK;
  bool upgrade_answered = false;
};

asio::awaitable<void> upgrade(Ws& ws, const WsAddress& address, Attempt& attempt) {
  prepare_ws(ws);
  const std::string host = host_header(address);
  co_await ws.async_handshake(attempt.response, host, address.target,
                              asio::redirect_error(asio::use_awaitable, attempt.ec));
  attempt.upgrade_answered = attempt.response.result_int() != 0;
}

}  // namespace

std::shared_ptr<TlsClientConfig> trusted_root_store() {
  try {
    auto config = std::make_shared<TlsClientConfig>();
    auto& ctx = config->context;
    ctx.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                    asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return config;
  } catch (const boost::system::system_error& e) {
    throw Error(e.what()).with_context("loading the certificates this PC trusts");
  }
}

asio::awaitable<ConnectResult> open_hub_socket(const WsAddress& address,
                                               std::shared_ptr<TlsClientConfig> tls,
                                               platform::Clock& clock,
                                               std::chrono::nanoseconds limit) {
  const auto executor = co_await asio::this_coro::executor;

  // The watchdog closes the socket when the limit passes; the handshake then fails and the
  // fired flag tells the time limit apart from other errors.
  struct Watch {
    bool done = false;
    bool fired = false;
    std::function<void()> stop;
  };
  auto watch = std::make_shared<Watch>();
  const auto deadline = clock.steady_now() + limit;
  asio::co_spawn(
      executor,
      [watch, &clock, deadline]() -> asio::awaitable<void> {
        std::function<bool()> done = [watch] { return watch->done; };
        const bool reached = co_await runtime::sleep_until(clock, deadline, std::move(done));
        if (reached && !watch->done) {
          watch->fired = true;
          if (watch->stop)
            watch->stop();
        }
      },
      asio::detached);

  std::unique_ptr<HubSocket> socket;
  Attempt attempt;
  asio::ip::tcp::resolver resolver(executor);
  watch->stop = [&resolver] { resolver.cancel(); };
  error_code ec;
  const auto endpoints = co_await resolver.async_resolve(
      address.host, address.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    attempt.ec = ec;
  } else {
    auto s = address.tls ? std::make_unique<Socket>(executor, tls->context)
                         : std::make_unique<Socket>(executor);
    auto* raw = s.get();
    watch->stop = [raw] { raw->shutdown(); };
    auto& ws = s->ws();
    co_await asio::async_connect(ws.next_layer().socket(), endpoints,
                                 asio::redirect_error(asio::use_awaitable, attempt.ec));
    if (!attempt.ec && address.tls) {
      auto& layer = *ws.next_layer().tls();
      SSL* ssl = layer.native_handle();
      SSL_set_tlsext_host_name(ssl, address.host.c_str());
      error_code ip_ec;
      asio::ip::make_address(address.host, ip_ec);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (!ip_ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str());
      } else {
        SSL_set1_host(ssl, address.host.c_str());
      }
      co_await layer.async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, attempt.ec));
      if (attempt.ec)
        attempt.verify_result = SSL_get_verify_result(ssl);
    }
    if (!attempt.ec)
      co_await upgrade(ws, address, attempt);
    socket = std::move(s);
  }
  watch->done = true;
  watch->stop = nullptr;

  if (watch->fired)
    co_return ConnectFailure{.kind = ConnectFailure::Kind::Timeout};
  if (attempt.ec) {
    ConnectFailure failure;
    if (attempt.upgrade_answered && attempt.response.result_int() != 101) {
      failure.kind = ConnectFailure::Kind::Http;
      failure.status = static_cast<int>(attempt.response.result_int());
      failure.body = attempt.response.body();
      co_return failure;
    }
    failure.text = attempt.ec.message();
    failure.certificate = problem_of(attempt.verify_result);
    co_return failure;
  }
  co_return std::move(socket);
}

}  // namespace kestrovan::hub
