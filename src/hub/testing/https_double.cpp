// The HTTPS double's implementation (test support, in the hub test-support library).
#include <atomic>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include "base/error.h"
#include "hub/testing/https_double.h"

namespace kestrovan::hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void run_openssl(const std::string& args) {
  const std::string line = "openssl " + args + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("openssl failed: " + line);
}

constexpr char kKeyArgs[] = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

TestAuthority::TestAuthority(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  ca_cert_ = folder_ / "ca.pem";
  ca_key_ = folder_ / "ca.key";
  run_openssl(fmt::format("req -x509 {} -keyout {} -out {} -days 2 -subj /CN=Kestrovan-Test-CA",
                          kKeyArgs, ca_key_.string(), ca_cert_.string()));
}

ServerCertificate TestAuthority::issue(const std::string& stem,
                                       const std::string& alt_names) const {
  ServerCertificate out{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  run_openssl(
      fmt::format("req -x509 {} -keyout {} -out {} -days 2 -subj /CN={} -CA {} -CAkey {} "
                  "-addext subjectAltName={} -addext basicConstraints=critical,CA:FALSE",
                  kKeyArgs, out.key.string(), out.cert.string(), stem, ca_cert_.string(),
                  ca_key_.string(), alt_names));
  return out;
}

ServerCertificate TestAuthority::self_signed(const std::string& stem) const {
  ServerCertificate out{folder_ / (stem + ".pem"), folder_ / (stem + ".key")};
  run_openssl(
      fmt::format("req -x509 {} -keyout {} -out {} -days 2 -subj /CN=localhost "
                  "-addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                  kKeyArgs, out.key.string(), out.cert.string()));
  return out;
}

struct HttpsDouble::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> ctx;
  Handler handler;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<DoubleRequest> requests;  // guarded by mutex

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec)
      return;
    DoubleRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    seen.body = req.body();
    {
      std::lock_guard lock(mutex);
      requests.push_back(seen);
    }
    DoubleReply reply = handler(seen);
    http::response<http::string_body> res;
    res.version(11);
    res.result(reply.status);
    for (const auto& [name, value] : reply.headers)
      res.set(name, value);
    if (!reply.body.empty() && !reply.headers.count("content-type"))
      res.set(http::field::content_type, "application/json");
    res.set(http::field::connection, "close");
    res.body() = reply.body;
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void loop() {
    while (!stopping) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping)
        return;
      if (ec)
        continue;
      if (!ctx) {
        serve(socket);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        continue;
      }
      beast::ssl_stream<tcp::socket&> stream(socket, *ctx);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec)
        continue;  // the client refused our certificate, most often
      serve(stream);
      stream.shutdown(ec);
    }
  }
};

HttpsDouble::HttpsDouble(ServerCertificate certificate, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (!certificate.cert.empty()) {
    impl_->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->ctx->use_certificate_chain_file(certificate.cert.string());
    impl_->ctx->use_private_key_file(certificate.key.string(), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->thread = std::thread([this] { impl_->loop(); });
}

HttpsDouble::~HttpsDouble() {
  impl_->stopping = true;
  // Wakes the blocking accept with a connection of our own.
  asio::io_context poke_io;
  tcp::socket poke(poke_io);
  beast::error_code ec;
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  impl_->thread.join();
}

uint16_t HttpsDouble::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpsDouble::base_url(const std::string& host) const {
  return fmt::format("{}://{}:{}/", impl_->ctx ? "https" : "http", host, port());
}

std::vector<DoubleRequest> HttpsDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void ScriptedHub::add(const std::string& path, DoubleReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path].push_back(std::move(reply));
}

DoubleReply ScriptedHub::answer(const DoubleRequest& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard lock(mutex_);
  auto found = replies_.find(path);
  if (found == replies_.end() || found->second.empty())
    return DoubleReply{404, "", {}};
  DoubleReply reply = found->second.front();
  if (found->second.size() > 1)
    found->second.pop_front();
  return reply;
}

void LogCapture::write(const log::Record& r) {
  std::string line = fmt::format("{} {} {}", log::level_name(r.level), r.target, r.message);
  for (const auto& field : r.fields)
    line += fmt::format(" {}={}", field.name, field.value);
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.find(text) != std::string::npos)
      out.push_back(line);
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.joined();
  }
  return "(no error)";
}

std::string LogCapture::all() const {
  std::string out;
  for (auto& line : lines())
    out += line + "\n";
  return out;
}

}  // namespace kestrovan::hub::testing
