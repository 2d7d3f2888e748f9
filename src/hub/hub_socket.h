// The hub link's WebSocket client: TCP, TLS for wss (the server's certificate checked against the
// certificates this PC trusts, with its host name and SNI), the HTTP upgrade. Beast stays inside
// hub_socket.cpp; callers see this small interface.
//
// Every operation runs on the executor the opening coroutine ran on (a strand), and at most one
// read and one write are outstanding at a time. The socket object must outlive its operations:
// shutdown() makes the pending ones end with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hub/hub_address.h"
#include "platform/clock.h"

namespace kestrovan::hub {

// The TLS client configuration shared by every connect attempt.
class TlsClientConfig;
// Throws Error with the context "loading the certificates this PC trusts". The trust store is the
// system's (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR choose it).
std::shared_ptr<TlsClientConfig> trusted_root_store();

// Why a connect attempt failed.
struct ConnectFailure {
  enum class Kind { Timeout, Http, Other };
  Kind kind = Kind::Other;
  int status = 0;    // Http: the answer's status
  std::string body;  // Http: the answer's body
  std::string text;  // Other: the error's text (never holds the address's token)
  std::optional<CertificateProblem> certificate;  // Other: the class of a certificate error
};

class HubSocket {
 public:
  struct Frame {
    enum class Kind { Text, Binary, Closed };
    Kind kind = Kind::Closed;
    std::string data;
  };
  virtual ~HubSocket() = default;
  // The next message; Closed for a close frame or the end of the stream. Throws
  // boost::system::system_error for a read error (also for a message over the size limit).
  virtual boost::asio::awaitable<Frame> read() = 0;
  // Sends one text frame; throws boost::system::system_error.
  virtual boost::asio::awaitable<void> write_text(std::string text) = 0;
  // Sends a close frame with `code` and `reason`; true when it went out.
  virtual boost::asio::awaitable<bool> close(uint16_t code, std::string reason) = 0;
  // Called for every ping and pong from the server (the layer answers pings itself).
  virtual void on_control(std::function<void()> callback) = 0;
  // Closes the TCP connection at once; pending operations end with an error.
  virtual void shutdown() = 0;
};

using ConnectResult = std::variant<std::unique_ptr<HubSocket>, ConnectFailure>;

// Opens the WebSocket at `address` with `limit` (on `clock`) for the whole handshake.
boost::asio::awaitable<ConnectResult> open_hub_socket(const WsAddress& address,
                                                      std::shared_ptr<TlsClientConfig> tls,
                                                      platform::Clock& clock,
                                                      std::chrono::nanoseconds limit);

}  // namespace kestrovan::hub
