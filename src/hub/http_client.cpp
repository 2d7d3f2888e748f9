#include "hub/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <fmt/format.h>

#include "hub/tcp_or_tls.h"

namespace kestrovan::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kUserAgent = "kestrovan-streamer";

// What one attempt gives: an answer (possibly a redirect) or a failure.
struct Attempt {
  std::optional<HttpResponse> response;
  std::string location;  // the Location header of the answer
  std::optional<HttpFailure> failure;
  bool deadline_passed = false;  // the attempt's time limit closed its socket
};

HttpFailure failure_of(const beast::error_code& ec, std::string_view step, bool deadline_passed) {
  const bool timed_out = deadline_passed || ec == beast::error::timeout;
  Error error(timed_out ? std::string("the request timed out") : ec.message());
  error.with_context(std::string(step));
  return HttpFailure{std::move(error), std::nullopt, timed_out};
}

// RFC 5280 path validation results that mean the certificate itself, not the link, failed.
std::optional<CertificateProblem> classify_verify_result(long result) {
  switch (result) {
    case X509_V_OK:
      return std::nullopt;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
      return CertificateProblem::Expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateProblem::WrongName;
    default:
      return CertificateProblem::Untrusted;
  }
}

http::request<http::string_body> build_request(const HttpRequest& request,
                                               const boost::urls::url_view& url) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  std::string target(url.encoded_target());
  req.target(target.empty() ? "/" : target);
  req.version(11);
  std::string host(url.encoded_host_and_port());
  req.set(http::field::host, host);
  req.set(http::field::user_agent, kUserAgent);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : request.headers)
    req.set(name, value);
  if (!request.body.empty() || request.method == "POST") {
    if (!request.content_type.empty())
      req.set(http::field::content_type, request.content_type);
    req.body() = request.body;
    req.prepare_payload();
  }
  return req;
}

// Writes the request and reads the answer on a connected stream (plain or TLS).
void exchange(TcpOrTls& stream,
              http::request<http::string_body>& req,
              size_t body_limit,
              Attempt& out) {
  http::async_write(stream, req, [&stream, &out, body_limit](beast::error_code ec, size_t) {
    if (ec) {
      out.failure = failure_of(ec, "sending the request", out.deadline_passed);
      return;
    }
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto parser = std::make_shared<http::response_parser<http::string_body>>();
    parser->body_limit(body_limit);
    http::async_read(stream, *buffer, *parser,
                     [&out, buffer, parser](beast::error_code ec, size_t) {
                       if (ec) {
                         out.failure = failure_of(ec, "reading the answer", out.deadline_passed);
                         return;
                       }
                       auto res = parser->release();
                       out.location = std::string(res[http::field::location]);
                       out.response = HttpResponse{res.result_int(), std::move(res.body()), {}};
                       if (const auto it = res.find(http::field::retry_after); it != res.end())
                         out.response->retry_after = std::string(it->value());
                     });
  });
}

Attempt attempt(const HttpRequest& request, const boost::urls::url_view& url) {
  Attempt out;
  const bool tls = url.scheme_id() == boost::urls::scheme::https;
  std::string host(url.host_address());
  if (url.host_type() == boost::urls::host_type::ipv6 && host.size() > 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  std::string port(url.port());
  if (port.empty())
    port = tls ? "443" : "80";
  auto req = build_request(request, url);

  asio::io_context io;
  tcp::resolver resolver(io);
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(ssl::verify_peer);
  // Bare sockets: the one time limit below covers the whole attempt, so Beast's timed stream would
  // only add code.
  TcpOrTls stream = tls ? TcpOrTls(io.get_executor(), ctx) : TcpOrTls(io.get_executor());
  tcp::socket& tcp_layer = stream.socket();

  if (tls) {
    SSL* handle = stream.tls()->native_handle();
    boost::system::error_code addr_ec;
    (void)asio::ip::make_address(host, addr_ec);
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
    } else {
      SSL_set1_host(handle, host.c_str());
      SSL_set_tlsext_host_name(handle, host.c_str());  // SNI, RFC 6066 section 3
    }
  }

  // The time limit of the whole attempt, from here: it cancels the name lookup and closes the
  // socket, so the step under way ends, and that step's failure is a timeout.
  asio::steady_timer deadline(io, request.time_limit);
  deadline.async_wait([&](beast::error_code wait_ec) {
    if (wait_ec)
      return;
    out.deadline_passed = true;
    resolver.cancel();
    beast::error_code ignored;
    tcp_layer.close(ignored);
  });
  resolver.async_resolve(host, port, [&](beast::error_code rec, tcp::resolver::results_type found) {
    if (rec) {
      out.failure = failure_of(rec, "resolving " + host, out.deadline_passed);
      return;
    }
    asio::async_connect(tcp_layer, found, [&](beast::error_code cec, const tcp::endpoint&) {
      if (cec) {
        out.failure = failure_of(cec, "connecting to " + host, out.deadline_passed);
        return;
      }
      if (!tls) {
        exchange(stream, req, request.body_limit, out);
        return;
      }
      stream.tls()->async_handshake(ssl::stream_base::client, [&](beast::error_code hec) {
        if (hec) {
          out.failure = failure_of(hec, "the TLS handshake with " + host, out.deadline_passed);
          out.failure->certificate =
              classify_verify_result(SSL_get_verify_result(stream.tls()->native_handle()));
          if (out.failure->certificate)
            out.failure->error =
                Error("invalid certificate").with_context("the TLS handshake with " + host);
          return;
        }
        exchange(stream, req, request.body_limit, out);
      });
    });
  });
  // Until the attempt has its answer or its failure; the deadline's wait then goes with `io`.
  while (!out.response && !out.failure && io.run_one() > 0) {
  }
  if (!out.response && !out.failure)
    out.failure = HttpFailure{Error("the exchange ended without an answer"), std::nullopt, false};
  return out;
}

}  // namespace

Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request) {
  auto parsed = boost::urls::parse_absolute_uri(request.url);
  if (!parsed) {
    return Err<HttpFailure>{
        HttpFailure{Error::format("invalid URL {}", request.url), std::nullopt, false}};
  }
  boost::urls::url url = *parsed;
  for (int hop = 0;; ++hop) {
    const auto scheme = url.scheme_id();
    if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) {
      return Err<HttpFailure>{HttpFailure{
          Error::format("unsupported URL scheme in {}", url.buffer()), std::nullopt, false}};
    }
    Attempt got = attempt(request, url);
    if (got.failure)
      return Err<HttpFailure>{std::move(*got.failure)};
    const unsigned status = got.response->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || request.method != "GET" || hop >= request.redirects || got.location.empty())
      return std::move(*got.response);
    auto location = boost::urls::parse_uri_reference(got.location);
    if (!location)
      return std::move(*got.response);
    boost::urls::url next;
    if (!boost::urls::resolve(url, *location, next))
      return std::move(*got.response);
    // A redirect never leaves TLS for plain HTTP.
    if (url.scheme_id() == boost::urls::scheme::https &&
        next.scheme_id() != boost::urls::scheme::https)
      return std::move(*got.response);
    url = std::move(next);
  }
}

std::string http_status_text(unsigned status) {
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown)
    return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

std::string_view certificate_problem_text(std::optional<CertificateProblem> problem) {
  if (!problem)
    return "contacting server";
  switch (*problem) {
    case CertificateProblem::Untrusted:
      return "the server's certificate is not trusted on this PC: it is self-signed, or signed by "
             "an authority this PC does not know. Give the server a certificate from a public "
             "authority (Let's Encrypt, for one), or install the authority's own certificate on "
             "this PC under Trusted Root Certification Authorities";
    case CertificateProblem::WrongName:
      return "the server's certificate is for another name than the one in the server address; "
             "use the name the certificate was issued for";
    case CertificateProblem::Expired:
      return "the server's certificate has expired or is not valid yet; check this PC's date and "
             "time as well";
  }
  return "contacting server";
}

}  // namespace kestrovan::hub
