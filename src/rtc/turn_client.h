// Sans-I/O TURN client over UDP (RFC 8656): one allocation on one server from one local address,
// with long-term credentials (RFC 8489 section 9.2: the 401 challenge gives REALM and NONCE, a
// 438 Stale Nonce gives a new NONCE), Refresh before the lifetime runs out, CreatePermission,
// Send and Data indications, ChannelBind and ChannelData.
//
// Only datagrams whose source is the TURN server are taken; success responses must carry a
// valid MESSAGE-INTEGRITY once the client knows its key, so a forged answer neither ends a
// transaction nor changes the allocation.
//
// Single sequence: every call comes from the owner's task with the current instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/socket_address.h"
#include "rtc/stun_crypto.h"
#include "rtc/stun_message.h"
#include "rtc/stun_transaction.h"

namespace kestrovan::rtc {

enum class TurnErrorKind : uint8_t {
  NoPermission,
  NoAllocation,
  Closed,
  Crypto,
  Message,
  Malformed,
  NotFromServer
};

struct TurnError {
  TurnErrorKind kind;
  std::string text;
  const std::string& message() const { return text; }
};

// The text of the no-permission error that callers look for.
inline constexpr std::string_view kTurnNoPermissionText =
    "unable to handle send-indication, no permission added";

struct TurnClientConfig {
  SocketAddress server;
  SocketAddress local;
  std::string username;
  std::string password;
  std::string realm;     // empty: learnt from the first challenge
  std::string software;  // empty: no SOFTWARE attribute
  // Zero means the default of 200 ms.
  std::chrono::nanoseconds rto{0};
  // The longest time between allocation refreshes; none: half the granted lifetime.
  std::optional<std::chrono::nanoseconds> refresh_interval;
  std::shared_ptr<CryptoProvider> crypto;
};

enum class TurnEventKind : uint8_t {
  TransactionTimedOut,
  AllocationSucceeded,
  AllocationFailed,
  PermissionGranted,
  PermissionRefused,
  ChannelBound,
  Data,
};

struct TurnEvent {
  TurnEventKind kind;
  TransactionId id;       // the id the starting call returned
  SocketAddress address;  // relayed address (allocation) or peer (permission, channel, data)
  Bytes data;             // Data
  std::string error;      // AllocationFailed, PermissionRefused
};

inline constexpr std::chrono::seconds kTurnPermissionRefresh{120};  // lifetime 300 s (section 9)
inline constexpr std::chrono::seconds kTurnChannelRefresh{300};     // lifetime 600 s (section 12)
inline constexpr std::chrono::seconds kTurnMinRefresh{1};
// A 437 (Allocation Mismatch) to an Allocate means the server still holds an allocation on this
// 5-tuple: right after a deallocation it lets the old one go about a second later (coturn does),
// so the Allocate is sent again after this wait, up to kTurnMismatchRetries times.
inline constexpr std::chrono::seconds kTurnMismatchRetryWait{1};
inline constexpr int kTurnMismatchRetries = 3;

class TurnClient {
 public:
  static Result<std::unique_ptr<TurnClient>, TurnError> create(TurnClientConfig config);

  const SocketAddress& server() const { return config_.server; }
  const SocketAddress& local() const { return config_.local; }
  std::optional<SocketAddress> relayed_address() const;

  // Sends the Allocate request; its id comes back in AllocationSucceeded / AllocationFailed /
  // TransactionTimedOut.
  Result<TransactionId, TurnError> allocate(SteadyTime now);

  std::optional<TurnEvent> poll_event();
  // Whether a request with this wire transaction id is outstanding.
  bool has_pending(const TransactionId& id) const;

  Result<void, TurnError> handle_read(ByteSpan bytes, const SocketAddress& from, SteadyTime now);
  std::optional<StunTransmit> poll_transmit();
  std::optional<SteadyTime> next_timeout() const;
  Result<void, TurnError> handle_timeout(SteadyTime now);

  // Relays `data` to `peer` from `relayed`: ChannelData when a channel is bound, else a Send
  // indication. NoPermission when the peer's address has no permission yet.
  Result<void, TurnError> send_to(const SocketAddress& relayed,
                                  const SocketAddress& peer,
                                  ByteSpan data,
                                  SteadyTime now);
  // Asks for a permission for the peer's IP; none when one is already being asked for.
  Result<std::optional<TransactionId>, TurnError> create_permission(const SocketAddress& relayed,
                                                                    const SocketAddress& peer,
                                                                    SteadyTime now);
  // Binds the next free channel number to the peer; none when it is bound or being bound.
  Result<std::optional<TransactionId>, TurnError> bind_channel(const SocketAddress& relayed,
                                                               const SocketAddress& peer,
                                                               SteadyTime now);

  // New credentials; the long-term key is derived anew. Takes effect with the next request.
  void set_credentials(std::string username, std::string password);
  // Refreshes the allocation now (after a credential change).
  Result<void, TurnError> refresh_all(SteadyTime now);
  // Ends the allocation: a Refresh with LIFETIME 0 (RFC 8656 section 7), sent once; the server
  // answers it, but nothing waits for that. NoAllocation when there is none.
  Result<void, TurnError> deallocate(SteadyTime now);
  // Drops pending transactions, timers and datagrams not yet taken; no deallocation is sent.
  void close();

 private:
  enum class Op : uint8_t { Allocate, Refresh, Deallocate, CreatePermission, ChannelBind };
  struct Pending {
    Op op;
    TransactionId logical;
    SocketAddress peer;
    uint16_t channel = 0;
    int retries = 0;  // challenges answered for this operation
  };
  struct Permission {
    bool granted = false;
    std::optional<TransactionId> in_flight;
    SteadyTime refresh_at;
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool in_flight = false;
    SteadyTime refresh_at;
  };

  explicit TurnClient(TurnClientConfig config);
  Result<TransactionId, TurnError> send_request(Op op,
                                                const SocketAddress& peer,
                                                uint16_t channel,
                                                std::optional<TransactionId> logical,
                                                int retries,
                                                SteadyTime now);
  Result<void, TurnError> on_response(const StunMessage& m, SteadyTime now);
  void on_success(const Pending& p, const StunMessage& m, SteadyTime now);
  void on_failure(const Pending& p, const std::string& error);
  Result<void, TurnError> check_relayed(const SocketAddress& relayed) const;
  SteadyTime next_refresh(SteadyTime now, std::chrono::seconds lifetime) const;

  TurnClientConfig config_;
  StunTransactionSet transactions_;
  std::map<std::vector<uint8_t>, Pending> pending_;  // by wire transaction id
  std::deque<Bytes> out_;
  std::deque<TurnEvent> events_;
  std::string realm_;
  std::string nonce_;
  std::optional<std::array<std::byte, 16>> key_;

  std::optional<SocketAddress> relayed_;
  bool allocating_ = false;
  // A 437 answer's retry: when, for which logical Allocate, and how many so far.
  std::optional<SteadyTime> allocate_retry_at_;
  TransactionId allocate_logical_;
  int allocate_mismatches_ = 0;
  std::optional<SteadyTime> refresh_at_;
  std::map<std::string, Permission> permissions_;  // by peer IP text
  std::map<std::string, Channel> channels_;        // by peer socket address text
  std::map<uint16_t, SocketAddress> channel_peers_;
  uint16_t next_channel_ = 0x4000;
  bool closed_ = false;
};

}  // namespace kestrovan::rtc
