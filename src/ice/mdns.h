// The agent's side of mDNS candidates (RFC 8828-style ".local" names): the random local name,
// the configuration of the agent's mDNS session, and the interface of the mDNS endpoint that
// resolves names and answers for the local one. The endpoint itself (packets, multicast group)
// is the WebRTC stack's; it is handed to the agent as a factory so the agent stays sans-I/O and
// tests can script it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ice/ice_error.h"
#include "platform/clock.h"
#include "base/socket_address.h"

namespace kestrovan::ice {

using platform::SteadyTime;
using kestrovan::IpAddress;
using kestrovan::SocketAddress;

enum class MdnsMode : uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

inline constexpr std::chrono::seconds kMdnsQueryInterval{1};

struct MdnsConfig {
  std::vector<std::string> local_names;
  std::optional<IpAddress> local_ip;
  std::chrono::nanoseconds query_interval = kMdnsQueryInterval;
  std::optional<std::chrono::nanoseconds> query_timeout;
};

struct MdnsEvent {
  enum class Kind : uint8_t { QueryAnswered, QueryTimedOut };
  Kind kind;
  uint64_t query_id = 0;
  IpAddress address;  // QueryAnswered
  std::string name;   // the queried name
};

struct MdnsTransmit {
  SocketAddress local;
  SocketAddress peer;
  Bytes payload;
};

// One mDNS session, driven by the agent's calls and clock.
class MdnsConnection {
 public:
  virtual ~MdnsConnection() = default;
  virtual uint64_t query(const std::string& name, SteadyTime now) = 0;
  virtual Result<void, IceError> handle_read(ByteSpan bytes,
                                             const SocketAddress& from,
                                             SteadyTime now) = 0;
  virtual std::optional<MdnsTransmit> poll_transmit() = 0;
  virtual std::optional<SteadyTime> poll_timeout() = 0;
  virtual Result<void, IceError> handle_timeout(SteadyTime now) = 0;
  virtual std::optional<MdnsEvent> poll_event() = 0;
  virtual Result<void, IceError> close() = 0;
};

using MdnsFactory =
    std::function<Result<std::unique_ptr<MdnsConnection>, IceError>(SteadyTime now,
                                                                    const MdnsConfig& config)>;

// A random version-4 UUID in lower-case hyphenated form followed by ".local" (42 characters).
std::string generate_mdns_name();

// The mDNS session for the mode: none when disabled; otherwise the factory's connection (an error
// when there is no factory or it fails).
Result<std::unique_ptr<MdnsConnection>, IceError> create_mdns(
    SteadyTime now,
    MdnsMode mode,
    const std::string& local_name,
    std::optional<IpAddress> local_ip,
    std::optional<std::chrono::nanoseconds> query_timeout,
    const MdnsFactory& factory);

}  // namespace kestrovan::ice
