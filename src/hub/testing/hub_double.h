// A hub double for tests: a real WebSocket server on 127.0.0.1 (TLS with a given certificate, or
// plain), speaking the hub's side of "/ws" as a test scripts it. It runs on a thread of its own;
// every call below is safe from the test's thread, and every wait has a time limit.
//
//   HubDouble hub({.cert = certs.good});
//   hub.script_answers({{.status = 429, .body = R"({"code":"blocked"})"}});  // first try refused
//   auto peer = hub.next_peer();                  // the second try is accepted
//   auto about = peer->next_text();               // the streamer's first message
//   peer->send_text(R"({"type":"new_token","token":"t2"})");
//   peer->close(1000, "bye");
//
// It can also stand in for the hub's pairing by code on the same address (POST api/pairing and
// api/pairing/poll), so that a fresh PC pairs and then connects to the one double:
//
//   hub.serve_pairing({.streamer_id = "...", .token = "t1", .owner = "Ada"});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/testing/hub_double_certificates.h"

namespace kestrovan::hub {

class HubDouble {
 public:
  struct Options {
    std::optional<CertAndKey> cert;  // none: plain ws
  };
  // How one upgrade request is answered.
  struct Answer {
    int status = 101;  // 101 accepts; any other status is sent with `body`
    std::string body;
    bool stall = false;  // read the request, never answer
  };
  // The pairing by code the double offers: one code at a time; each poll is answered "waiting"
  // `waiting_polls` times, then (with `confirm`) with a claim for `owner` that the PC must accept,
  // then with the paired state. A refused claim or a poll for another code is answered 410, so
  // the PC asks for a new code.
  struct PairingScript {
    std::string code = "482913";
    std::string streamer_id;  // UUID text
    std::string token;
    std::string owner = "Ada";
    bool confirm = true;
    int waiting_polls = 0;
  };
  // A pairing request the double read.
  struct PairingRequest {
    std::string method;
    std::string target;
    std::string body;
  };
  struct CloseSeen {
    uint16_t code = 0;
    std::string reason;
  };

  // One accepted WebSocket connection.
  class Peer {
   public:
    virtual ~Peer() = default;
    // The request target of the upgrade (path and query).
    virtual std::string target() const = 0;
    // The next text message the streamer sent; none after `limit` or once the connection ended.
    virtual std::optional<std::string> next_text(std::chrono::milliseconds limit = kLimit) = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_ping() = 0;
    virtual void close(uint16_t code, std::string reason) = 0;
    // Drops the TCP connection without a close frame.
    virtual void drop() = 0;
    // The streamer's close frame, once it came; none after `limit`.
    virtual std::optional<CloseSeen> wait_close(std::chrono::milliseconds limit = kLimit) = 0;
    // Whether the connection has ended (by either side), waiting up to `limit`.
    virtual bool wait_ended(std::chrono::milliseconds limit = kLimit) = 0;
  };

  static constexpr std::chrono::milliseconds kLimit{10'000};

  explicit HubDouble(Options options);
  ~HubDouble();
  HubDouble(const HubDouble&) = delete;
  HubDouble& operator=(const HubDouble&) = delete;

  uint16_t port() const;
  // "https://localhost:<port>/" (or http for plain).
  std::string base_url() const;
  // Answers for the next upgrade requests, in order; after them every request is accepted.
  void script_answers(std::vector<Answer> answers);
  // Serves the pairing endpoints from now on (before this they are answered like any request).
  void serve_pairing(PairingScript script);
  // The pairing requests read so far, in order.
  std::vector<PairingRequest> pairing_requests() const;
  // Waits until the PC was told it is paired.
  bool wait_paired(std::chrono::milliseconds limit = kLimit) const;
  // The next accepted connection; none after `limit`.
  std::shared_ptr<Peer> next_peer(std::chrono::milliseconds limit = kLimit);
  // Upgrade requests read so far (answered or not).
  int requests() const;
  // Waits until at least `n` requests were read.
  bool wait_requests(int n, std::chrono::milliseconds limit = kLimit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrovan::hub
