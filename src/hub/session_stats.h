// Session statistics: the tally a running session feeds, the record it becomes at the session's
// end, the process-wide store of records waiting for the hub, and the rule by which the hub
// connection sends or drops them.
//
// The tally is owned by its session and written only from the session's task, so it has no lock.
// The store is shared by every session and the hub connection; its mutex is held only to append
// or move records out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "hub/agent_target.h"
#include "platform/clock.h"
#include "protocol/session_stats.h"
#include "protocol/uuid.h"

namespace kestrovan::hub {

enum class CandidateType : uint8_t { Host, ServerReflexive, PeerReflexive, Relay, Unspecified };

// A candidate as the path test sees it: its type and its address, none when the address text is
// not an IP address (an mDNS name, for instance).
struct CandidateDescription {
  CandidateType type = CandidateType::Unspecified;
  std::optional<boost::asio::ip::address> address;

  static CandidateDescription from_text(CandidateType type, std::string_view address_text);
};

// Private, loopback and link-local ranges: IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16;
// IPv6 fe80::/10, fc00::/7 and ::1. An IPv4 address in IPv6 form is judged as IPv6.
bool is_local_address(const boost::asio::ip::address& address);

// Which way the media of a candidate pair goes: relay when either side is relayed, lan when both
// addresses are local, else direct.
protocol::NetworkPath pair_is_lan(const CandidateDescription& local,
                                  const CandidateDescription& remote);

// The local candidate of a selected pair, for the connection kind.
struct LocalCandidate {
  CandidateType type = CandidateType::Unspecified;
  std::string address;
  uint16_t port = 0;
};

// lan: direct_lan; direct: direct_p2p; relay: relay_tcp when the local candidate is a relay
// candidate whose "<address> <port>" is one of the session's TCP bridge addresses, else relay_udp.
protocol::ConnectionKind connection_kind_of(protocol::NetworkPath path,
                                            const LocalCandidate& local,
                                            std::span<const std::string> bridge_addresses);

class SessionStatsTally {
 public:
  struct KindTotal {
    protocol::ConnectionKind kind;
    std::chrono::nanoseconds total;
  };

  void note_codec(protocol::Codec codec) { codec_ = codec; }
  // A reading of the selected pair's path and the transport's byte counters (none counts as 0).
  void note_sample(std::optional<protocol::NetworkPath> path,
                   std::optional<std::pair<uint64_t, uint64_t>> sent_received);
  void note_kind(protocol::ConnectionKind kind, platform::SteadyTime now);
  // Keeps the picture whose shorter side is longest.
  void note_picture(uint32_t width, uint32_t height);

  // None when the session never connected (no path) or never streamed (no codec).
  std::optional<protocol::SessionStats> build(const protocol::Uuid& session_id,
                                              uint64_t duration_secs,
                                              platform::SteadyTime now) const;

  const std::vector<KindTotal>& kind_totals() const { return kind_totals_; }
  std::optional<protocol::NetworkPath> path() const { return path_; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t bytes_received() const { return bytes_received_; }

 private:
  std::vector<KindTotal> kind_totals_;  // in the order each kind was first left
  std::optional<protocol::ConnectionKind> kind_;
  platform::SteadyTime since_{};
  bool kind_changed_ = false;
  uint64_t bytes_sent_ = 0;
  uint64_t bytes_received_ = 0;
  std::optional<protocol::NetworkPath> path_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::optional<protocol::Codec> codec_;
};

void stats_note_kind(SessionStatsTally& tally,
                     protocol::ConnectionKind kind,
                     platform::SteadyTime now);
void stats_note_picture(SessionStatsTally& tally, uint32_t width, uint32_t height);
std::optional<protocol::SessionStats> build_session_stats(const SessionStatsTally& tally,
                                                          const protocol::Uuid& session_id,
                                                          uint64_t duration_secs,
                                                          platform::SteadyTime now);

// The records waiting for the hub, oldest first, at most kCapacity (a full store drops its
// oldest). Thread-safe.
class SessionStatsStore {
 public:
  static constexpr size_t kCapacity = 100;

  // The wake-up signal's receiver: the hub connection that waits on the store sets it while it
  // runs (and clears it with an empty function). Called after the store's mutex is released.
  void set_wakeup(std::function<void()> wake);
  void raise_wakeup();

  void queue(protocol::SessionStats record);
  std::vector<protocol::SessionStats> take();

 private:
  std::mutex mutex_;
  std::deque<protocol::SessionStats> records_;  // guarded by mutex_
  std::function<void()> wake_;                  // guarded by mutex_
};

void queue_session_stats(SessionStatsStore& store, protocol::SessionStats record);
std::vector<protocol::SessionStats> take_session_stats(SessionStatsStore& store);

// Whether the hub takes statistics, as the connection's latest `managed` message says.
enum class StatsAnswer : uint8_t { Unknown, Yes, No };

// On the wake-up signal: yes takes the records to send, in order; no takes and drops them (logged
// at debug with the count dropped, when any); unknown leaves them waiting.
std::vector<protocol::SessionStats> stats_on_wakeup(SessionStatsStore& store, StatsAnswer answer);

}  // namespace kestrovan::hub
