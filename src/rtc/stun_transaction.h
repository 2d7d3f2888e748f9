// Sans-I/O STUN client transactions (RFC 8489 section 6.2.1): requests are retransmitted over
// UDP at RTO, 2 RTO, 4 RTO ... after the previous send until `max_attempts` sends have gone, and
// the transaction times out `kFinalWaitFactor` x RTO after the last one. Answers are matched by
// transaction id only; ids come from the secure random source.
//
// Single sequence: the owner calls every method from one task and passes the current instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/clock.h"
#include "base/socket_address.h"
#include "rtc/stun_message.h"

namespace kestrovan::rtc {

using platform::SteadyTime;

// One datagram the owner is asked to send.
struct StunTransmit {
  SocketAddress local;
  SocketAddress peer;
  Bytes payload;
};

struct StunRetransmitSettings {
  // RFC 8489 recommends 500 ms; callers pass what their Part of the stack asks for.
  std::chrono::nanoseconds initial_rto = std::chrono::milliseconds(500);
  int max_attempts = 7;  // Rc
};

// Rm: how many initial RTOs to wait after the last send.
inline constexpr int kFinalWaitFactor = 16;

// The retransmission book of outstanding requests, shared by the STUN and the TURN client.
class StunTransactionSet {
 public:
  explicit StunTransactionSet(StunRetransmitSettings settings) : settings_(settings) {}

  // Records a request and sends it at once (into `out`).
  void start(const StunMessage& request,
             const SocketAddress& to,
             SteadyTime now,
             std::deque<Bytes>& out);
  bool pending(const TransactionId& id) const;
  // Removes the transaction when it is pending; false when it is not (an unknown answer).
  bool finish(const TransactionId& id);
  // Retransmits what is due into `out`; the ids of transactions that timed out are returned.
  std::vector<TransactionId> handle_timeout(SteadyTime now, std::deque<Bytes>& out);
  std::optional<SteadyTime> next_timeout() const;
  std::vector<TransactionId> clear();
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TransactionId id;
    Bytes bytes;
    int sent = 0;
    std::chrono::nanoseconds rto{};
    SteadyTime next;  // next retransmission, or the time-out after the last send
  };
  StunRetransmitSettings settings_;
  std::vector<Entry> entries_;
};

enum class StunClientFailure : uint8_t { TimedOut, Closed };
std::string_view stun_client_failure_text(StunClientFailure f);

struct StunClientEvent {
  TransactionId id;
  std::optional<StunMessage> answer;  // a success or error response
  std::optional<StunClientFailure> failure;
};

// One STUN client: one local address talking to one server (the STUN gatherer keeps one per
// pair). Answers from any other source address are not taken.
class StunClient {
 public:
  StunClient(StunRetransmitSettings settings,
             SocketAddress local,
             SocketAddress server,
             SteadyTime now);

  const SocketAddress& local() const { return local_; }
  const SocketAddress& server() const { return server_; }

  // Sends a request (tracked and retransmitted) or an indication (sent once).
  Result<void, StunError> send(const StunMessage& message, SteadyTime now);
  std::optional<StunTransmit> poll_transmit();
  std::optional<StunClientEvent> poll_event();
  // A datagram received on the local address from `from`; answers to unknown transactions and
  // datagrams from other sources are dropped (an error tells the caller why).
  Result<void, StunError> handle_read(ByteSpan bytes, const SocketAddress& from, SteadyTime now);
  std::optional<SteadyTime> next_timeout() const;
  void handle_timeout(SteadyTime now);
  // Fails every pending transaction with Closed; later sends are refused.
  void close();

 private:
  SocketAddress local_;
  SocketAddress server_;
  StunTransactionSet transactions_;
  std::deque<Bytes> out_;
  std::deque<StunClientEvent> events_;
  bool closed_ = false;
};

}  // namespace kestrovan::rtc
