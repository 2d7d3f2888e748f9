// Test support: a local HTTPS server standing in for the hub's HTTP API, over real TLS with a
// certificate authority and server certificates made at test time by the openssl tool. Each
// connection carries one request; a handler chosen by the test answers it, and every request is
// kept for the test to read.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kestrovan::hub::testing {

struct ServerCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A certificate authority in `folder`. Point SSL_CERT_FILE at `ca_file()` to make the process
// trust it.
class TestAuthority {
 public:
  explicit TestAuthority(std::filesystem::path folder);
  const std::filesystem::path& ca_file() const { return ca_cert_; }
  // A server certificate signed by this authority for the DNS names and IP addresses given
  // (subjectAltName entries such as "DNS:localhost", "IP:127.0.0.1").
  ServerCertificate issue(const std::string& stem, const std::string& alt_names) const;
  // A certificate that signs itself (no authority the client knows).
  ServerCertificate self_signed(const std::string& stem) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path ca_cert_, ca_key_;
};

struct DoubleRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct DoubleReply {
  unsigned status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class HttpsDouble {
 public:
  using Handler = std::function<DoubleReply(const DoubleRequest&)>;
  // Listens on 127.0.0.1 at a free port; an empty certificate means plain HTTP.
  HttpsDouble(ServerCertificate certificate, Handler handler);
  ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  uint16_t port() const;
  // "https://localhost:<port>/" (or http:// for a plain double).
  std::string base_url(const std::string& host = "localhost") const;
  std::vector<DoubleRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Answers by the request's path (without the query): each path has a queue of replies; the last
// one repeats once the queue runs down; an unknown path gets 404.
class ScriptedHub {
 public:
  void add(const std::string& path, DoubleReply reply);
  DoubleReply answer(const DoubleRequest& request);
  HttpsDouble::Handler handler() {
    return [this](const DoubleRequest& r) { return answer(r); };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<DoubleReply>> replies_;  // guarded by mutex_
};

// Keeps the records logged while it lives, as "LEVEL target message field=value ...".
class LogCapture final : public log::Sink {
 public:
  LogCapture() : previous_(log::replace_sink_for_testing(this)) {}
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override;
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;
  // Everything logged, one line each, for checking that a secret never appears.
  std::string all() const;

 private:
  log::Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// The joined text of the Error that `f` throws, or "(no error)" when it returns.
std::string error_of(const std::function<void()>& f);

}  // namespace kestrovan::hub::testing
