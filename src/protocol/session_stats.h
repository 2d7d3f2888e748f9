// SessionStats: one ended session's statistics, sent to the hub in a `session_stats` message.
// Written only. `session_id` and `kind` are left out when none, `kind_changed` when false and
// `kind_secs` when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/json_read.h"
#include "protocol/uuid.h"

namespace kestrovan::protocol {

enum class NetworkPath : uint8_t { Lan, Direct, Relay };  // "lan", "direct", "relay"
enum class Codec : uint8_t { Av1, Vp9 };                  // "av1", "vp9"
enum class Resolution : uint8_t { Le720p, Le1080p, Gt1080p };
enum class ConnectionKind : uint8_t { DirectLan, DirectP2p, RelayUdp, RelayTcp };

std::string_view network_path_name(NetworkPath value);
std::string_view codec_name(Codec value);
std::string_view resolution_name(Resolution value);
std::string_view connection_kind_name(ConnectionKind value);

struct KindSecs {
  ConnectionKind kind = ConnectionKind::DirectLan;
  uint64_t secs = 0;
  friend bool operator==(const KindSecs&, const KindSecs&) = default;
};

struct SessionStats {
  std::optional<Uuid> session_id;
  NetworkPath path = NetworkPath::Direct;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t duration_secs = 0;
  Codec codec = Codec::Av1;
  Resolution resolution = Resolution::Le720p;
  std::optional<ConnectionKind> kind;
  bool kind_changed = false;
  std::vector<KindSecs> kind_secs;
  friend bool operator==(const SessionStats&, const SessionStats&) = default;
};

void write_value(json::JsonWriter& w, NetworkPath value);
void write_value(json::JsonWriter& w, Codec value);
void write_value(json::JsonWriter& w, Resolution value);
void write_value(json::JsonWriter& w, ConnectionKind value);
void write_value(json::JsonWriter& w, const KindSecs& value);
void write_value(json::JsonWriter& w, const SessionStats& value);
bool read_value(json::Source& s, NetworkPath& out);
bool read_value(json::Source& s, Codec& out);
bool read_value(json::Source& s, Resolution& out);
bool read_value(json::Source& s, ConnectionKind& out);
bool read_value(json::Source& s, KindSecs& out);
bool read_value(json::Source& s, SessionStats& out);

// The picture's size class by its shorter side: 0 up to 720, 1 up to 1080, else 2.
uint8_t viewport_size_class(uint32_t width, uint32_t height);
// The same as the Resolution the statistics carry.
Resolution resolution_for(uint32_t width, uint32_t height);

}  // namespace kestrovan::protocol
