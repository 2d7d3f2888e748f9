// One HTTP exchange with the hub over HTTPS (or plain HTTP when the address says so). Server
// certificates are checked against the system trust store (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply), with the host name (or IP address) checked and SNI sent.
// Every request carries a time limit for the whole exchange (connect, handshake, write, read).
//
// Blocking: each call runs its own small I/O loop on the calling thread; call it from a worker
// thread, never from inside an asynchronous task. Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hub/certificate_problem.h"

namespace kestrovan::hub {

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "DELETE"
  std::string url;             // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // sent only with a body
  std::string body;
  std::chrono::milliseconds time_limit{30'000};
  // Answers with a longer body fail (the download of an update sets a larger one).
  size_t body_limit = 1 << 20;
  // GET only: 3xx answers with a Location are followed, at most this many times.
  int redirects = 0;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  // The Retry-After header's value as received, when the answer has one.
  std::optional<std::string> retry_after;
};

// The request could not be carried out: no answer came back.
struct HttpFailure {
  Error error;
  std::optional<CertificateProblem> certificate;  // set when the server's certificate failed
  bool timed_out = false;
};

Result<HttpResponse, HttpFailure> http_send(const HttpRequest& request);

// "404 Not Found", "429 Too Many Requests"; "599 <unknown status code>" for a status that has
// no standard phrase.
std::string http_status_text(unsigned status);

// The context text of a request that could not be sent, by its certificate class (none:
// "contacting server").
std::string_view certificate_problem_text(std::optional<CertificateProblem> problem);

}  // namespace kestrovan::hub
