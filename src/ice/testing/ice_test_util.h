// Helpers shared by the tests of this folder: a scripted crypto provider, a log capture, and
// candidate builders.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "ice/candidate.h"
#include "rtc/stun_crypto.h"

namespace kestrovan::ice::testing {

// Random bytes from a script (then from OpenSSL), or a failing source.
class ScriptedCrypto final : public rtc::CryptoProvider {
 public:
  std::deque<uint8_t> script;
  bool fail = false;
  Result<void, std::string> fill_random(std::span<std::byte> out) override {
    if (fail)
      return Err{std::string("no entropy")};
    for (auto& b : out) {
      if (script.empty()) {
        auto r = real_->fill_random(std::span(&b, 1));
        if (!r)
          return r;
      } else {
        b = static_cast<std::byte>(script.front());
        script.pop_front();
      }
    }
    return Ok{};
  }
  rtc::Sha1Digest hmac_sha1(ByteSpan key, ByteSpan data) override {
    return real_->hmac_sha1(key, data);
  }
  rtc::Sha256Digest hmac_sha256(ByteSpan key, ByteSpan data) override {
    return real_->hmac_sha256(key, data);
  }

 private:
  std::shared_ptr<rtc::CryptoProvider> real_ = rtc::openssl_crypto_provider();
};

// Records every log line while it lives.
class LogCapture final : public log::Sink {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() { previous_ = log::replace_sink_for_testing(this); }
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  int count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_)
      n += l.message.find(text) != std::string::npos;
    return n;
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  log::Sink* previous_ = nullptr;
};

inline Candidate host(std::string address,
                      uint16_t port,
                      std::string network = "udp",
                      TcpType tcp = TcpType::Unspecified) {
  return std::move(new_candidate_host(
                       {{"", std::move(network), std::move(address), port, 1, 0, ""}, tcp}))
      .value();
}
inline Candidate srflx(std::string address, uint16_t port, std::string rel, uint16_t rel_port) {
  return std::move(new_candidate_server_reflexive({{"", "udp", std::move(address), port, 1, 0, ""},
                                                   std::move(rel),
                                                   rel_port,
                                                   std::nullopt}))
      .value();
}
inline Candidate relay(std::string address, uint16_t port, std::string rel, uint16_t rel_port) {
  return std::move(new_candidate_relay({{"", "udp", std::move(address), port, 1, 0, ""},
                                        std::move(rel),
                                        rel_port,
                                        std::nullopt}))
      .value();
}
inline Candidate prflx(std::string address, uint16_t port, uint32_t priority = 0) {
  return std::move(new_candidate_peer_reflexive(
                       {{"", "udp", std::move(address), port, 1, priority, ""}, "", 0}))
      .value();
}

}  // namespace kestrovan::ice::testing
