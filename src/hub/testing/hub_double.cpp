#include "hub/testing/hub_double.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "hub/tcp_or_tls.h"

namespace kestrovan::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Command {
  enum class Kind { Text, Ping, Close, Drop } kind;
  std::string text;
  uint16_t code = 0;
};

// What a peer shares between the double's thread and the test's.
class PeerState final : public HubDouble::Peer {
 public:
  explicit PeerState(std::string target) : target_(std::move(target)) {}

  std::string target() const override { return target_; }

  std::optional<std::string> next_text(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty())
      return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }
  void send_text(std::string text) override { post({Command::Kind::Text, std::move(text)}); }
  void send_ping() override { post({Command::Kind::Ping, {}}); }
  void close(uint16_t code, std::string reason) override {
    post({Command::Kind::Close, std::move(reason), code});
  }
  void drop() override { post({Command::Kind::Drop, {}}); }
  std::optional<HubDouble::CloseSeen> wait_close(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return close_.has_value() || ended_; });
    if (!close_)
      changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return close_.has_value(); });
    return close_;
  }
  bool wait_ended(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  void received(std::string text) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(text));
    }
    changed_.notify_all();
  }
  void closed_by_streamer(uint16_t code, std::string reason) {
    {
      std::lock_guard lock(mutex_);
      close_ = HubDouble::CloseSeen{code, std::move(reason)};
    }
    changed_.notify_all();
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  std::optional<Command> take_command() {
    std::lock_guard lock(mutex_);
    if (commands_.empty())
      return std::nullopt;
    Command command = std::move(commands_.front());
    commands_.pop_front();
    return command;
  }
  bool has_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  void post(Command command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }

  const std::string target_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> inbox_;              // guarded by mutex_
  std::deque<Command> commands_;               // guarded by mutex_
  std::optional<HubDouble::CloseSeen> close_;  // guarded by mutex_
  bool ended_ = false;                         // guarded by mutex_
};

}  // namespace

struct HubDouble::Impl {
  // Declared before io so that the coroutine frames io destroys go before the context.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Answer> answers;                    // guarded by mutex
  std::deque<std::shared_ptr<PeerState>> peers;  // guarded by mutex
  int requests = 0;                              // guarded by mutex

  // Pairing by code, once the test asked for it; all guarded by mutex.
  std::optional<PairingScript> pairing;
  std::vector<PairingRequest> pairing_seen;
  int codes_given = 0;  // the poll key and the claim of the current code carry this number
  std::string live_code;  // empty: no code is current
  int waiting_left = 0;
  bool accepted = false;
  bool paired = false;

  bool is_pairing_target(std::string_view target) const {
    std::lock_guard lock(mutex);
    if (!pairing)
      return false;
    const auto path = target.substr(0, target.find('?'));
    return path == "/api/pairing" || path == "/api/pairing/poll";
  }

  // The answer to one pairing request: status and body.
  std::pair<http::status, std::string> pairing_answer(std::string method,
                                                      std::string target,
                                                      std::string body) {
    std::lock_guard lock(mutex);
    pairing_seen.push_back({method, target, body});
    changed.notify_all();
    const auto gone = std::pair(http::status::gone, std::string(R"({"error":"no such code"})"));
    if (method != "POST")
      return {http::status::method_not_allowed, R"({"error":"POST only"})"};
    const auto path = target.substr(0, target.find('?'));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const PairingScript& script = *pairing;
    if (path == "/api/pairing") {
      ++codes_given;
      live_code = script.code;
      waiting_left = script.waiting_polls;
      accepted = false;
      nlohmann::json started = {{"code", live_code},
                                {"poll_key", "pk-" + std::to_string(codes_given)},
                                {"expires_at", now + 600}};
      return {http::status::ok, started.dump()};
    }
    const auto poll = nlohmann::json::parse(body, nullptr, false);
    if (!poll.is_object() || live_code.empty() || poll.value("code", "") != live_code ||
        poll.value("poll_key", "") != "pk-" + std::to_string(codes_given))
      return gone;
    const std::string claim = "claim-" + std::to_string(codes_given);
    if (const auto answer = poll.find("answer"); answer != poll.end()) {
      if (!answer->is_object() || answer->value("claim", "") != claim ||
          !answer->value("accept", false)) {
        live_code.clear();  // refused: this code is spent
        return gone;
      }
      accepted = true;
    }
    if (waiting_left > 0) {
      --waiting_left;
      return {http::status::ok, R"({"state":"waiting"})"};
    }
    if (script.confirm && !accepted) {
      nlohmann::json confirm = {{"state", "confirm"},
                                {"owner", script.owner},
                                {"claim", claim},
                                {"answer_by", now + 120}};
      return {http::status::ok, confirm.dump()};
    }
    paired = true;
    live_code.clear();
    nlohmann::json done = {{"state", "paired"},
                           {"streamer_id", script.streamer_id},
                           {"token", script.token},
                           {"owner", script.owner}};
    return {http::status::ok, done.dump()};
  }

  Answer next_answer() {
    std::lock_guard lock(mutex);
    ++requests;
    changed.notify_all();
    if (answers.empty())
      return Answer{};
    Answer answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  using Ws = websocket::stream<TcpOrTls>;

  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = tls ? std::make_shared<Ws>(std::move(socket), *tls)
                  : std::make_shared<Ws>(std::move(socket));
    auto& stream = ws->next_layer();
    error_code ec;
    if (stream.tls()) {
      co_await stream.tls()->async_handshake(asio::ssl::stream_base::server,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return;  // the streamer refused the certificate
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
    if (is_pairing_target(request.target())) {
      auto [status, body] = pairing_answer(std::string(request.method_string()),
                                           std::string(request.target()), request.body());
      http::response<http::string_body> response{status, request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = std::move(body);
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    const Answer answer = next_answer();
    if (answer.stall) {
      // Hold the connection until the streamer gives up.
      char byte;
      co_await stream.async_read_some(asio::buffer(&byte, 1),
                                      asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (answer.status != 101 || !websocket::is_upgrade(request)) {
      http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                 request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = answer.body;
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return;
    auto peer = std::make_shared<PeerState>(std::string(request.target()));
    {
      std::lock_guard lock(mutex);
      peers.push_back(peer);
    }
    changed.notify_all();
    asio::co_spawn(io, write_loop(ws, peer), asio::detached);
    for (;;) {
      beast::flat_buffer message;
      co_await ws->async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == websocket::error::closed) {
        const auto& why = ws->reason();
        peer->closed_by_streamer(why.code, std::string(why.reason.data(), why.reason.size()));
        break;
      }
      if (ec)
        break;
      if (ws->got_text())
        peer->received(beast::buffers_to_string(message.data()));
    }
    peer->ended();
  }

  // The test's commands, taken every few milliseconds (the test thread never touches Asio).
  asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<PeerState> peer) {
    asio::steady_timer timer(io);
    while (!peer->has_ended()) {
      auto command = peer->take_command();
      error_code ec;
      if (!command) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      switch (command->kind) {
        case Command::Kind::Text:
          ws->text(true);
          co_await ws->async_write(asio::buffer(command->text),
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Command::Kind::Ping:
          co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Command::Kind::Close: {
          websocket::close_reason why;
          why.code = command->code;
          why.reason = command->text;
          co_await ws->async_close(why, asio::redirect_error(asio::use_awaitable, ec));
        } break;
        case Command::Kind::Drop:
          ws->next_layer().socket().close(ec);
          break;
      }
      if (ec)
        co_return;
    }
  }
};

HubDouble::HubDouble(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.cert) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.cert->cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.cert->key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HubDouble::~HubDouble() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t HubDouble::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HubDouble::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://localhost:" + std::to_string(port()) +
         "/";
}

void HubDouble::script_answers(std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  for (auto& a : answers)
    impl_->answers.push_back(std::move(a));
}

std::shared_ptr<HubDouble::Peer> HubDouble::next_peer(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->peers.empty(); }))
    return nullptr;
  auto peer = impl_->peers.front();
  impl_->peers.pop_front();
  return peer;
}

void HubDouble::serve_pairing(PairingScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->pairing = std::move(script);
}

std::vector<HubDouble::PairingRequest> HubDouble::pairing_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pairing_seen;
}

bool HubDouble::wait_paired(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->paired; });
}

int HubDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool HubDouble::wait_requests(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests >= n; });
}

}  // namespace kestrovan::hub
